#!/bin/sh
# Run as root for another user's home (a sudo that keeps HOME), the program loads its window
# module with that user's rights. Where a library the module needs lies in a folder only
# root may search, the module is not loaded, and the reason names the user it acts for, a
# path of that library that the user is denied and what to do. Where the libraries are
# missing from a folder the user reaches, the reason is the loader's alone: it names no user,
# also when LD_LIBRARY_PATH names a folder closed to the user that does not hold them.
# The folder of the module's own libraries is replaced only inside a mount namespace of the
# test's own (private-mounts): by a folder of root's, closed (0700) and holding copies of
# them, or open and empty. Which library the loader names first depends on the build (the
# order of the links, what the program loaded already): the test does not rest on it.
# Usage: private-mounts window_module_user_test.sh <program> <folder of the module's libraries>
set -u
program=$1
libraries=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
[ "${TVA_PRIVATE_MOUNTS:-}" = 1 ] || { echo "skipped: needs a mount namespace of its own (private-mounts)"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: needs setpriv (util-linux)"; exit 77; }
user=4242
work=$(mktemp -d /tmp/tva-window-user-XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir "$work/libraries" "$work/home" "$work/closed"
chmod 0700 "$work/closed"
cp -a "$libraries"/*.so* "$work/libraries/" || exit 1
chown "$user:$user" "$work/home"
chmod 0755 "$work"

# Runs a command as the user, with nothing of root's.
as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups "$@"; }

# Whether the user could reach the module's library folder as it was built.
as_user test -x "$libraries"
user_reaches_libraries=$?

# Runs the program with its library folder replaced by a folder of the given mode holding
# the given copies (none: empty), which stays until the case is checked, and with
# LD_LIBRARY_PATH set to $library_path when that is not empty. The refusal comes
# before any window: no display is needed, and a module that loaded ends without one.
run_with_libraries() {
  mount -t tmpfs -o "mode=$1" tmpfs "$libraries" || exit 1
  shift
  [ $# -eq 0 ] || cp -a "$@" "$libraries"/ || exit 1
  HOME="$work/home" ASAN_OPTIONS=detect_leaks=0 timeout -s KILL 120 \
    env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY \
    ${library_path:+LD_LIBRARY_PATH="$library_path"} "$program" >"$work/out" 2>"$work/err"
  status=$?
  refusal=$(grep '^tolvara-connect: the window cannot be loaded: ' "$work/err")
}

library_path=
failed=0
fail() {
  echo "FAIL ($case): $1"
  echo "--- the program's error output"
  tail -20 "$work/err"
  failed=1
}

case="a library in a folder only root may search"
run_with_libraries 0700 "$work/libraries"/*
reason='^tolvara-connect: the window cannot be loaded: \([^ ]*\): cannot open shared object file: .* '
reason="$reason(user $user, whom it acts for, cannot reach \(\/.*\): put the program where that user can run it)\$"
library=$(printf '%s\n' "$refusal" | sed -n "s|$reason|\1|p")
path=$(printf '%s\n' "$refusal" | sed -n "s|$reason|\2|p")
if [ "$status" -ne 1 ]; then
  fail "the program ended with status $status, not 1"
elif [ -z "$path" ]; then
  fail "no refusal that names the user it acts for, a path that user cannot reach and what to do"
elif [ "${path##*/}" != "${library##*/}" ]; then
  fail "the path $path is not of the library $library that the loader could not open"
elif ! as_user stat "$path" 2>&1 >/dev/null | grep -q 'Permission denied'; then
  fail "user $user is not denied $path"
else
  echo "ok ($case): $refusal"
fi
umount "$libraries" || exit 1

# The refusal of a library that is simply missing: the loader's message alone, no user named.
expect_loader_message_alone() {
  if [ "$status" -ne 1 ]; then
    fail "the program ended with status $status, not 1"
  elif ! printf '%s\n' "$refusal" |
    grep -q '^tolvara-connect: the window cannot be loaded: [^ ]*: cannot open shared object file: [^(]*$'; then
    fail "no refusal with the loader's message alone"
  else
    echo "ok ($case): $refusal"
  fi
}

case="libraries missing from a folder that the user reaches"
if [ "$user_reaches_libraries" -ne 0 ]; then
  echo "not run ($case): user $user cannot reach $libraries where the build lies"
else
  run_with_libraries 0755
  expect_loader_message_alone
  umount "$libraries" || exit 1
fi

case="libraries missing, and LD_LIBRARY_PATH names a folder closed to the user that lacks them"
library_path="$work/closed"
run_with_libraries 0755
library_path=
expect_loader_message_alone
umount "$libraries" || exit 1
exit "$failed"
