#!/bin/sh
# Run as root for another user's home (a sudo that keeps HOME), the program loads its window
# module with that user's rights. Where a library the module needs lies in a folder only
# root may search, the module is not loaded, and the reason names the user it acts for, a
# path of that library that the user is denied and what to do. Where the libraries are
# missing from folders the user reaches, the reason is the loader's alone: it names no user,
# also when LD_LIBRARY_PATH names a folder closed to the user that does not hold them.
# The test makes each situation itself, inside a mount namespace of its own (private-mounts):
# every folder of the module's search path (its RUNPATH, or RPATH) is replaced by a folder of
# root's, either closed (0700) and holding copies of its libraries, or open and holding only
# the libraries that the program loads itself at its start, as root, so that those the module
# alone needs are nowhere. Which library the loader names, and where the build lies, do not
# matter: a build under a folder the user may not search (/root) is made reachable inside the
# namespace, so that the replaced folders alone decide what the user reaches.
# Usage: private-mounts window_module_user_test.sh <program> <the module's stripped file>
set -u
program=$1
module=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
[ "${TVA_PRIVATE_MOUNTS:-}" = 1 ] || { echo "skipped: needs a mount namespace of its own (private-mounts)"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: needs setpriv (util-linux)"; exit 77; }
command -v readelf >/dev/null || { echo "skipped: needs readelf (binutils)"; exit 77; }
user=4242
umask 022
work=$(mktemp -d /tmp/tva-window-user-XXXXXX) || exit 1
# A folder of the build put aside while its ancestors are replaced stays mounted only for a
# moment; should it still be, the removal leaves it (and all) alone.
cleanup() {
  umount "$work/aside" "$work"/new* 2>/dev/null
  rmdir "$work/aside" 2>/dev/null
  [ -e "$work/aside" ] || rm -rf "$work"
}
trap cleanup EXIT
# An empty entry of a search path is the current folder: the test's own holds no libraries.
cd "$work" || exit 1

mkdir "$work/home" "$work/closed"
chmod 0700 "$work/closed"
chown "$user:$user" "$work/home"

# Runs a command as the user, with nothing of root's.
as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups "$@"; }

failed=0
fail() {
  echo "FAIL ($case): $1"
  echo "--- the program's error output"
  tail -20 "$work/err"
  failed=1
}
# A case that cannot be made here is not run; a failure found before stays one.
skip() {
  echo "skipped ($case): $1"
  [ "$failed" -eq 0 ] || exit 1
  exit 77
}

case="the module's search path"
search=$(readelf -d "$module" | sed -n 's/.*(RUNPATH) *Library runpath: \[\(.*\)\]$/\1/p')
[ -n "$search" ] || search=$(readelf -d "$module" | sed -n 's/.*(RPATH) *Library rpath: \[\(.*\)\]$/\1/p')
[ -n "$search" ] || skip "the module $module names no folders for its libraries"
# Its folders, one a line, each once; those that are not there hold nothing to replace.
: >"$work/folders"
rest=$search
while [ -n "$rest" ]; do
  folder=${rest%%:*}
  rest=${rest#"$folder"}
  rest=${rest#:}
  case $folder in
    '') continue ;;
    /*'$'* | [!/]*) skip "the module's search path $search names $folder, not a folder" ;;
  esac
  [ -d "$folder" ] || continue
  grep -qxF "$folder" "$work/folders" || printf '%s\n' "$folder" >>"$work/folders"
done

# The libraries the program loads at its start, as the loader found them ("name => path").
env -u LD_LIBRARY_PATH -u LD_PRELOAD LD_TRACE_LOADED_OBJECTS=1 "$program" </dev/null >"$work/trace" 2>&1 ||
  { cat "$work/trace"; echo "FAIL: the program's libraries cannot be listed"; exit 1; }
sed -n 's/^[[:space:]]*\([^ ]*\) => \(\/.*\) (0x[0-9a-f]*)$/\1/p' "$work/trace" >"$work/loaded_names"
sed -n 's/^[[:space:]]*\([^ ]*\) => \(\/.*\) (0x[0-9a-f]*)$/\2/p' "$work/trace" >"$work/loaded"
# The libraries the module needs that lie in its folders and that the program has not loaded:
# the loader looks for these when the module is loaded, as the user.
: >"$work/only"
for name in $(readelf -d "$module" | sed -n 's/.*(NEEDED) *Shared library: \[\(.*\)\]$/\1/p'); do
  grep -qxF "$name" "$work/loaded_names" && continue
  while IFS= read -r folder <&3; do
    [ -e "$folder/$name" ] && { echo "$name" >>"$work/only"; break; }
  done 3<"$work/folders"
done
[ -s "$work/only" ] ||
  skip "the module needs no library of its folders that the program does not load already: nothing is looked for"

# Replaces every folder of the module's search path by a tmpfs of the given mode, filled from
# that folder: with copies of all its libraries (all), or only of those the program loads
# from it (program). It is filled aside and then moved into place.
replace_folders() {
  n=0
  while IFS= read -r folder <&3; do
    n=$((n + 1))
    mkdir "$work/new$n" && mount -t tmpfs -o "mode=$1" tmpfs "$work/new$n" || exit 1
    if [ "$2" = all ]; then
      for file in "$folder"/*.so*; do
        [ -e "$file" ] || [ -L "$file" ] || continue
        cp -a "$file" "$work/new$n/" || exit 1
      done
    else
      while IFS= read -r loaded <&4; do
        [ -e "$folder/${loaded##*/}" ] || continue
        if [ "$(stat -L -c %d:%i "$folder/${loaded##*/}")" = "$(stat -L -c %d:%i "$loaded")" ]; then
          cp -L "$loaded" "$work/new$n/" || exit 1
        fi
      done 4<"$work/loaded"
    fi
    mount --move "$work/new$n" "$folder" && rmdir "$work/new$n" || exit 1
  done 3<"$work/folders"
}
restore_folders() {
  while IFS= read -r folder <&3; do umount "$folder" || exit 1; done 3<"$work/folders"
}

# Runs the program, with LD_LIBRARY_PATH set to $library_path when that is not empty. The
# refusal comes before any window: no display is needed, and a module that loaded ends
# without one.
run_program() {
  HOME="$work/home" ASAN_OPTIONS=detect_leaks=0 timeout -s KILL 120 \
    env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY -u LD_LIBRARY_PATH \
    ${library_path:+LD_LIBRARY_PATH="$library_path"} "$program" </dev/null >"$work/out" 2>"$work/err"
  status=$?
  refusal=$(grep '^tolvara-connect: the window cannot be loaded: ' "$work/err")
}
library_path=

# The program and the module's folders are put within the user's reach, so that the folders
# the cases replace alone decide what the user reaches: where a folder above the build is
# closed to the user, it is replaced by an open one in which the path down to the build is
# made anew, and the build is put back at its path (a folder mounted elsewhere keeps its own
# mode, not its old ancestors'). The cases of missing libraries check that it holds.
build=${program%/*}
while IFS= read -r folder <&3; do
  while :; do
    case $folder/ in "$build"/*) break ;; esac
    build=${build%/*}
  done
done 3<"$work/folders"
closed=
at=
rest=${build#/}
while [ -n "$rest" ]; do
  part=${rest%%/*}
  rest=${rest#"$part"}
  rest=${rest#/}
  at=$at/$part
  as_user test -x "$at" || { closed=$at; break; }
done
if [ -n "$closed" ] && [ "$closed" != "$build" ]; then
  mkdir "$work/aside" && mount --bind "$build" "$work/aside" || exit 1
  mount -t tmpfs -o mode=0755 tmpfs "$closed" && mkdir -p "$build" || exit 1
  mount --move "$work/aside" "$build" && rmdir "$work/aside" || exit 1
fi

case="the module's libraries only in folders closed to the user"
replace_folders 0700 all
run_program
reason='^tolvara-connect: the window cannot be loaded: \([^ ]*\): cannot open shared object file: .* '
reason="$reason(user $user\\( ([^)]*)\\)\\?, whom it acts for, cannot reach \\(\\/.*\\): put the program where that user can run it)\$"
library=$(printf '%s\n' "$refusal" | sed -n "s|$reason|\\1|p")
path=$(printf '%s\n' "$refusal" | sed -n "s|$reason|\\3|p")
if [ "$status" -ne 1 ]; then
  fail "the program ended with status $status, not 1"
elif [ -z "$path" ]; then
  fail "no refusal that names the user it acts for, a path that user cannot reach and what to do"
elif [ "${path##*/}" != "${library##*/}" ]; then
  fail "the path $path is not of the library $library that the loader could not open"
elif ! as_user env LC_ALL=C stat "$path" 2>&1 >/dev/null | grep -q 'Permission denied'; then
  fail "user $user is not denied $path"
else
  echo "ok ($case): $refusal"
fi
restore_folders

case="libraries missing"
replace_folders 0755 program
as_user test -x "$program" || skip "user $user cannot run $program, even with the folders above the build opened"
while IFS= read -r folder <&3; do
  as_user test -x "$folder" || skip "user $user cannot reach $folder, even with the folders above the build opened"
done 3<"$work/folders"

# The refusal of a library that is simply missing: the loader's message alone, no user named.
expect_loader_message_alone() {
  run_program
  if [ "$status" -ne 1 ]; then
    fail "the program ended with status $status, not 1"
  elif ! printf '%s\n' "$refusal" |
    grep -q '^tolvara-connect: the window cannot be loaded: [^ ]*: cannot open shared object file: [^(]*$'; then
    fail "no refusal with the loader's message alone"
  else
    echo "ok ($case): $refusal"
  fi
}

case="libraries missing from folders that the user reaches"
expect_loader_message_alone

case="libraries missing, and LD_LIBRARY_PATH names a folder closed to the user that lacks them"
library_path="$work/closed"
expect_loader_message_alone
library_path=
exit "$failed"
