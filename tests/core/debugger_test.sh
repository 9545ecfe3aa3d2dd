#!/bin/sh
# The program under a debugger. gdb stops once the window module is loaded and reaches the
# module's start; the name under which the loader lists the module opens, in gdb's own
# process, as the module's ELF file. No window is needed: the program is killed at the
# module's start. Run as root, gdb and the program live in a private process namespace
# that ends with the test.
# Usage: debugger_test.sh <program>
set -u
program=$1
work=$(mktemp -d /tmp/tva-debugger-XXXXXX)
trap 'rm -rf "$work"' EXIT

cat >"$work/module.py" <<'PY'
import re
import gdb
listed = gdb.execute("info sharedlibrary", to_string=True)
pid = gdb.selected_inferior().pid
for name in re.findall(r"(/proc/\S+/fd/\d+)", listed):
    with open(name, "rb") as f:
        head = f.read(4)
    print("module %s pid %d %s" % (name, pid, "elf" if head == b"\x7fELF" else "not elf"))
PY

# Only the module's symbols are read (the others cost time and prove nothing here).
isolate=""
[ "$(id -u)" -eq 0 ] && isolate="unshare --pid --fork --kill-child --mount-proc"
# A hang guard: the debugger that hangs is killed, and with it (namespace, or gdb's own
# kill on exit) the program.
ASAN_OPTIONS=detect_leaks=0 timeout -s KILL 180 $isolate \
  gdb -batch -nx -iex 'set debuginfod enabled off' \
  -ex 'set disable-randomization off' -ex 'set auto-solib-add off' \
  -ex 'catch load /fd/' -ex run -ex 'sharedlibrary /fd/' \
  -ex 'break tva_window_main' -ex continue -ex "source $work/module.py" -ex kill \
  --args "$program" >"$work/out" 2>&1
status=$?

fail() {
  echo "debugger_test: $1 (gdb's status $status)" >&2
  cat "$work/out" >&2
  exit 1
}
grep -q "Breakpoint 2, .*tva_window_main" "$work/out" || fail "the program did not reach the window module's start"
line=$(grep "^module " "$work/out") || fail "the loader lists no module under /proc/.../fd/..."
# "module <name> pid <pid> elf"
set -- $line
name=$2 pid=$4
shift 4
case "$name" in
  "/proc/$pid/fd/"*) ;;
  *) fail "the module's name $name does not name the program's process ($pid)" ;;
esac
[ "$*" = "elf" ] || fail "another process that opens $name does not read the module's ELF header"
exit 0
