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
# The stand-in service (fake_site.py) in the test's folder `work`, for a window that signs in:
# sets `site` and `origin`, and `prog` for the program, which the exit ends with the service.
# The session goes to a login keyring made and unlocked here, so that nothing asks for a
# password; the sign-in opens a browser: here a handler that does nothing.
start_fake_site() {
  python3 "$here/fake_site.py" "$work/port" "$work/requests.log" &
  site=$!
  prog=""
  trap end_fake_site EXIT
  wait_for 30 "[ -s '$work/port' ]" || { say "the stand-in service did not start"; exit 1; }
  origin="http://127.0.0.1:$(cat "$work/port")"
  if command -v gnome-keyring-daemon >/dev/null; then
    eval "$(printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets)"
  fi
  mkdir -p "$XDG_DATA_HOME/applications"
  printf '[Desktop Entry]\nType=Application\nName=No browser\nExec=true %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
    >"$XDG_DATA_HOME/applications/tva-no-browser.desktop"
  printf '[Default Applications]\nx-scheme-handler/http=tva-no-browser.desktop\nx-scheme-handler/https=tva-no-browser.desktop\n' \
    >"$XDG_CONFIG_HOME/mimeapps.list"
}
end_fake_site() {
  [ -n "$prog" ] && kill "$prog" 2>/dev/null && wait "$prog" 2>/dev/null
  kill "$site" 2>/dev/null
  wait "$site" 2>/dev/null
  rm -rf "$work"
}
