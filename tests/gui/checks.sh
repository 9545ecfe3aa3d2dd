# What the window tests share: their report lines, checks and waits. Sourced by each test
# after it sets `test_name` (and `shots`, the folder for a picture of the screen at each
# failure; without it, <test_name>-kept in the folder the test runs in).
failures=0
say() { echo "$test_name: $*"; }
# A failure is kept whether or not the test runs through with-display (display_test.sh and
# the bus tests run checks of their own outside it): the picture of the screen is taken only
# on with-display's screen (it names TVA_CRASH_TRACES), never of a desktop the test was
# started from.
fail() {
  say "FAILED: $1"
  failures=$((failures + 1))
  local kept=${shots:-$PWD/$test_name-kept}
  mkdir -p "$kept"
  [ -z "${TVA_CRASH_TRACES:-}" ] ||
    import -window root "$kept/$(echo "$1" | tr -c 'a-zA-Z0-9' '_').png" 2>/dev/null
  keep_what_shows_why "$kept"
  true
}
# At each failure, beside the pictures: the program's log (the home's of with-display, and
# the folders of others that the test names in `program_logs`), what the programs of the test
# wrote to their output (the files of the test's folder `work`), and the backtraces in
# with-display's TVA_CRASH_TRACES (of every program that ended by a fault of its own, and of
# one that had not ended in time, with the screen then), each shown once here. Outside
# with-display there is no home's log and no backtraces.
keep_what_shows_why() {  # folder
  local kept=$1 logs trace
  for logs in ${XDG_DATA_HOME:+"$XDG_DATA_HOME/com.tolvara.connect/logs"} ${program_logs:-}; do
    [ -d "$logs" ] && cp -r "$logs/." "$kept/" 2>/dev/null
  done
  [ -n "${work:-}" ] && [ -d "$work" ] &&
    find "$work" -maxdepth 1 -type f -size -20M \( -name '*.err' -o -name '*.out' -o -name err -o -name out \) \
      -exec cp {} "$kept/" \; 2>/dev/null
  for trace in "${TVA_CRASH_TRACES:-/nonexistent}"/*.trace; do
    [ -f "$trace" ] || continue
    cp "$trace" "$kept/"
    [ -f "${trace%.trace}.png" ] && cp "${trace%.trace}.png" "$kept/"
    [ -e "$trace.shown" ] && continue
    : >"$trace.shown"
    case $trace in
      *.running.trace) say "a program had not ended in time; its backtrace ($kept/${trace##*/}):" ;;
      *) say "a program ended by a fault of its own; its backtrace ($kept/${trace##*/}):" ;;
    esac
    sed 's/^/    /' "$trace"
  done
  say "kept in $kept: the program's log and output$([ -n "$(ls "${TVA_CRASH_TRACES:-/nonexistent}" 2>/dev/null)" ] && echo ', backtraces')"
}
check() { if eval "$2"; then say "ok: $1"; else fail "$1"; fi; }
# A pause that starts no process: a read with a time limit on a pipe that nothing writes.
# The waits below look ten times a second, and a `sleep` each time cost the processors
# about as much as the program they waited for.
exec {pause_fd}<> <(:)
pause() { read -r -t "$1" -u "$pause_fd" _ || true; }
wait_for() {  # seconds, condition (limits with room for a busy machine: a pass never waits them out)
  local end=$((SECONDS + $1))
  while ! eval "$2"; do [ $SECONDS -ge "$end" ] && return 1; pause 0.1; done
}
# Waits for a condition while a long drive makes progress: the count of lines matching a
# pattern in the files it writes grows. A loaded machine takes several times as long as a
# quiet one; a drive whose lines have not grown for `stall` seconds has stopped (false).
wait_with_progress() {  # stall seconds, condition, pattern, files...
  local stall=$1 condition=$2 pattern=$3 seen=-1
  shift 3
  lines_of() { cat "$@" 2>/dev/null | grep -c -- "$pattern"; }
  while ! eval "$condition"; do
    [ "$(lines_of "$@")" != "$seen" ] || return 1
    seen=$(lines_of "$@")
    wait_for "$stall" "$condition || [ \"\$(lines_of ${*@Q})\" != $seen ]"
  done
}
# What /proc says of a process (pid) now: sets proc_state (R, S, T, Z...) and proc_parent,
# false once it has gone. The name in brackets may hold spaces and brackets: the fields come
# after the last ')'. It starts no process, so none of the shell's own can take the number
# while it looks.
proc_stat() {
  local stat
  proc_state="" proc_parent=""
  [[ ${1:-} =~ ^[0-9]+$ ]] || return 1
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  proc_state=${stat%% *}
  stat=${stat#* }
  proc_parent=${stat%% *}
}
# Whether a process (pid) is a child of the calling shell: a number whose process ended and
# was collected may be another's by now. A child that has ended and is not yet collected is
# still the shell's.
child_of_shell() { proc_stat "$1" && [ "$proc_parent" = "$BASHPID" ]; }
# Whether a child of the calling shell (pid) still runs: not ended, and its number not gone
# to another process.
still_runs() { child_of_shell "$1" && [ "$proc_state" != Z ]; }
# Whether a process (pid) lies below another (ancestor), by the parents /proc gives now.
descends_from() {  # pid, ancestor
  local at=$1
  while proc_stat "$at"; do
    [ "$proc_parent" = "$2" ] && return 0
    [ "$proc_parent" -gt 1 ] 2>/dev/null || return 1
    at=$proc_parent
  done
  return 1
}
# Sends a signal (a name such as TERM, or a number) to a process of the test's own: only while
# it is a child of the calling shell; a number that is no longer one is left alone.
signal_child() {  # signal, pid
  child_of_shell "${2:-}" && kill -s "$1" "$2" 2>/dev/null
}
# Sends a signal to a process that the test found below one of its children (a program's
# page process, or a program that runs below a session of the test's): only while that child
# is the calling shell's and the process still lies below it.
signal_descendant() {  # signal, pid, the child it lies below
  child_of_shell "${3:-}" && descends_from "${2:-}" "$3" && kill -s "$1" "$2" 2>/dev/null
}
# Kills a child of the calling shell (pid) with every process below it, for certain, and
# collects it. Each is stopped before the processes below it are looked for: a stopped
# process starts no other and collects none, so every number found below it stays its
# process's until all are killed. A number that is no longer the shell's child is left alone.
kill_tree() {  # pid
  local tree=() at=0 file kid kids
  [ -n "${1:-}" ] || return 0
  if signal_child STOP "$1"; then
    tree=("$1")
    while [ "$at" -lt "${#tree[@]}" ]; do
      for file in /proc/"${tree[$at]}"/task/*/children; do
        kids=()
        read -r -a kids 2>/dev/null <"$file"
        for kid in "${kids[@]}"; do
          proc_stat "$kid" && [ "$proc_parent" = "${tree[$at]}" ] && kill -s STOP "$kid" 2>/dev/null && tree+=("$kid")
        done
      done
      at=$((at + 1))
    done
    kill -s KILL "${tree[@]}" 2>/dev/null
  fi
  # A killed process ends once the kernel lets it go: at once, but for a wait it cannot leave.
  wait_for 30 "! still_runs $1" || { say "process $1 had not ended 30 s after SIGKILL"; return; }
  wait "$1" 2>/dev/null
}
# Waits for a process of the test's (pid, a child of the calling shell) to end by itself, for
# up to `seconds` (30 unless given): sets status to its exit status. A program that is writing
# its own backtrace (the development build's fault handler runs the debugger for up to 120 s,
# then ends) is waited for that long and more. One that has not ended in time gets a
# backtrace of every thread and the screen then (trace_running); then it is killed, with
# every process below it (kill_tree), and status is "still running". When the child runs the
# program below it (a session of its own), the program's pid comes last: its backtrace is
# taken while it still lies below the child.
wait_end() {  # pid, [seconds], [what its end came after], [the program's pid]
  local child=$1 limit=${2:-30} after=${3:-its end was asked for} program=${4:-$1}
  [ -n "$child" ] || { status="no process"; return 0; }
  if wait_for "$limit" "! still_runs $child" ||
    { tracing_itself "$program" && wait_for 180 "! still_runs $child"; }; then
    wait "$child"
    status=$?
    return
  fi
  status="still running"
  if [ "$program" = "$child" ] || descends_from "$program" "$child"; then
    trace_running "$program" "it had not ended $limit s after $after"
  else
    say "process $child had not ended $limit s after $after; its program ($program) no longer runs below it"
  fi
  # Not a SIGTERM: one that stays stuck would hold the wait, and the test, for ever.
  kill_tree "$child"
}
# Ends a process of the test's own (pid, its child): a signal (SIGTERM unless given), then
# its end waited for as any program's (wait_end, which sets status, also for one that had
# already ended).
end_process() {  # pid, [signal]
  [ -n "${1:-}" ] || return 0
  signal_child "${2:-TERM}" "$1"
  wait_end "$1" 30 "SIG${2:-TERM}"
}
# A program (its pid) that ended by a fault of its own and writes its backtrace first: that
# takes the debugger a while on a busy machine (up to its limit of 120 s), and the program
# ends once it is written.
tracing_itself() { [ -e "${TVA_CRASH_TRACES:-/nonexistent}/tolvara-connect.$1.trace" ]; }
# A backtrace of every thread of a process that runs (pid, why it is taken), and the screen
# as it is then, beside the backtraces of programs that ended by a fault (TVA_CRASH_TRACES),
# so that a failure keeps them: the test's own picture comes after the program is ended. The
# file is named after the process (tolvara-connect for the program). Outside with-display it
# goes to the folder of the failure's pictures, and is shown here.
trace_running() {
  tracing_itself "$1" && return  # the program's own, under way
  local name folder=${TVA_CRASH_TRACES:-${shots:-$PWD/$test_name-kept}} trace
  { read -r name <"/proc/$1/comm"; } 2>/dev/null || name=process
  mkdir -p "$folder"
  trace="$folder/${name//[^A-Za-z0-9._-]/_}.$1.running.trace"
  [ -z "${TVA_CRASH_TRACES:-}" ] || import -window root "${trace%.trace}.png" 2>/dev/null
  { echo "$2: every thread (gdb)"
    timeout -s KILL 120 gdb -batch -nx -iex 'set debuginfod enabled off' \
      -iex "set debug-file-directory $(dirname "$(readlink "/proc/$1/exe")")/debug:/usr/lib/debug" \
      -p "$1" -ex 'info threads' -ex 'thread apply all bt' 2>&1
  } >"$trace"
  [ -n "${TVA_CRASH_TRACES:-}" ] || { say "a program had not ended in time; its backtrace ($trace):"; sed 's/^/    /' "$trace"; }
}
# The process that owns a name on the session bus (nothing while nobody does). A test's own
# service is the process it started: a name can still be listed for one that is ending.
bus_name_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2>/dev/null | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}
# The helpers below are waited for up to 120 s, and no longer than they run: a loaded machine
# starts even a small program slowly.
# The fake service (argument: its program), in the test's folder `work`: sets `fake_pid`
# and `origin` (its first line of output). It ends when its input closes: stop_fake_service.
start_fake_service() {
  mkfifo "$work/fake-in"
  "$1" <"$work/fake-in" >"$work/fake.out" 2>"$work/fake.err" &
  fake_pid=$!
  exec 4>"$work/fake-in"
  wait_for 120 "[ -s '$work/fake.out' ] || ! still_runs $fake_pid" || true
  [ -s "$work/fake.out" ] || { fail "the fake service started"; cat "$work/fake.err"; }
  origin=$(head -1 "$work/fake.out")
}
stop_fake_service() {
  [ -n "${fake_pid:-}" ] || return 0
  exec 4>&-
  wait_end "$fake_pid" 30 "its input was closed"
  fake_pid=""
}
# The stand-in service (fake_site.py) in the test's folder `work`, for a window that signs in:
# sets `site` and `origin`, and `prog` for the program, which the exit ends with the service
# (and with the tray watcher, when the test started one). The account's summary does not
# answer while $work/summary-hold is there.
# The session goes to a login keyring made and unlocked here, so that nothing asks for a
# password; the sign-in opens a browser: here a handler that does nothing.
start_fake_site() {
  python3 "$here/fake_site.py" "$work/port" "$work/requests.log" "$work/summary-hold" &
  site=$!
  prog=""
  trap end_fake_site EXIT
  wait_for 120 "[ -s '$work/port' ] || ! still_runs $site" || true
  [ -s "$work/port" ] || { say "the stand-in service did not start"; exit 1; }
  origin="http://127.0.0.1:$(cat "$work/port")"
  sign_in_desktop
}
# The stand-in service that rotates refresh tokens (token_site.py) in the test's folder
# `work`, logging to $work/service.log and holding a refresh while $work/hold is there: sets
# `site` and `origin`; and a desktop where the window can sign in. The test ends `site`.
start_token_site() {
  : >"$work/service.log"
  python3 "$here/token_site.py" "$work/port" "$work/service.log" "$work/hold" &
  site=$!
  wait_for 30 "[ -s '$work/port' ]" || { say "the stand-in service did not start"; exit 1; }
  origin="http://127.0.0.1:$(cat "$work/port")"
  sign_in_desktop
}
# The request limit (TVA_REQUEST_LIMIT_MS) of a program whose refresh the test holds: longer
# than any test runs. That request, the end that waits for its answer and another process's
# wait for the stored session then last until the test lets the refresh go, however slow the
# machine.
held_request_limit_ms=3600000
# A program (its pid, the file of its output) said that its end waits for the work to keep
# and still waits: it has not said that it gave up, and has not ended (a child that ended
# stays listed until it is collected).
still_keeping() {  # pid, output file
  wait_for 60 "grep -q 'ending once the work to keep is done' '$2'" &&
    ! grep -q 'ending before the work to keep was done' "$2" &&
    grep -qs '^State:[[:space:]]*[^Z[:space:]]' "/proc/$1/status"
}
# A desktop where the window can sign in: a login keyring made and unlocked here, and a
# browser that does nothing.
sign_in_desktop() {
  if command -v gnome-keyring-daemon >/dev/null; then
    eval "$(printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets)"
  fi
  mkdir -p "$XDG_DATA_HOME/applications"
  printf '[Desktop Entry]\nType=Application\nName=No browser\nExec=true %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
    >"$XDG_DATA_HOME/applications/tva-no-browser.desktop"
  printf '[Default Applications]\nx-scheme-handler/http=tva-no-browser.desktop\nx-scheme-handler/https=tva-no-browser.desktop\n' \
    >"$XDG_CONFIG_HOME/mimeapps.list"
}
# At the exit: the program that is still there (a test that ends it itself sets `prog` empty)
# ends as at_exit_end_program says.
end_fake_site() {
  at_exit_end_program "$prog"
  stop_tray_watcher
  end_process "$site"
  rm -rf "$work"
  at_exit_status
}
# At a test's exit, for a program the test leaves to its exit (pid; nothing when empty): it
# ends on SIGTERM, as at a session's end, and one that has not ended in time is a failure of
# the test, which at_exit_status (the last step of the exit) then ends with.
at_exit_end_program() {
  [ -n "${1:-}" ] || return 0
  end_process "$1"
  [ "$status" != "still running" ] || { stuck_at_exit=1; fail "the program ended on SIGTERM at the test's exit"; }
}
at_exit_status() { [ -z "${stuck_at_exit:-}" ] || exit 1; }
# The WebKit processes of a program (argument: its pid): its descendants named WebKit*, one
# a line as "pid name".
webkit_processes() {
  local pids=" $1 " grew=1 pid ppid name
  while [ $grew -eq 1 ]; do
    grew=0
    while read -r pid ppid; do
      [[ "$pids" == *" $ppid "* && "$pids" != *" $pid "* ]] && { pids+="$pid "; grew=1; }
    done < <(ps -e -o pid=,ppid=)
  done
  for pid in $pids; do
    name=$(cat "/proc/$pid/comm" 2>/dev/null)
    [[ "$name" == WebKit* ]] && echo "$pid $name"
  done
}
# The page's process of a program (argument: its pid): the one WebKit process among the
# program's descendants that runs the page.
web_process() { webkit_processes "$1" | awk '$2 ~ /^WebKitWebProces/ {print $1; exit}'; }
# A StatusNotifier watcher of the test's own (tray_host.py) in the test's folder `work`: each
# tray item that registers is written to $work/items. Sets `watcher`. With --no-host no
# panel (host) registers until start_tray_host starts one; with --ignore-first the first
# item's registration is never answered.
tray_host="/usr/bin/python3 $(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/tray_host.py"
# The watcher's name is owned by the watcher started here: one the test stopped a moment
# ago can still be listed, and a new one waits in line until it has gone.
tray_watcher_owned() { [ "$(bus_name_owner org.kde.StatusNotifierWatcher)" = "$watcher" ]; }
# What the watcher answers the program: whether a host is registered (true or false).
tray_watcher_says() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered \
    2>/dev/null | grep -qxF "(<$1>,)"
}
# Ready as the program needs it: the watcher started here answers, with its host registered
# (none with --no-host).
start_tray_watcher() {  # [--no-host] [--ignore-first]
  local host=true
  [[ " $* " == *" --no-host "* ]] && host=false
  rm -f "$work/items"
  $tray_host watcher "$work/items" "$@" >"$work/watcher.out" 2>&1 &
  watcher=$!
  wait_for 120 "tray_watcher_owned && tray_watcher_says $host || ! still_runs $watcher"
  tray_watcher_owned && tray_watcher_says $host ||
    { fail "the tray watcher is on the bus"; cat "$work/watcher.out"; }
}
# A panel that comes after the program: sets `tray_host_pid` once the watcher says a host is
# registered.
start_tray_host() {
  $tray_host host >>"$work/watcher.out" 2>&1 &
  tray_host_pid=$!
  wait_for 120 "tray_watcher_says true || ! still_runs $tray_host_pid"
  tray_watcher_says true || { fail "the panel registered with the watcher"; cat "$work/watcher.out"; }
}
stop_tray_watcher() {
  end_process "${tray_host_pid:-}"
  tray_host_pid=""
  end_process "${watcher:-}"
  watcher=""
}
# After a failure: what the program logged about its tray, and what the watcher saw.
tray_report() {
  say "the program's lines about the tray:"
  grep -i -e tray -e StatusNotifier "$XDG_DATA_HOME/com.tolvara.connect/logs/tolvara-connect.log" 2>/dev/null | tail -20
  say "the tray watcher's output:"
  cat "$work/watcher.out" 2>/dev/null
  [ ! -s "$work/layout.err" ] || { say "reading the menu:"; tail -5 "$work/layout.err"; }
}
# The tray's status lines: the disabled items above the first separator.
status_lines() { $tray_host layout "$work/items" 2>>"$work/layout.err" | sed -n '/^-$/q;p'; }
