#!/usr/bin/env python3
"""A stand-in for the service's sign-in and token refresh on 127.0.0.1, which rotates the
refresh token as the service does: each refresh answers a new refresh token and retires the
one it was given; a retired or unknown one is refused with 401. The refresh does not answer
while the file <hold> is there, however long that is (the test removes it); while it holds
the word "never", it never answers: once the file has gone it drops the connection and
retires nothing. The sign-in's
access token lasts 30 s, so that the next call refreshes. Writes its port to <port>; each
request goes to <log> as "request <method> <path>" when it arrives, and each step as a line:
"refresh-start <token>", "refresh-done <old> <new>", "refresh-refused <token>",
"token <new>", and for a sign-out "revoked <token>" (the live token: none is live afterwards)
or "revoke-spent <token>" (a retired or unknown one). With an update folder it also offers an update as the release server does: the
manifest request answers <folder>/manifest.json and "/package" answers <folder>/package
(without the folder, or before manifest.json is there: status 204, no update). Every other
path answers 404.
  token_site.py <port> <log> <hold> [<update folder>]"""
import json
import os
import sys
import threading
import time
from urllib.parse import urlsplit

sys.dont_write_bytecode = True  # nothing of the tests is written into the source tree
from stand_in import NOT_FOUND, JsonHandler, serve  # noqa: E402

port_file, log_file, hold_file = sys.argv[1:4]
update_folder = sys.argv[4] if len(sys.argv) > 4 else None
lock = threading.Lock()
state = {"current": None, "issued": 0}


def note(line):
    with open(log_file, "a", encoding="utf-8") as log:
        log.write(line + "\n")


def never_answer():
    try:
        with open(hold_file, encoding="utf-8") as held:
            return held.read().strip() == "never"
    except OSError:
        return False


def hold():
    """While the file <hold> is there, the refresh does not answer. True: it never answers."""
    never = never_answer()
    while os.path.exists(hold_file):
        time.sleep(0.05)
    return never


def new_token():
    state["issued"] += 1
    state["current"] = f"r{state['issued']}"
    return state["current"]


class Handler(JsonHandler):
    def pair(self, token, lifetime=3600):
        return {"data": {"access_token": "access-" + token, "refresh_token": token, "expires_in": lifetime}}

    def do_POST(self):
        path = urlsplit(self.path).path
        note(f"request POST {path}")
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        if path == "/api/v1/connect-app/token":
            with lock:
                token = new_token()
            note(f"token {token}")
            # Short-lived: the next call refreshes.
            return self.send(200, self.pair(token, 30))
        if path == "/api/v1/connect-app/refresh":
            given = body.get("refresh_token")
            note(f"refresh-start {given}")
            if hold():
                self.close_connection = True
                return None
            with lock:
                if given is None or given != state["current"]:
                    refused = True
                else:
                    refused = False
                    token = new_token()
            if refused:
                note(f"refresh-refused {given}")
                return self.send(401, {"error": {"code": "INVALID_TOKEN", "message": "Refresh token retired"}})
            note(f"refresh-done {given} {token}")
            return self.send(200, self.pair(token))
        if path == "/api/v1/connect-app/logout":
            given = body.get("refresh_token")
            with lock:
                live = given is not None and given == state["current"]
                if live:
                    state["current"] = None
            note(f"{'revoked' if live else 'revoke-spent'} {given}")
            return self.send(200, {"data": None})
        self.send(404, NOT_FOUND)

    def do_GET(self):
        path = urlsplit(self.path).path
        note(f"request {self.command} {path}")
        if update_folder and self.command == "GET":
            if path.startswith("/api/v1/connect-app/update/"):
                return self.send_file(os.path.join(update_folder, "manifest.json"), "application/json")
            if path == "/package":
                return self.send_file(os.path.join(update_folder, "package"), "application/octet-stream")
        self.send(404, NOT_FOUND)

    def send_file(self, path, kind):
        try:
            with open(path, "rb") as f:
                body = f.read()
        except OSError:
            self.send_response(204)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_PUT = do_PATCH = do_DELETE = do_GET


serve(Handler, port_file)
