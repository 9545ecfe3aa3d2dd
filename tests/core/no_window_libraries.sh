#!/bin/sh
# The program and the test programs that need no window load neither GTK nor WebKit:
# only the shell's library brings them, and only the program's window module (loaded for a
# desktop start) and the GUI tests link that. A headless start of the program therefore
# loads none of them.
# Usage: no_window_libraries.sh <program>...
set -u
[ $# -gt 0 ] || { echo "no test programs given" >&2; exit 1; }
failed=0
for program in "$@"; do
  if ! libraries=$(ldd "$program"); then
    echo "$program: ldd failed" >&2
    failed=1
    continue
  fi
  found=$(printf '%s\n' "$libraries" | grep -E 'lib(webkit2gtk|javascriptcoregtk|gtk-3|gdk-3)' || true)
  if [ -n "$found" ]; then
    echo "$program links window libraries:" >&2
    printf '%s\n' "$found" >&2
    failed=1
  fi
done
exit $failed
