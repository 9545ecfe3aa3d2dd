#!/bin/sh
# Run as root for another user's home (a sudo that keeps HOME), the program loads its window
# module with that user's rights: where a library the module needs lies in a folder only
# root may search, the module is not loaded, and the reason names the user it acts for. The
# folder of the module's own libraries is made so only inside a mount namespace of the
# test's own (private-mounts): a 0700 folder of root's holding copies of them.
# Usage: private-mounts window_module_user_test.sh <program> <folder of the module's libraries>
set -u
program=$1
libraries=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
[ "${TVA_PRIVATE_MOUNTS:-}" = 1 ] || { echo "skipped: needs a mount namespace of its own (private-mounts)"; exit 77; }
user=4242
work=$(mktemp -d /tmp/tva-window-user-XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir "$work/libraries" "$work/home"
cp -a "$libraries"/*.so* "$work/libraries/" || exit 1
mount -t tmpfs tmpfs "$libraries" || exit 1
cp -a "$work/libraries"/. "$libraries"/ || exit 1
chmod 0700 "$libraries" || exit 1
chown "$user:$user" "$work/home"

# The refusal comes before any window: no display is needed, and a module that loaded ends
# without one.
HOME="$work/home" ASAN_OPTIONS=detect_leaks=0 timeout -s KILL 120 \
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY "$program" >"$work/out" 2>"$work/err"
status=$?
failed=0
[ "$status" -eq 1 ] || { echo "FAIL: the program ended with status $status, not 1"; failed=1; }
grep -q "^tolvara-connect: the window cannot be loaded: .*libtva_shell" "$work/err" ||
  { echo "FAIL: no refusal to load the window for want of its library"; failed=1; }
grep -qF "as user $user, whom it acts for: put the program where that user can run it" "$work/err" ||
  { echo "FAIL: the refusal does not name the user it acts for"; failed=1; }
if [ "$failed" -ne 0 ]; then
  echo "--- the program's error output"
  tail -20 "$work/err"
  exit 1
fi
echo "ok: $(grep 'the window cannot be loaded' "$work/err")"
