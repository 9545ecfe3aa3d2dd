#!/usr/bin/env bash
# Root after `su` without "-": its own HOME, and the caller's folders in the variables it
# kept (the XDG folders, the runtime folder, the coding tools' folders, the TLS key log that
# the HTTP library and the web engine's network process would write, the sound library's
# runtime folder, a fontconfig file of the caller's whose caches go to the caller's folder,
# and the loader's debug output), where the caller planted links to root's own files and
# folders. The window starts and loads its page, whose script then tries to play a tone; the
# web engine's processes have none of these variables in their environment and the page's
# process has loaded no sound library; when it ends no file of root's outside has changed,
# the caller's folders are as they were and hold nothing of root's (no key log, no font
# cache, no debug output), the program's files are in root's own home, and its log names
# each variable left out.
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
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work" "$home" "$theirs" "$outside"
}
trap cleanup EXIT

# Root's own files and folders, which only root may read, and the caller's links to them at
# the names the program writes in each folder.
for name in mimeapps.list config.toml claude.json; do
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
mkdir -m 755 "$theirs/pulse" "$theirs/fonts"
cat >"$theirs/fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig><dir>/usr/share/fonts</dir><cachedir>$theirs/fonts</cachedir></fontconfig>
EOF
chown -hR "$caller:$caller" "$theirs"
before=$(cd "$outside" && find . -printf '%p %m %u %s %T@\n' | sort)
theirs_before=$(cd "$theirs" && find . -printf '%p %m %u %g %s\n' | sort)

vars=(XDG_CONFIG_HOME="$theirs/config" XDG_DATA_HOME="$theirs/data" XDG_CACHE_HOME="$theirs/cache"
      XDG_STATE_HOME="$theirs/state" XDG_RUNTIME_DIR="$theirs/run" CODEX_HOME="$theirs/codex"
      CLAUDE_CONFIG_DIR="$theirs/claude" SSLKEYLOGFILE="$theirs/keys.log" PULSE_RUNTIME_PATH="$theirs/pulse"
      FONTCONFIG_FILE="$theirs/fonts.conf" LD_DEBUG_OUTPUT="$theirs/ld")
HOME="$home" TVA_TEST_SCRIPT="$here/sound_page.js" env "${vars[@]}" "$exe" >"$work/out" 2>"$work/err" &
pid=$!
# The page's first load ends with the link handler's entry written, in root's own folders.
handler="$home/.local/share/applications/com.tolvara.connect.url-handler.desktop"
wait_for 180 "[ -s '$handler' ] || ! kill -0 $pid 2>/dev/null" || true
check "the page's first load is over, its entry in root's own data folder" "[ -s '$handler' ]"
wait_for 120 "cat '$work/out' '$work/err' | grep -q 'TVA-TEST sound tried' || ! kill -0 $pid 2>/dev/null" || true
check "the page has tried to play a tone" "cat '$work/out' '$work/err' | grep -q 'TVA-TEST sound tried'"
# The web engine's processes of the program (its children, or theirs through a sandbox),
# which take the environment from it: the page itself may make no TLS connection.
descends_from() {  # pid, ancestor
  local at=$1 stat
  while [ "$at" -gt 1 ]; do
    [ "$at" = "$2" ] && return 0
    { read -r stat <"/proc/$at/stat"; } 2>/dev/null || return 1
    stat=${stat##*) }  # the name in brackets may hold spaces; the parent follows the state
    at=${stat#* }
    at=${at%% *}
  done
  return 1
}
engine=()
for proc in /proc/[0-9]*; do
  case "$(readlink "$proc/exe" 2>/dev/null)" in
    */WebKitWebProcess | */WebKitNetworkProcess) descends_from "${proc#/proc/}" "$pid" && engine+=("${proc#/proc/}") ;;
  esac
done
check "the web engine's processes of the program are found" "[ \${#engine[@]} -ge 2 ]"
for p in "${engine[@]}"; do
  for var in SSLKEYLOGFILE PULSE_RUNTIME_PATH FONTCONFIG_FILE LD_DEBUG_OUTPUT; do
    check "$(readlink "/proc/$p/exe" | xargs basename) $p has no $var in its environment" \
      "! tr '\\0' '\\n' <'/proc/$p/environ' | grep -q '^$var='"
  done
  check "$(readlink "/proc/$p/exe" | xargs basename) $p has loaded no sound library" "! grep -q libpulse '/proc/$p/maps'"
done
kill "$pid" 2>/dev/null
wait "$pid"
status=$?
pid=""
check "the program ends in order" "[ $status = 0 ]"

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
