"""A callback server for the tests, on Python's http.server: it records every
body it is sent and answers each by the "verdict" of the request's query
(allow, refuse, slow, fail; allow when absent; for an edge's players their
sign), or by the players the test refuses meanwhile (their query's "who") and
the replays it refuses."""

import http.server
import json
import ssl
import threading
import time

import harness


class HookServer:
    def __init__(self, slow_seconds=5.0, delay=0.0, certfile=None, keyfile=None):
        self.slow_seconds = slow_seconds
        self.delay = delay  # every answer waits this long first
        self.lock = threading.Lock()
        self.bodies = []  # (path, body as parsed, content type)
        self.arrivals = []  # (monotonic time, body)
        self.refused_players = set()  # "who" values of the query whose plays are refused from now on
        self.refused_replays = set()  # streams whose replays are refused
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(n))
                with owner.lock:
                    owner.bodies.append((self.path, body, self.headers.get("Content-Type")))
                    owner.arrivals.append((time.monotonic(), body))
                    query = body.get("query", {})
                    refused = (body.get("action") == "play" and query.get("who") in owner.refused_players) or (
                        body.get("protocol") == "replay" and body.get("stream") in owner.refused_replays
                    )
                # An edge forwards only its players' signs: there the sign is the verdict.
                verdict = query.get("verdict", query.get("sign", "allow"))
                if owner.delay:
                    time.sleep(owner.delay)
                if verdict == "slow":
                    time.sleep(owner.slow_seconds)
                status = 403 if refused or verdict == "refuse" else 500 if verdict == "fail" else 200
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            request_queue_size = 1024
            daemon_threads = True

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.scheme = "http"
        if certfile:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(certfile, keyfile)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path, host="127.0.0.1"):
        return f"{self.scheme}://{host}:{self.port}{path}"

    def received(self, path=None, action=None):
        with self.lock:
            return [
                b
                for p, b, _ in self.bodies
                if (path is None or p == path) and (action is None or b.get("action") == action)
            ]

    def content_types(self):
        with self.lock:
            return {t for _, _, t in self.bodies}

    def wait_for(self, path, action, count=1, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.received(path, action)
            if len(got) >= count:
                return got
            time.sleep(0.05)
        return self.received(path, action)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def closed_port():
    """A loopback port nobody listens on."""
    return harness.free_port()
