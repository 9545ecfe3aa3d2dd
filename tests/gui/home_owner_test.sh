#!/usr/bin/env bash
# The program run as root for another user's fresh home (a sudo that keeps HOME), through
# with-display: it shows its page, and when it ends every path it left in that home is the
# user's, the web engine's data and caches included. The home holds code of the user's where
# the libraries look for a user's own: a GTK module named by their GTK settings, a GStreamer
# plugin in their plugin folder and a PKCS#11 module named by their configuration (each a
# copy of the probe, which notes who loads it), and the page shows an image typed as a video
# (video_image_page.js), which starts the media framework: no process of the program's tree
# is root's in any way (every process is the user, wholly), and no probe was loaded by a
# process of root's. The program runs from a copy in a folder that the user reaches wherever
# the build lies, beside the program's own shared libraries from the build folder given
# (which its window module loads as the user).
#   home_owner_test.sh <tolvara-connect> <probe module> [<build folder>]
set -uo pipefail
built=$1
probe=$2
build=${3:-}
test_name=home_owner_test
. "$(dirname "$0")/checks.sh"
[ "$(id -u)" = 0 ] || { say "skipped: needs root"; exit 77; }

user=12345
work=$(mktemp -d)
home=$(mktemp -d /tmp/tva-home-XXXXXX)
program=$(mktemp -d /tmp/tva-program-XXXXXX)
pid=""
cleanup() {
  kill_tree "$pid"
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

cp "$(dirname "$0")/video_image_page.js" "$program/"

# What the user's session would give the program: their display cookie and runtime folder.
install -o "$user" -g "$user" -m 600 "$XAUTHORITY" "$home/.Xauthority"
install -d -o "$user" -g "$user" -m 700 "$home/.run"

# The user's own code, each copy beside the file where it notes who loaded it.
mods=$home/mods plugins=$home/.local/share/gstreamer-1.0/plugins
mkdir -p "$mods" "$plugins" "$home/.config/gtk-3.0" "$home/.config/pkcs11/modules"
probes=("$mods/libgtkprobe.so" "$plugins/libgstprobe.so" "$mods/libp11probe.so")
for copy in "${probes[@]}"; do
  cp "$probe" "$copy" && : >"$copy.loads" && chmod 666 "$copy.loads" || exit 1
done
printf '[Settings]\ngtk-modules=%s\n' "$mods/libgtkprobe.so" >"$home/.config/gtk-3.0/settings.ini"
printf 'module: %s\n' "$mods/libp11probe.so" >"$home/.config/pkcs11/modules/probe.module"
chown -R "$user:$user" "$home"

HOME="$home" XAUTHORITY="$home/.Xauthority" XDG_RUNTIME_DIR="$home/.run" TVA_TEST_SCRIPT="$program/video_image_page.js" \
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME "$exe" >"$work/out" 2>"$work/err" &
pid=$!
# The page's first load ends with the link handler's entry written.
handler="$home/.local/share/applications/com.tolvara.connect.url-handler.desktop"
wait_for 180 "[ -s '$handler' ] || ! still_runs $pid" || true
check "the page's first load is over" "[ -s '$handler' ]"
check "the window is shown" "[ -n \"\$(xdotool search --onlyvisible --name '^TOLVARA Connect\$' 2>/dev/null)\" ]"
wait_for 120 "grep -q 'TVA-TEST video image tried' '$work/out' '$work/err' || ! still_runs $pid" || true
check "the page has shown an image typed as a video" "grep -q 'TVA-TEST video image tried' '$work/out' '$work/err'"
# The program's tree: it and every process below it (the web engine's, and their helpers).
tree=("$pid") grew=1
while [ "$grew" = 1 ]; do
  grew=0
  for p in "${tree[@]}"; do
    for child in $(cat /proc/"$p"/task/*/children 2>/dev/null); do
      [[ " ${tree[*]} " == *" $child "* ]] || { tree+=("$child"); grew=1; }
    done
  done
done
check "the web engine's processes are in the program's tree" "[ \${#tree[@]} -ge 3 ]"
# Every thread of every process of it is the user, wholly: real, effective, saved and
# file-system ids, their groups and no other.
groups=$(id -G "$user" 2>/dev/null || echo "$user")
for p in "${tree[@]}"; do
  name=$(cat "/proc/$p/comm" 2>/dev/null) || continue
  check "$name $p is the user wholly" \
    "[ -z \"\$(grep -h '^[UG]id:' /proc/$p/task/*/status | awk '\$2 != $user || \$3 != $user || \$4 != $user || \$5 != $user')\" ] &&
     [ \"\$(grep -h '^Groups:' /proc/$p/task/*/status | sort -u | sed 's/^Groups:[[:space:]]*//; s/[[:space:]]*\$//')\" = '$groups' ]"
done
# The user's code ran, if at all, as the user: the GTK module, named by their settings, is
# loaded by the program itself, and the media framework's first scan in a fresh home loads
# the plugin of their folder (no process of the program makes the TLS connection that would
# load a PKCS#11 module).
for copy in "${probes[@]}"; do
  sed "s|^|$test_name: ${copy##*/}: |" "$copy.loads"
  check "${copy##*/} was loaded by no process of root's" "! grep -qv ', uid $user $user\$' '$copy.loads'"
done
check "the GTK module of the user's settings was loaded, as the user" \
  "grep -q '^loaded by: tolvara-connect, uid $user $user\$' '$mods/libgtkprobe.so.loads'"
check "the GStreamer plugin of the user's folder was loaded, as the user" \
  "grep -q ', uid $user $user\$' '$plugins/libgstprobe.so.loads'"
end_process "$pid"
pid=""
check "the program ends in order" "[ '$status' = 0 ]"

others=$(find "$home" ! -uid "$user" -printf '%u:%g %p\n')
check "nothing in the home is another user's" "[ -z \"\$others\" ]"
[ -z "$others" ] || printf '%s\n' "$others" | head -20
check "the program made its folders there" "[ -d '$home/.local/share/com.tolvara.connect' ]"
if [ $failures -gt 0 ]; then
  echo "--- program's error output"
  tail -60 "$work/err"
fi
[ $failures -eq 0 ]
