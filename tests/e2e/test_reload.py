"""Reloading the configuration (SIGHUP, POST /api/reload): a publisher and 100
players over RTMP, HTTP-FLV and WebSocket go on through every reload; a new
token is required at once, a new write interval applies to new players, a file
with faults changes nothing, and a moved HDL listener closes its old port while
the old port's players play on."""

import asyncio
import json
import signal
import socket
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request

import harness

OLD_TOKEN = "old-token-for-the-reload-test"
NEW_TOKEN = "new-token-for-the-reload-test"
STREAM = "live/reload"


class FlvReader:
    """An HTTP-FLV player on a raw socket: counts bytes, notes when each read
    returned and whether the connection ended."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall(f"GET /{STREAM}.flv HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.bytes = 0
        self.reads = []
        self.ended = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                break
            if not chunk:
                break
            self.bytes += len(chunk)
            self.reads.append(time.monotonic())
        self.ended = True

    def pauses(self, since, until, longer_than=0.5):
        """The pauses between reads in [since, until] longer than longer_than seconds."""
        times = [t for t in self.reads if since <= t <= until]
        return sum(1 for a, b in zip(times, times[1:]) if b - a > longer_than)

    def reads_between(self, since, until):
        return sum(1 for t in self.reads if since <= t <= until)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


class WsPlayers:
    """count WebSocket-FLV players in one event loop of their own."""

    def __init__(self, port, count):
        self.port, self.count = port, count
        self.bytes = [0] * count
        self.closed = []
        self.errors = []
        self.ready = threading.Event()
        self.stop = None
        self.thread = threading.Thread(target=lambda: asyncio.run(self.main()), daemon=True)
        self.thread.start()

    async def one(self, i):
        import websockets

        async with websockets.connect(
            f"ws://127.0.0.1:{self.port}/{STREAM}.flv", max_size=None, ping_interval=None
        ) as ws:
            try:
                while True:
                    recv = asyncio.ensure_future(ws.recv())
                    done, _ = await asyncio.wait([recv, self.stop], return_when=asyncio.FIRST_COMPLETED)
                    if recv not in done:
                        recv.cancel()
                        return
                    self.bytes[i] += len(recv.result())
            except websockets.ConnectionClosed:
                self.closed.append(i)

    async def main(self):
        self.loop = asyncio.get_running_loop()
        self.stop = self.loop.create_future()
        tasks = [asyncio.create_task(self.one(i)) for i in range(self.count)]
        self.ready.set()
        results = await asyncio.gather(*tasks, return_exceptions=True)
        self.errors = [r for r in results if isinstance(r, BaseException)]

    def close(self):
        if self.stop is not None and self.thread.is_alive():
            self.loop.call_soon_threadsafe(lambda: self.stop.done() or self.stop.set_result(True))
        self.thread.join(10)


def rtmp_player(port):
    return subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", f"rtmp://127.0.0.1:{port}/{STREAM}"]
        + ["-c", "copy", "-f", "null", "-"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )


def api(port, path, token=None, method="GET"):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method)
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


class ReloadTest(unittest.TestCase):
    def sections(self, token, hdl_port, interval=0, peers=()):
        return {
            "RTMP": {"ListenAddr": f"127.0.0.1:{self.rtmp}"},
            "HDL": {"ListenAddr": f"127.0.0.1:{hdl_port}", "WriteInterval": interval},
            "Vistrel": {"ListenAddr": f"127.0.0.1:{self.ws}"},
            "GateWay": {"ListenAddr": f"127.0.0.1:{self.gw}", "Token": token},
            "Cluster": {"ListenAddr": f"127.0.0.1:{self.bare}", "Peers": list(peers)},
        }

    def reload_by_signal(self, srv, expect):
        before = srv.stdout().count(expect)
        srv.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 10
        while srv.stdout().count(expect) == before and time.time() < deadline:
            time.sleep(0.05)
        self.assertGreater(srv.stdout().count(expect), before, srv.stdout()[-3000:])

    def test_sighup_keeps_every_player_and_applies_the_new_settings(self):
        self.rtmp, self.hdl, self.ws, self.gw, self.bare = (harness.free_port() for _ in range(5))
        srv = harness.Server({}, ports=())
        srv.write_config(self.sections(OLD_TOKEN, self.hdl))
        srv.ports = [self.rtmp, self.hdl, self.ws, self.gw]
        srv.start()
        pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{self.rtmp}/{STREAM}")
        flv, rtmp, ws = [], [], None
        try:
            self.assertTrue(srv.wait_log("publish set :RTMP"), srv.stdout())
            time.sleep(1)
            flv = [FlvReader(self.hdl) for _ in range(50)]
            ws = WsPlayers(self.ws, 30)
            ws.ready.wait(10)
            rtmp = [rtmp_player(self.rtmp) for _ in range(20)]
            deadline = time.time() + 30
            while srv.stdout().count(f"to room {STREAM}") < 100 and time.time() < deadline:
                time.sleep(0.1)
            self.assertEqual(srv.stdout().count(f"to room {STREAM}"), 100, srv.stdout()[-2000:])
            self.assertEqual(api(self.gw, "/api/config", OLD_TOKEN)[0], 200)

            def nobody_left():
                self.assertIsNone(pub.poll(), pub.stderr.read().decode(errors="replace") if pub.poll() else "")
                self.assertEqual([i for i, p in enumerate(flv) if p.ended], [])
                self.assertEqual((ws.closed, ws.errors), ([], []))
                self.assertTrue(ws.thread.is_alive())
                self.assertEqual([p.poll() for p in rtmp], [None] * len(rtmp))
                self.assertNotIn("publish done", srv.stdout())

            # A new token, a new write interval for HTTP-FLV, a new peer.
            srv.write_config(self.sections(NEW_TOKEN, self.hdl, interval=1000, peers=["10.9.8.7"]))
            self.reload_by_signal(srv, "applied")
            out = srv.stdout()
            self.assertIn("GateWay.Token", out)
            self.assertIn("HDL.WriteInterval", out)
            self.assertIn("Cluster.Peers", out)
            self.assertNotIn(NEW_TOKEN, out)
            self.assertNotIn(OLD_TOKEN, out)
            nobody_left()
            self.assertEqual(api(self.gw, "/api/config", OLD_TOKEN)[0], 401)
            self.assertEqual(api(self.gw, "/api/config")[0], 401)
            status, body = api(self.gw, "/api/config", NEW_TOKEN)
            self.assertEqual(status, 200)
            self.assertNotIn(NEW_TOKEN, body)  # the view masks it

            # A player that joins now gets its writes once a second; one that
            # played before keeps writing as packets come.
            late = FlvReader(self.hdl)
            time.sleep(2)
            since = time.monotonic()
            time.sleep(5)
            until = time.monotonic()
            # Writes a second apart make a pause before nearly each; packets
            # as they come (25 frames a second) make none.
            self.assertGreaterEqual(late.pauses(since, until), 3, late.reads[-20:])
            self.assertGreaterEqual(late.reads_between(since, until), 3)
            self.assertEqual(flv[0].pauses(since, until), 0)
            self.assertGreaterEqual(flv[0].reads_between(since, until), 50)
            late.close()
            nobody_left()

            # A file with a fault changes nothing at all.
            bad = self.sections("a-third-token", self.hdl, interval=999999)
            srv.write_config(bad)
            self.reload_by_signal(srv, "the server goes on as it was")
            self.assertIn("setting WriteInterval 999999", srv.stdout())
            self.assertEqual(api(self.gw, "/api/config", NEW_TOKEN)[0], 200)
            self.assertEqual(api(self.gw, "/api/config", "a-third-token")[0], 401)
            nobody_left()

            # The HDL listener moves (the origin's too): the new port serves,
            # the old one no longer accepts, and the old port's players play on.
            moved, old_bare = harness.free_port(), self.bare
            self.bare = harness.free_port()
            srv.write_config(self.sections(NEW_TOKEN, moved, interval=1000, peers=["10.9.8.7"]))
            self.reload_by_signal(srv, f"HDL listens on 127.0.0.1:{moved}")
            self.assertIn(f"Cluster listens on 127.0.0.1:{self.bare}", srv.stdout())
            self.assertTrue(harness.wait_port(moved, timeout=5))
            self.assertTrue(harness.wait_port(self.bare, timeout=5))
            deadline = time.time() + 5
            while not (refused(self.hdl) and refused(old_bare)) and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(refused(self.hdl), "the old HDL port still accepts")
            self.assertTrue(refused(old_bare), "the old bare port still accepts")
            newcomer = FlvReader(moved)
            before = [p.bytes for p in flv]
            ws_before = list(ws.bytes)
            time.sleep(3)
            self.assertEqual([i for i, p in enumerate(flv) if p.bytes <= before[i]], [])
            self.assertEqual([i for i, b in enumerate(ws.bytes) if b <= ws_before[i]], [])
            self.assertGreater(newcomer.bytes, 13)
            self.assertFalse(newcomer.ended)
            newcomer.close()
            nobody_left()
        finally:
            harness.stop_process(pub)
            for p in rtmp:
                harness.stop_process(p)
            for p in flv:
                p.close()
            if ws:
                ws.close()
            srv.stop()

    def test_api_reload_needs_the_token_and_post_and_answers_the_faults(self):
        self.rtmp, self.hdl, self.ws, self.gw, self.bare = (harness.free_port() for _ in range(5))
        srv = harness.Server({}, ports=())
        srv.write_config(self.sections(OLD_TOKEN, self.hdl))
        srv.ports = [self.rtmp, self.hdl, self.gw]
        with srv:
            srv.write_config(self.sections(NEW_TOKEN, self.hdl))
            self.assertEqual(api(self.gw, "/api/reload", method="POST")[0], 401)
            self.assertEqual(api(self.gw, "/api/reload", OLD_TOKEN, method="GET")[0], 405)
            self.assertEqual(api(self.gw, "/api/config", NEW_TOKEN)[0], 401, "nothing reloaded yet")
            status, body = api(self.gw, "/api/reload", OLD_TOKEN, method="POST")
            self.assertEqual((status, json.loads(body)), (200, {"reloaded": True}))
            self.assertEqual(api(self.gw, "/api/config", OLD_TOKEN)[0], 401)
            # Two faults, each named; the token in force stays.
            sections = self.sections("yet-another-token", self.hdl, interval=-1)
            sections["RTMP"]["ListenAddr"] = "127.0.0.1:70000"
            srv.write_config(sections)
            status, body = api(self.gw, "/api/reload", NEW_TOKEN, method="POST")
            self.assertEqual(status, 422)
            answer = json.loads(body)
            self.assertFalse(answer["reloaded"])
            self.assertEqual(len(answer["faults"]), 2, answer)
            self.assertTrue(any("Plugins.RTMP: setting ListenAddr" in f for f in answer["faults"]), answer)
            self.assertTrue(any("Plugins.HDL: setting WriteInterval -1" in f for f in answer["faults"]), answer)
            self.assertEqual(api(self.gw, "/api/config", NEW_TOKEN)[0], 200)
            # A section removed stops its plugin's listener; added again, it listens again.
            self.assertTrue(harness.wait_port(self.ws))
            sections = self.sections(NEW_TOKEN, self.hdl)
            del sections["Vistrel"]
            srv.write_config(sections)
            self.assertEqual(api(self.gw, "/api/reload", NEW_TOKEN, method="POST")[0], 200)
            deadline = time.time() + 5
            while not refused(self.ws) and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(refused(self.ws))
            self.assertIn("reload: plugin Vistrel stopped", srv.stdout())
            # A section whose certificate cannot be loaded is refused, and the server goes on.
            sections = self.sections(NEW_TOKEN, self.hdl)
            sections["Vistrel"].update({"CertFile": "/nonexistent/cert.pem", "KeyFile": "/nonexistent/key.pem"})
            srv.write_config(sections)
            status, body = api(self.gw, "/api/reload", NEW_TOKEN, method="POST")
            self.assertEqual(status, 422, body)
            self.assertEqual(
                json.loads(body)["faults"],
                ['Plugins.Vistrel: setting CertFile "/nonexistent/cert.pem": No such file or directory'],
            )
            self.assertIsNone(srv.proc.poll())
            self.assertTrue(refused(self.ws))
            srv.write_config(self.sections(NEW_TOKEN, self.hdl))
            self.assertEqual(api(self.gw, "/api/reload", NEW_TOKEN, method="POST")[0], 200)
            self.assertTrue(harness.wait_port(self.ws, timeout=5))
            self.assertIn("reload: plugin Vistrel started", srv.stdout())
            self.assertIsNone(srv.proc.poll())


if __name__ == "__main__":
    unittest.main()
