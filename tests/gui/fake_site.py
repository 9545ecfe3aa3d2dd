#!/usr/bin/env python3
"""A stand-in for the service's API on 127.0.0.1 for the program's screen test: one signed-in
account with a summary, keys, usage, machines and requests. Writes its port to the file given
as the first argument; every request is logged to the second ("METHOD path auth"). While the
file given as the third is there, the account's summary does not answer (the test removes it).
  fake_site.py <port> <log> [<summary hold>]"""
import os
import sys
import time
from urllib.parse import urlsplit

sys.dont_write_bytecode = True  # nothing of the tests is written into the source tree
from stand_in import NOT_FOUND, JsonHandler, serve  # noqa: E402

KEY_ID = "11111111-1111-4111-8111-111111111111"

ANSWERS = {
    ("POST", "/api/v1/connect-app/token"): {"data": {"access_token": "fake-access", "refresh_token": "fake-refresh", "expires_in": 3600}},
    ("POST", "/api/v1/connect-app/refresh"): {"data": {"access_token": "fake-access", "refresh_token": "fake-refresh", "expires_in": 3600}},
    ("GET", "/api/v1/connect-app/summary"): {"data": {
        "user": {"email": "mai@fake.test", "username": "mai", "display_name": "Mai From The Fake", "locale": "en"},
        "plans": [{"id": "p1", "plan_name": "Fake Plan", "api_name": "", "ends_at": None, "quota_limit": 100, "quota_used": 10, "binding": "account"}],
        "wallets": [{"currency": "USD", "balance": "42.5", "status": "active"}],
        "currency": {"default": "USD", "display": "USD", "rates": []},
        "usage": [{"key": "24h", "requests": 7, "succeeded": 7, "failed": 0, "input_tokens": 10, "output_tokens": 5, "total_tokens": 15, "charged": []}],
        "time_zone": "UTC",
    }},
    ("GET", "/api/v1/keys"): {"data": [{"id": KEY_ID, "name": "Fake key", "key_prefix": "sk-fake12345678", "status": "active"}]},
    ("GET", "/api/v1/usage/report/breakdown"): {"data": {
        "currency": "USD",
        "totals": {"request_count": 7, "total_charged": "0.7"},
        "series": [{"usage_date": "2026-12-12", "request_count": 3}, {"usage_date": "2026-12-13", "request_count": 4}],
        "keys": [], "models": [{"model": "fake-model-one", "request_count": 7, "total_charged": "0.7"}],
    }},
    ("GET", "/api/v1/routing/requests"): {
        "data": [{"request_id": "req-1", "created_at": "2026-12-13T10:00:00Z", "public_model": "fake-model-one", "status": "success"}],
        "pagination": {"page": 1, "per_page": 30, "total": 1, "total_pages": 1},
    },
    ("GET", "/api/v1/notifications"): {"data": []},
    ("GET", "/api/v1/notifications/unread-count"): {"data": {"unread": 0}},
    ("GET", "/api/v1/devices"): {"data": {"machines": [{"key": "m1", "label": "Fake desk", "kind": "computer", "online": True, "is_current": True}]}},
}


class Handler(JsonHandler):
    def answer(self, method):
        path = urlsplit(self.path).path
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        with open(sys.argv[2], "a", encoding="utf-8") as log:
            log.write(f"{method} {path} {self.headers.get('Authorization', '-')}\n")
        if path == "/api/v1/connect-app/summary" and len(sys.argv) > 3:
            while os.path.exists(sys.argv[3]):
                time.sleep(0.05)
        body = ANSWERS.get((method, path))
        if body is None:
            return self.send(404, NOT_FOUND)
        self.send(200, body)

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")


serve(Handler, sys.argv[1])
