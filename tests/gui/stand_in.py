"""What the window tests' stand-in services share: a request handler that answers JSON, and a
server on 127.0.0.1 that writes its port to a file before it serves."""
import json
import os
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NOT_FOUND = {"error": {"code": "NOT_FOUND", "message": "Not found"}}


class JsonHandler(BaseHTTPRequestHandler):
    def send(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def serve(handler, port_file):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    # Whole when it appears: the tests read the port as soon as the file has content.
    with open(port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()
