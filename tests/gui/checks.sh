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
