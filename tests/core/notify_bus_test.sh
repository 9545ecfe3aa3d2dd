#!/usr/bin/env bash
# Desktop notifications over a private session bus (run inside tests/support/private-bus):
# a mock notification daemon receives the summary and the escaped body; with no service the
# call answers at once, and a service that never answers runs out of the call's time.
#   notify_bus_test.sh <core_tests>
set -uo pipefail
tests=$1
py=/usr/bin/python3
work=$(mktemp -d)
daemon=""
test_name=notify_bus_test
. "$(dirname "$0")/../gui/checks.sh"
finish() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
# The service on the bus is the one the test started (a stopped one can still be listed).
owned() { [ "$(bus_name_owner org.freedesktop.Notifications)" = "$daemon" ]; }
nobody_owns() { [ -z "$(bus_name_owner org.freedesktop.Notifications)" ]; }
stop_daemon() { kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; daemon=""; }
run_case() { TVA_NOTIFY_BUS=1 "$tests" --gtest_filter="NotifyBus.$1" >"$work/$1.out" 2>&1; }

# 1. The mock daemon records the call.
"$py" -m dbusmock --session --template notification_daemon -l "$work/calls.log" >"$work/mock.out" 2>&1 &
daemon=$!
check "the mock daemon is on the bus" "wait_for 30 owned"
run_case ShowsThroughTheService
check "the notification was sent" "[ $? -eq 0 ] || { cat '$work/ShowsThroughTheService.out'; false; }"
check "summary as it is, body escaped" \
  "grep -qF 'Notify \"TOLVARA Connect\" 0 \"\" \"Quota <low>\" \"used &lt;b&gt;80%&lt;/b&gt; &amp; more\"' '$work/calls.log' ||
   { cat '$work/calls.log'; false; }"
stop_daemon

# 2. Nobody owns the name.
check "the stopped daemon has left the bus" "wait_for 30 nobody_owns"
run_case NoServiceIsAnAnswer
check "no service: an ordinary error" "[ $? -eq 0 ] || { cat '$work/NoServiceIsAnAnswer.out'; false; }"

# 3. A service that takes the call and never answers.
cat >"$work/silent.py" <<'PY'
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.Notifications", bus)
class Silent(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("ok", "err"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, ok, err):
        pass  # never answers
Silent(bus, "/org/freedesktop/Notifications")
GLib.MainLoop().run()
PY
"$py" "$work/silent.py" >"$work/silent.out" 2>&1 &
daemon=$!
check "the silent service is on the bus" "wait_for 30 owned"
run_case SilentServiceRunsOutOfTime
check "a silent service: the call gives up" "[ $? -eq 0 ] || { cat '$work/SilentServiceRunsOutOfTime.out'; false; }"
stop_daemon

[ "$failures" -eq 0 ] || { say "$failures failed"; exit 1; }
say "all passed"
