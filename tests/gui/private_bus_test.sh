#!/usr/bin/env bash
# The private session bus of the GUI and keyring tests (tests/support/private-bus): it
# answers the command's status, and nothing of the session outlives it: neither a process
# the command left behind nor a service the bus was still starting (one that never
# finishes starting, as a settings service does when its bus closes under it).
#   private_bus_test.sh <private-bus>
set -uo pipefail
private_bus=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
say() { echo "private_bus_test: $*"; }
check() { if eval "$2"; then say "ok: $1"; else say "FAILED: $1"; failures=$((failures + 1)); fi; }
running() { grep -qsE '^State:[[:space:]]+[^Z[:space:]]' "/proc/$1/status"; }

export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_DATA_HOME/dbus-1/services" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

for status in 0 3; do
  "$private_bus" sh -c "exit $status"
  check "the command's status $status comes back" "[ $? -eq $status ]"
done

# A service that never registers its name: the bus keeps starting it.
cat >"$work/stuck-service" <<'SH'
#!/bin/sh
echo $$ >"$XDG_RUNTIME_DIR/service.pid"
exec sleep 600
SH
chmod +x "$work/stuck-service"
printf '[D-BUS Service]\nName=com.tolvara.connect.test.Stuck\nExec=%s\n' "$work/stuck-service" \
  >"$XDG_DATA_HOME/dbus-1/services/com.tolvara.connect.test.Stuck.service"

"$private_bus" bash -c '
  setsid sleep 600 </dev/null >/dev/null 2>&1 &
  echo $! >"$XDG_RUNTIME_DIR/left.pid"
  dbus-send --session --type=method_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.StartServiceByName string:com.tolvara.connect.test.Stuck uint32:0
  for _ in $(seq 600); do [ -s "$XDG_RUNTIME_DIR/service.pid" ] && exit 0; sleep 0.05; done
  echo "the service did not start" >&2
  exit 1
'
check "the session ran" "[ $? -eq 0 ]"
left=$(cat "$XDG_RUNTIME_DIR/left.pid" 2>/dev/null)
service=$(cat "$XDG_RUNTIME_DIR/service.pid" 2>/dev/null)
check "a process the command left behind has ended" "[ -n '$left' ] && ! running '$left'"
check "a service the bus was starting has ended" "[ -n '$service' ] && ! running '$service'"
# What the session left behind ends here, so that a failure leaves nothing running. Neither
# is a child of this test, and a number read before may be another's by now: a process is
# the one the session left while its environment names this test's runtime folder.
left_here() { tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"; }
for pid in $left $service; do running "$pid" && left_here "$pid" && kill -KILL "$pid"; done

[ "$failures" -eq 0 ] || { say "$failures failed"; exit 1; }
