#!/usr/bin/env bash
# Desktop start-up and idle memory of the program (not a test).
#
#   bench/desktop_startup.sh [path to tolvara-connect] [runs]
#
# Needs a development build (-DTVA_DEV_OVERRIDES=ON: the page reports when it has painted)
# and the GUI test tools (Xvfb, openbox, dbus-run-session). Each run starts the program on
# a private display with a private home and measures:
#   - start to page painted: from starting the process until the page's second animation
#     frame after it loaded;
#   - baseline: a second start of the same executable handing its arguments over to the
#     running one (process start, GTK and the session bus, no page), measured in the same
#     run, so the ratio holds across machines;
#   - PSS of every process of the program (the program, the web and network processes)
#     after 5 s idle, from /proc/<pid>/smaps_rollup.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=${1:-$here/../build/tolvara-connect}
runs=${2:-5}
exe=$(realpath "$exe")

if [ "${TVA_BENCH_INNER:-}" != 1 ]; then
  TVA_BENCH_INNER=1 exec "$here/../tests/gui/with-display" "$0" "$exe" "$runs"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/painted.js" <<'JS'
requestAnimationFrame(() => requestAnimationFrame(() => console.log('TVA-BENCH painted')));
JS

now_ms() { date +%s%3N; }
pss_kb() { awk '/^Pss:/ {s += $2} END {print s + 0}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
# The program and every process below it (WebKit's helpers).
tree_pids() {
  local p=$1
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree_pids "$c"; done
}

printf '%-4s %10s %10s %7s %10s %10s\n' run painted_ms base_ms ratio pss_kb ui_pss_kb
for run in $(seq "$runs"); do
  rm -rf "$HOME/.config" "$HOME/.local" "$HOME/.cache"
  start=$(now_ms)
  TVA_TEST_SCRIPT="$work/painted.js" "$exe" >"$work/out" 2>"$work/err" &
  pid=$!
  for _ in $(seq 600); do grep -q 'TVA-BENCH painted' "$work/err" && break; sleep 0.01; done
  painted=$(($(now_ms) - start))

  base_start=$(now_ms)
  "$exe" >/dev/null 2>&1
  base=$(($(now_ms) - base_start))

  sleep 5
  total=0
  for p in $(tree_pids "$pid"); do total=$((total + $(pss_kb "$p"))); done
  ui=$(pss_kb "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  ratio=$(awk -v a="$painted" -v b="$base" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
  printf '%-4s %10s %10s %7s %10s %10s\n' "$run" "$painted" "$base" "$ratio" "$total" "$ui"
done
