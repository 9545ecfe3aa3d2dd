# What the window tests share: their report lines, checks and waits. Sourced by each test
# after it sets `test_name` (and `shots`, the folder for a picture of the screen at each
# failure).
failures=0
say() { echo "$test_name: $*"; }
fail() {
  say "FAILED: $1"
  failures=$((failures + 1))
  [ -n "${shots:-}" ] && import -window root "$shots/$(echo "$1" | tr -c 'a-zA-Z0-9' '_').png" 2>/dev/null
  true
}
check() { if eval "$2"; then say "ok: $1"; else fail "$1"; fi; }
wait_for() {  # seconds, condition (limits with room for a busy machine: a pass never waits them out)
  local end=$((SECONDS + $1))
  while ! eval "$2"; do [ $SECONDS -ge "$end" ] && return 1; sleep 0.1; done
}
# The fake service (argument: its program), in the test's folder `work`: sets `fake_pid`
# and `origin` (its first line of output). It ends when its input closes: stop_fake_service.
start_fake_service() {
  mkfifo "$work/fake-in"
  "$1" <"$work/fake-in" >"$work/fake.out" 2>"$work/fake.err" &
  fake_pid=$!
  exec 4>"$work/fake-in"
  wait_for 30 "[ -s '$work/fake.out' ]" || fail "the fake service started"
  origin=$(head -1 "$work/fake.out")
}
stop_fake_service() {
  [ -n "${fake_pid:-}" ] && { exec 4>&-; wait "$fake_pid" 2>/dev/null; }
}
