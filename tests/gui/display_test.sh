#!/usr/bin/env bash
# The private display of the GUI tests (tests/gui/with-display): the command runs on the
# test's own Xvfb, never on another server whose display number that Xvfb reported, and
# the server keeps answering (and keeps what was set on it) once its last client has gone.
# Stand-ins for Xvfb and the window manager, first in PATH, play the faults: a first Xvfb
# that reports the display of another server and keeps running, or ends at once.
#   display_test.sh <with-display>
set -uo pipefail
with_display=$1
test_name=display_test
. "$(dirname "$0")/checks.sh"
work=$(mktemp -d)
decoy=""
finish() {
  end_process "$decoy"
  rm -rf "$work"
}
trap finish EXIT
running() { grep -qsE '^State:[[:space:]]+[^Z[:space:]]' "/proc/$1/status"; }

real_xvfb=$(command -v Xvfb) || { say "Xvfb is not installed"; exit 1; }
real_wm=$(command -v openbox) || { say "openbox is not installed"; exit 1; }

# Another test's server: a display of its own, with a mark on its root window.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset 3>"$work/decoy-display" 2>"$work/decoy.log" &
decoy=$!
wait_for 30 "[ -s '$work/decoy-display' ]" || { say "the other server did not start"; cat "$work/decoy.log"; exit 1; }
decoy_display=":$(head -1 "$work/decoy-display")"
wait_for 30 "DISPLAY=$decoy_display xprop -root -f _TVA_OTHER_SERVER 8s -set _TVA_OTHER_SERVER other 2>/dev/null" ||
  { say "the other server does not answer"; exit 1; }

mkdir "$work/bin"
cat >"$work/bin/Xvfb" <<SH
#!/usr/bin/env bash
# The first start reports the other server's display; every later one is the real Xvfb.
echo \$\$ >>"$work/xvfb.pids"
if mkdir "$work/reported" 2>/dev/null; then
  while [ \$# -gt 0 ] && [ "\$1" != -displayfd ]; do shift; done
  echo "${decoy_display#:}" >&"\$2"
  [ "\$TVA_FIRST_XVFB" = ends ] && exit 0
  exec sleep 600
fi
exec "$real_xvfb" "\$@"
SH
cat >"$work/bin/openbox" <<SH
#!/usr/bin/env bash
echo \$\$ >"$work/wm.pid"
exec "$real_wm" "\$@"
SH
chmod +x "$work/bin/Xvfb" "$work/bin/openbox"

# The command reports where it runs: the display, and whether the other server's mark is there.
inside='echo "display $DISPLAY"; xprop -root _TVA_OTHER_SERVER 2>&1; xprop -root _TVA_TEST_DISPLAY 2>&1'
for first in keeps-running ends; do
  rm -rf "$work/reported" "$work/xvfb.pids"
  TVA_FIRST_XVFB=$first PATH="$work/bin:$PATH" "$with_display" sh -c "$inside" >"$work/$first.out" 2>"$work/$first.err"
  check "$first: the command ran" "[ $? -eq 0 ] || { cat '$work/$first.err'; false; }"
  check "$first: not on the other server's display" \
    "! grep -qxF 'display $decoy_display' '$work/$first.out' && ! grep -q '= \"other\"' '$work/$first.out'"
  check "$first: on a display of its own" "grep -q '^_TVA_TEST_DISPLAY(STRING) = \"with-display ' '$work/$first.out'"
  check "$first: a line says another Xvfb was started" \
    "grep -q 'with-display: $decoy_display is not the display of this test.s Xvfb' '$work/$first.err' &&
     grep -q 'with-display: starting another Xvfb' '$work/$first.err'"
  # How many starts it took is the machine's business (a loaded one may need another); that
  # none is left running is the wrapper's.
  check "$first: it started Xvfb" "[ -s '$work/xvfb.pids' ]"
  for pid in $(cat "$work/xvfb.pids" 2>/dev/null); do
    check "$first: Xvfb $pid has ended" "! running $pid"
  done
  [ "$(cat "$work/xvfb.pids" 2>/dev/null | wc -l)" -le 2 ] || { say "$first: the wrapper's lines:"; cat "$work/$first.err"; }
  check "$first: the other server is left alone" \
    "running $decoy && DISPLAY=$decoy_display xprop -root _TVA_OTHER_SERVER | grep -q '= \"other\"'"
done

# With no client left (the window manager ended), a mark set by one client is there for the
# next, and client after client connects.
rm -rf "$work/reported" "$work/xvfb.pids"
mkdir "$work/reported"  # every start is the real Xvfb
# The window manager is the wrapper's child, not the command's: it is ended only while its
# parent is one of the command's own ancestors (the wrapper), and it gets up to 30 s to end.
# shellcheck disable=SC2016
PATH="$work/bin:$PATH" "$with_display" bash -c '
  parent() { local stat; read -r stat 2>/dev/null <"/proc/$1/stat" || return 0; stat=${stat##*) }; stat=${stat#* }; echo "${stat%% *}"; }
  wm=$(cat "$1/wm.pid")
  wrapper=$(parent "$wm") at=$$
  while [ -n "$at" ] && [ "$at" -gt 1 ] && [ "$at" != "$wrapper" ]; do at=$(parent "$at"); done
  [ -n "$wrapper" ] && [ "$at" = "$wrapper" ] || { echo "the window manager $wm is not the wrapper'"'"'s" >&2; exit 1; }
  kill "$wm"
  for _ in $(seq 600); do
    grep -qsE "^State:[[:space:]]+[^Z[:space:]]" "/proc/$wm/status" || break
    sleep 0.05
  done
  ! grep -qsE "^State:[[:space:]]+[^Z[:space:]]" "/proc/$wm/status" || { echo "the window manager had not ended 30 s after SIGTERM" >&2; exit 1; }
  xprop -root -f _TVA_KEPT 8s -set _TVA_KEPT kept
  xprop -root _TVA_KEPT
  failed=0
  for _ in $(seq 100); do xprop -root >/dev/null 2>&1 || failed=$((failed + 1)); done
  echo "clients that failed: $failed"
' sh "$work" >"$work/alone.out" 2>"$work/alone.err"
check "alone: the command ran" "[ $? -eq 0 ] || { cat '$work/alone.err'; false; }"
check "alone: a mark stays once its client has gone" "grep -qxF '_TVA_KEPT(STRING) = \"kept\"' '$work/alone.out'"
check "alone: every client connects" "grep -qxF 'clients that failed: 0' '$work/alone.out' || { cat '$work/alone.out'; false; }"

[ "$failures" -eq 0 ] || { say "$failures failed"; exit 1; }
say "all passed"
