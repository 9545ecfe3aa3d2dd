#!/usr/bin/env bash
# The program run as root for another user's fresh home (a sudo that keeps HOME), through
# with-display: it shows its page, and when it ends every path it left in that home is the
# user's, the web engine's data and caches included. The program runs from a copy in a folder
# that the user reaches wherever the build lies, beside the program's own shared libraries
# from the build folder given (which its window module loads as the user).
#   home_owner_test.sh <tolvara-connect> [<build folder>]
set -uo pipefail
built=$1
build=${2:-}
test_name=home_owner_test
. "$(dirname "$0")/checks.sh"
[ "$(id -u)" = 0 ] || { say "skipped: needs root"; exit 77; }

user=12345
work=$(mktemp -d)
home=$(mktemp -d /tmp/tva-home-XXXXXX)
program=$(mktemp -d /tmp/tva-program-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work" "$home" "$program"
}
trap cleanup EXIT
chown "$user:$user" "$home"
chmod 755 "$program"
cp "$built" "$program/" || exit 1
exe=$program/$(basename "$built")
if [ -n "$build" ]; then
  find "$build" -name 'libtva_*.so*' -exec cp -P {} "$program/" \; || exit 1
  export LD_LIBRARY_PATH=$program${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
fi

# What the user's session would give the program: their display cookie and runtime folder.
install -o "$user" -g "$user" -m 600 "$XAUTHORITY" "$home/.Xauthority"
install -d -o "$user" -g "$user" -m 700 "$home/.run"

HOME="$home" XAUTHORITY="$home/.Xauthority" XDG_RUNTIME_DIR="$home/.run" \
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME "$exe" >"$work/out" 2>"$work/err" &
pid=$!
# The page's first load ends with the link handler's entry written.
handler="$home/.local/share/applications/com.tolvara.connect.url-handler.desktop"
wait_for 180 "[ -s '$handler' ] || ! kill -0 $pid 2>/dev/null" || true
check "the page's first load is over" "[ -s '$handler' ]"
check "the window is shown" "[ -n \"\$(xdotool search --onlyvisible --name '^TOLVARA Connect\$' 2>/dev/null)\" ]"
# Every thread of the program is the user in the file system (the fourth uid: fsuid).
check "every thread acts as the user" \
  "[ -z \"\$(grep -h '^Uid:' /proc/$pid/task/*/status | awk '\$5 != $user')\" ]"
kill "$pid" 2>/dev/null
wait "$pid"
status=$?
pid=""
check "the program ends in order" "[ $status = 0 ]"

others=$(find "$home" ! -uid "$user" -printf '%u:%g %p\n')
check "nothing in the home is another user's" "[ -z \"\$others\" ]"
[ -z "$others" ] || printf '%s\n' "$others" | head -20
check "the program made its folders there" "[ -d '$home/.local/share/com.tolvara.connect' ]"
if [ $failures -gt 0 ]; then
  echo "--- program's error output"
  tail -60 "$work/err"
fi
[ $failures -eq 0 ]
