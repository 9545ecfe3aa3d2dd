#!/usr/bin/env bash
# Desktop start-up and idle memory of the program over the floor of any program of its
# kind (not a test).
#
#   bench/desktop_startup.sh [path to tolvara-connect] [runs] [path to webview_floor]
#   TVA_BENCH_WARM=1 bench/desktop_startup.sh ...
#
# Needs a development build with the benchmarks (-DTVA_DEV_OVERRIDES=ON: the page reports
# when it has painted; -DTVA_BENCH=ON builds webview_floor, looked for in the program's
# build folder under bench/; Release for figures worth comparing) and the GUI test tools
# (Xvfb, openbox, dbus-run-session). The floor is bench/webview_floor: a bare GTK window
# whose WebKit page comes from its own URI scheme and calls into C++ once. Each run starts
# the program and the floor one after the other (which goes first alternates), each on
# the same private display with a fresh home, and measures:
#   - start to content: from starting the process until the page has had one command
#     answered by the C++ side and drawn two animation frames after that;
#   - idle memory: PSS summed over the process and every process below it (the web and
#     network processes) after 5 s idle, from /proc/<pid>/smaps_rollup. PSS counts each
#     shared page once over all the processes mapping it, so the two are never measured
#     at the same time, and a run waits until the previous one's processes are gone;
#     WebKit processes of other programs on the machine still lower both figures alike.
# Services the session bus starts on request (a keyring) are not counted for either.
# Each run starts from an empty home: the first start on a machine. With TVA_BENCH_WARM=1
# the GL shader cache (~/.cache/mesa_shader_cache) is kept and warmed by one start of each
# before the runs: a start as it usually is, where the GPU path's first frame no longer
# compiles its shaders.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=${1:-$here/../build/tolvara-connect}
runs=${2:-5}
floor=${3:-$(dirname "$exe")/bench/webview_floor}
exe=$(realpath "$exe")
[ -x "$floor" ] || { echo "desktop_startup: $floor is missing: configure with -DTVA_BENCH=ON and build webview_floor" >&2; exit 1; }
floor=$(realpath "$floor")

if [ "${TVA_BENCH_INNER:-}" != 1 ]; then
  TVA_BENCH_INNER=1 exec "$here/../tests/gui/with-display" "$0" "$exe" "$runs" "$floor"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The program's side of the mark: one command answered by C++, then two frames.
cat >"$work/painted.js" <<'JS'
window.__TVA_BRIDGE__.invoke('app_info', { lang: 'en' }).then(() =>
  requestAnimationFrame(() => requestAnimationFrame(() => console.log('TVA-BENCH painted'))));
JS

now_ms() { date +%s%3N; }
pss_kb() { awk '/^Pss:/ {s += $2} END {print s + 0}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
# A process and every process below it.
tree_pids() {
  local p=$1
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree_pids "$c"; done
}
# Whether any of the processes is still running (an ended one not yet collected is not).
alive() { for p in "$@"; do grep -qsE '^State:[[:space:]]+[^Z[:space:]]' "/proc/$p/status" && return 0; done; return 1; }

# measure <command...>: prints "<start to content ms> <idle PSS kB>".
measure() {
  rm -rf "$HOME/.config" "$HOME/.local"
  if [ "${TVA_BENCH_WARM:-}" = 1 ]; then
    find "$HOME/.cache" -mindepth 1 -maxdepth 1 ! -name mesa_shader_cache -exec rm -rf {} + 2>/dev/null || true
  else
    rm -rf "$HOME/.cache"
  fi
  local start pid painted="" total=0 pids p
  start=$(now_ms)
  TVA_TEST_SCRIPT="$work/painted.js" "$@" >"$work/out" 2>"$work/err" &
  pid=$!
  for _ in $(seq 3000); do
    if grep -qs 'TVA-BENCH painted' "$work/out" "$work/err"; then painted=$(($(now_ms) - start)); break; fi
    sleep 0.01
  done
  if [ -z "$painted" ]; then
    echo "desktop_startup: $1 did not show its page; its output:" >&2
    cat "$work/out" "$work/err" >&2
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 1
  fi
  sleep 5
  pids=$(tree_pids "$pid")
  for p in $pids; do total=$((total + $(pss_kb "$p"))); done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  # shellcheck disable=SC2086
  for _ in $(seq 100); do alive $pids || break; sleep 0.05; done
  echo "$painted $total"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

if [ "${TVA_BENCH_WARM:-}" = 1 ]; then
  measure "$exe" >/dev/null
  measure "$floor" >/dev/null
fi
printf '%-4s %-7s %9s %9s %6s %10s %10s %6s\n' run first prog_ms floor_ms ratio prog_kb floor_kb ratio
: >"$work/rows"
for run in $(seq "$runs"); do
  if [ $((run % 2)) = 1 ]; then
    first=program
    prog=$(measure "$exe")
    flr=$(measure "$floor")
  else
    first=floor
    flr=$(measure "$floor")
    prog=$(measure "$exe")
  fi
  read -r pm pk <<<"$prog"
  read -r fm fk <<<"$flr"
  printf '%-4s %-7s %9s %9s %6s %10s %10s %6s\n' "$run" "$first" "$pm" "$fm" "$(ratio "$pm" "$fm")" \
    "$pk" "$fk" "$(ratio "$pk" "$fk")"
  echo "$pm $fm $pk $fk" >>"$work/rows"
done

pm=$(awk '{print $1}' "$work/rows" | median)
fm=$(awk '{print $2}' "$work/rows" | median)
pk=$(awk '{print $3}' "$work/rows" | median)
fk=$(awk '{print $4}' "$work/rows" | median)
echo "median start to content: program $pm ms, floor $fm ms: ratio $(ratio "$pm" "$fm"), $((${pm%.*} - ${fm%.*})) ms over the floor"
echo "median idle PSS: program $pk kB, floor $fk kB: ratio $(ratio "$pk" "$fk"), $((${pk%.*} - ${fk%.*})) kB over the floor"
