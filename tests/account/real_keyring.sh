#!/bin/sh
# Runs the keyring tests against a real gnome-keyring: a private session bus, a fresh
# home and runtime folder, the login keyring created and unlocked with a password, then
# runs of the test program against that keyring. The keyring daemon and whatever
# else the session started end before its bus closes (tests/support/private-bus).
set -eu
program=$1
here=$(cd "$(dirname "$0")" && pwd)

for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/home" "$work/runtime"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" TVA_REAL_KEYRING=1 NO_AT_BRIDGE=1

"$here/../support/private-bus" sh -euc '
  eval "$(printf "test-password" | gnome-keyring-daemon --unlock --components=secrets)"
  "$1" --gtest_filter="RealKeyring.RoundTrip:RealKeyring.FirstRunSignsIn"
  "$1" --gtest_filter="RealKeyring.SecondRunRestores"
  "$1" --gtest_filter="RealKeyring.ThirdRunSignedOut"
  "$1" --gtest_filter="RealKeyring.TwoProcessesRefreshOneStoredSession"
  TVA_KEYRING_PID=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets |
    sed -n "s/^(uint32 \([0-9]*\),)\$/\1/p") \
    "$1" --gtest_filter="RealKeyring.AWriteHoldsTheEndWhileTheKeyringDoesNotAnswer"
' sh "$program"
