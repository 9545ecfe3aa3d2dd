#!/usr/bin/env bash
# Root after `su` without "-": its own HOME, and the caller's folders in the variables it
# kept (the XDG folders, the runtime folder, the coding tools' folders, the TLS key log that
# the HTTP library and the web engine's network process would write, the sound library's
# runtime folder, its configuration naming the caller's sound server and, as its cookie, a
# link to a file of root's, a fontconfig file of the caller's whose caches go to the caller's
# folder, and the loader's debug output, empty, so that it would go to the folder the program
# starts in: one of the caller's), where the caller planted links to root's own files and
# folders. The window starts and loads its page, whose script then speaks, plays a tone and
# asks what media the machine can decode (sound_page.js); the web engine's processes have
# none of these variables in their environment, no process of the program has loaded the
# sound library or a media plugin, and none connected to the caller's sound server; when it
# ends no file of root's outside has changed, the caller's folders are as they were and hold
# nothing of root's (no key log, no font cache, no debug output of a child: the program's own
# is the loader's, written before the program starts), the program's files are in root's own
# home, and its log names each variable left out.
#   foreign_folders_test.sh <tolvara-connect>
set -uo pipefail
exe=$1
test_name=foreign_folders_test
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"
[ "$(id -u)" = 0 ] || { say "skipped: needs root"; exit 77; }

caller=12345
work=$(mktemp -d)
home=$(mktemp -d /tmp/tva-root-home-XXXXXX)
theirs=$(mktemp -d /tmp/tva-caller-XXXXXX)
outside=$(mktemp -d /tmp/tva-outside-XXXXXX)
start_folder=$(mktemp -d /tmp/tva-caller-start-XXXXXX)
program_logs="$home/.local/share/com.tolvara.connect/logs"
pid="" sound_server=""
cleanup() {
  kill_tree "$pid"
  end_process "$sound_server"
  rm -rf "$work" "$home" "$theirs" "$outside" "$start_folder"
}
trap cleanup EXIT

# Root's own files and folders, which only root may read, and the caller's links to them at
# the names the program writes in each folder.
for name in mimeapps.list config.toml claude.json cookie; do
  printf 'root only: %s\n' "$name" >"$outside/$name"
  chmod 600 "$outside/$name"
done
mkdir -m 700 "$outside/folder"
for folder in config data cache state run codex claude; do mkdir -m 700 "$theirs/$folder"; done
ln -s "$outside/mimeapps.list" "$theirs/config/mimeapps.list"
ln -s "$outside/folder" "$theirs/config/com.tolvara.connect"
ln -s "$outside/folder" "$theirs/config/autostart"
ln -s "$outside/folder" "$theirs/data/applications"
ln -s "$outside/folder" "$theirs/data/com.tolvara.connect"
ln -s "$outside/folder" "$theirs/cache/com.tolvara.connect"
ln -s "$outside/folder" "$theirs/state/com.tolvara.connect"
ln -s "$outside/config.toml" "$theirs/codex/config.toml"
ln -s "$outside/claude.json" "$theirs/claude/.claude.json"
# The sound library's runtime folder, open for reading as such a folder is; a font
# configuration whose caches go to the caller's folder.
mkdir -m 755 "$theirs/pulse" "$theirs/fonts" "$theirs/pulse-config"
# The caller's sound server, which notes each connection, and a configuration that names it
# and sends root's cookie there.
ln -s "$outside/cookie" "$theirs/cookie"
printf 'default-server = unix:%s\ncookie-file = %s\nautospawn = no\n' "$theirs/pulse/native" "$theirs/cookie" \
  | tee "$theirs/client.conf" >"$theirs/pulse-config/client.conf"
python3 -c '
import socket, sys
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen(8)
while True:
    server.accept()
    open(sys.argv[2], "a").write("connected\n")
' "$theirs/pulse/native" "$work/sound-server.log" &
sound_server=$!
wait_for 60 "[ -S '$theirs/pulse/native' ]" || fail "the caller's sound server listens"
cat >"$theirs/fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig><dir>/usr/share/fonts</dir><cachedir>$theirs/fonts</cachedir></fontconfig>
EOF
chown -hR "$caller:$caller" "$theirs" "$start_folder"
before=$(cd "$outside" && find . -printf '%p %m %u %s %T@\n' | sort)
theirs_before=$(cd "$theirs" && find . -printf '%p %m %u %g %s\n' | sort)

vars=(XDG_CONFIG_HOME="$theirs/config" XDG_DATA_HOME="$theirs/data" XDG_CACHE_HOME="$theirs/cache"
      XDG_STATE_HOME="$theirs/state" XDG_RUNTIME_DIR="$theirs/run" CODEX_HOME="$theirs/codex"
      CLAUDE_CONFIG_DIR="$theirs/claude" SSLKEYLOGFILE="$theirs/keys.log" PULSE_RUNTIME_PATH="$theirs/pulse"
      PULSE_CLIENTCONFIG="$theirs/client.conf" PULSE_CONFIG_PATH="$theirs/pulse-config"
      PULSE_SERVER="unix:$theirs/pulse/native" FONTCONFIG_FILE="$theirs/fonts.conf" LD_DEBUG_OUTPUT=)
exe=$(realpath "$exe")
(cd "$start_folder" && HOME="$home" TVA_TEST_SCRIPT="$here/sound_page.js" LD_DEBUG=statistics \
  exec env "${vars[@]}" "$exe" >"$work/out" 2>"$work/err") &
pid=$!
# The page's first load ends with the link handler's entry written, in root's own folders.
handler="$home/.local/share/applications/com.tolvara.connect.url-handler.desktop"
wait_for 180 "[ -s '$handler' ] || ! still_runs $pid" || true
check "the page's first load is over, its entry in root's own data folder" "[ -s '$handler' ]"
wait_for 120 "cat '$work/out' '$work/err' | grep -q 'TVA-TEST sound tried' || ! still_runs $pid" || true
check "the page has tried to speak, play and ask about media" "cat '$work/out' '$work/err' | grep -q 'TVA-TEST sound tried'"
cat "$work/out" "$work/err" | grep -o 'TVA-TEST sound tried.*' | sed "s/^/$test_name: /"
# The web engine's processes of the program (its children, or theirs through a sandbox),
# which take the environment from it: the page itself may make no TLS connection.
engine=() tree=("$pid")
for proc in /proc/[0-9]*; do
  descends_from "${proc#/proc/}" "$pid" || continue
  tree+=("${proc#/proc/}")
  case "$(readlink "$proc/exe" 2>/dev/null)" in
    */WebKitWebProcess | */WebKitNetworkProcess) engine+=("${proc#/proc/}") ;;
  esac
done
check "the web engine's processes of the program are found" "[ \${#engine[@]} -ge 2 ]"
for p in "${engine[@]}"; do
  for var in SSLKEYLOGFILE PULSE_RUNTIME_PATH PULSE_CLIENTCONFIG PULSE_SERVER FONTCONFIG_FILE LD_DEBUG_OUTPUT; do
    check "$(readlink "/proc/$p/exe" | xargs basename) $p has no $var in its environment" \
      "! tr '\\0' '\\n' <'/proc/$p/environ' | grep -q '^$var='"
  done
done
# Every process of the program's tree: the sound library, and GStreamer's plugins (the
# framework's own libraries are linked into the web engine, and loaded in every process of it).
for p in "${tree[@]}"; do
  check "$(readlink "/proc/$p/exe" | xargs basename) $p has loaded neither the sound library nor a media plugin" \
    "! grep -qE 'libpulse|/gstreamer-1\.0/' '/proc/$p/maps'"
done
check "no process connected to the caller's sound server" "[ ! -s '$work/sound-server.log' ]"
end_process "$pid"
pid_at_start=$pid pid=""
check "the program ends in order" "[ '$status' = 0 ]"

after=$(cd "$outside" && find . -printf '%p %m %u %s %T@\n' | sort)
check "no file of root's outside has changed" "[ \"\$before\" = \"\$after\" ]"
[ "$before" = "$after" ] || diff <(echo "$before") <(echo "$after") | head -20
theirs_after=$(cd "$theirs" && find . -printf '%p %m %u %g %s\n' | sort)
check "the caller's folders are as they were" "[ \"\$theirs_before\" = \"\$theirs_after\" ]"
[ "$theirs_before" = "$theirs_after" ] || diff <(echo "$theirs_before") <(echo "$theirs_after") | head -20
others=$(find "$theirs" ! -uid "$caller" -printf '%u:%g %p\n')
check "the caller's folders hold nothing of root's" "[ -z \"\$others\" ]"
[ -z "$others" ] || printf '%s\n' "$others" | head -20
check "no key log in the caller's folder" "[ ! -e '$theirs/keys.log' ] && [ ! -L '$theirs/keys.log' ]"
# The loader's output of the program itself is there (written before it started); no child's.
children_output=$(cd "$start_folder" && find . -mindepth 1 ! -name ".$pid_at_start")
check "the loader wrote the program's own output where it started" "[ -s '$start_folder/.$pid_at_start' ]"
check "and none of a child of the program" "[ -z \"\$children_output\" ]"
[ -z "$children_output" ] || printf '%s\n' "$children_output" | head -20
log="$home/.local/share/com.tolvara.connect/logs/tolvara-connect.log"
for var in "${vars[@]}"; do
  name=${var%%=*}
  check "the log names $name as left out" "grep -q '\\[WARN\\] $name is left out of the environment' '$log'"
done
check "the default list of applications is root's own" "grep -q com.tolvara.connect '$home/.config/mimeapps.list'"
if [ $failures -gt 0 ]; then
  echo "--- program's error output"
  tail -60 "$work/err"
  echo "--- log"
  tail -40 "$log" 2>/dev/null
fi
[ $failures -eq 0 ]
