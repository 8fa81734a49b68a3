"""The management HTTP server against real clients: curl on the event feeds,
ffmpeg publishing and playing, plain HTTP for the rest."""

import http.client
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DIST = os.path.join(REPO, "dashboard", "dist")
LOG_LINE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def get(port, path, raw_target=False, headers=(), method="GET", body=None):
    """One request; a Host among headers replaces the one http.client would send."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        own_host = any(k.lower() == "host" for k, _ in headers)
        conn.putrequest(method, path, skip_accept_encoding=True, skip_host=own_host)
        for k, v in headers:
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


# What a browser adds to a request that a page of another site makes.
CROSS_SITE = [("Origin", "http://elsewhere.example"), ("Sec-Fetch-Site", "cross-site")]


class GatewayServer(harness.Server):
    def __init__(self, extra_toml="", rtmp=False, hdl=False):
        self.http_port = harness.free_port()
        self.rtmp_port = harness.free_port() if rtmp else None
        self.hdl_port = harness.free_port() if hdl else None
        sections = {"GateWay": {"ListenAddr": f"127.0.0.1:{self.http_port}"}}
        ports = [self.http_port]
        if rtmp:
            sections["RTMP"] = {"ListenAddr": f"127.0.0.1:{self.rtmp_port}"}
        if hdl:
            sections["HDL"] = {"ListenAddr": f"127.0.0.1:{self.hdl_port}"}
            ports.append(self.hdl_port)
        super().__init__(sections, ports=ports, extra_toml=extra_toml)


class SummaryFeedTest(unittest.TestCase):
    def test_event_at_once_then_every_second(self):
        with GatewayServer() as srv:
            feed = harness.Feed(f"http://127.0.0.1:{srv.http_port}/api/summary")
            try:
                t, first = feed.next(3)
                self.assertLess(t - feed.started, 0.9, "the first event must not wait for a collection")
                s = json.loads(first)
                # A fresh server has collected nothing yet.
                self.assertEqual(s["Address"], "")
                self.assertIsNone(s["Rooms"])
                self.assertIsNone(s["NetWork"])
                self.assertIsNone(s["Children"])
                self.assertEqual(s["Memory"]["Total"], 0)
                self.assertTrue(srv.wait_log("start report summary", 3))
                times = [t]
                docs = []
                for _ in range(4):
                    t, data = feed.next(3)
                    times.append(t)
                    docs.append(json.loads(data))
                gaps = [b - a for a, b in zip(times, times[1:])]
                for g in gaps:
                    self.assertGreater(g, 0.5, gaps)
                    self.assertLess(g, 1.9, gaps)
                # Later events carry collections: the machine and an empty room list.
                last = docs[-1]
                self.assertGreater(last["Memory"]["Total"], 0)
                self.assertEqual(last["Rooms"], [])
                self.assertIsInstance(last["NetWork"], list)
            finally:
                feed.close()
            self.assertTrue(srv.wait_log("stop report summary", 4), srv.stdout())
            self.assertEqual(srv.stdout().count("start report summary"), 1)

    def test_event_stream_head_and_framing(self):
        with GatewayServer() as srv:
            s = socket.create_connection(("127.0.0.1", srv.http_port), timeout=5)
            try:
                s.sendall(b"GET /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                got = b""
                while b"\n\n" not in got.split(b"\r\n\r\n", 1)[-1] or b"\r\n\r\n" not in got:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, got)
                    got += chunk
            finally:
                s.close()
            head, body = got.split(b"\r\n\r\n", 1)
            lines = head.decode().split("\r\n")
            self.assertEqual(lines[0], "HTTP/1.1 200 OK")
            headers = {k.lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
            self.assertEqual(headers["content-type"], "text/event-stream")
            self.assertEqual(headers["cache-control"], "no-cache")
            self.assertEqual(headers["connection"], "keep-alive")
            self.assertEqual(headers["x-accel-buffering"], "no")
            self.assertEqual(headers["access-control-allow-origin"], "*")
            self.assertEqual(headers["transfer-encoding"], "chunked")
            # One chunk: "data: " + the JSON on one line + two line feeds.
            size, rest = body.split(b"\r\n", 1)
            event = rest[: int(size, 16)]
            self.assertTrue(event.startswith(b'data: {"Address":""'), event)
            self.assertTrue(event.endswith(b"}\n\n"), event)
            json.loads(event[6:-2])

    def test_trailing_slash_is_no_feed(self):
        with GatewayServer() as srv:
            status, headers, body = get(srv.http_port, "/api/summary/")
            self.assertEqual(status, 302)
            self.assertEqual(headers["location"], "/")
            self.assertEqual(body, b"")


def drain(feed, quiet=0.5):
    """The events that come until none has come for quiet seconds."""
    got = []
    while True:
        try:
            got.append(feed.next(quiet)[1])
        except queue.Empty:
            return got


class LogFeedTest(unittest.TestCase):
    def test_recent_lines_first_then_live_ones(self):
        with GatewayServer() as srv:
            url = f"http://127.0.0.1:{srv.http_port}/api/logs"
            quiet = socket.create_connection(("127.0.0.1", srv.http_port), timeout=5)
            feed = harness.Feed(url)
            try:
                # The server's recent lines come at once, the head with them.
                quiet.sendall(b"GET /api/logs HTTP/1.1\r\nHost: localhost\r\n\r\n")
                head = quiet.recv(65536)
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                t, first = feed.next(5)
                self.assertLess(t - feed.started, 1.0, "the recent lines must not wait for a new one")
                recent = [first] + drain(feed)
                self.assertTrue(any(f"server gateway start at 127.0.0.1:{srv.http_port}" in l for l in recent), recent)
                # Opening the summary feed writes "start report summary", once.
                summary = harness.Feed(f"http://127.0.0.1:{srv.http_port}/api/summary")
                try:
                    _, line = feed.next(5)
                    self.assertRegex(line, "^" + LOG_LINE + "start report summary$")
                finally:
                    summary.close()
                _, line = feed.next(5)
                self.assertRegex(line, "^" + LOG_LINE + "stop report summary$")
                # Each event is one line: "data: ", the line and its line break, two more line feeds.
                self.assertRegex(bytes(feed.raw).decode(), "^(data: " + LOG_LINE + "[^\n]*\n\n\n)+$")
                # A client that comes later has both among the recent lines, in order and once each.
                later = harness.Feed(url)
                try:
                    seen = drain(later)
                    reports = [re.sub("^" + LOG_LINE, "", l) for l in seen if l.endswith(" report summary")]
                    self.assertEqual(reports, ["start report summary", "stop report summary"], seen)
                    self.assertEqual(seen[: len(recent)], recent)
                finally:
                    later.close()
                # The console still receives every line.
                self.assertIn("start report summary", srv.stdout())
            finally:
                quiet.close()
                feed.close()

    def test_later_client_survives_earlier_one_leaving(self):
        with GatewayServer() as srv:
            url = f"http://127.0.0.1:{srv.http_port}"
            first = harness.Feed(url + "/api/logs")
            drain(first)
            second = harness.Feed(url + "/api/logs")
            drain(second)
            try:
                summary = harness.Feed(url + "/api/summary")  # "start report summary"
                for f in (first, second):
                    self.assertRegex(f.next(5)[1], "start report summary$")
                first.close()
                time.sleep(0.3)
                summary.close()  # "stop report summary": the first client's write fails here
                self.assertRegex(second.next(5)[1], "stop report summary$")
                summary = harness.Feed(url + "/api/summary")
                self.assertRegex(second.next(5)[1], "start report summary$")
                summary.close()
                self.assertRegex(second.next(5)[1], "stop report summary$")
            finally:
                first.close()
                second.close()


class StopTest(unittest.TestCase):
    def test_answers_without_a_live_stream(self):
        with GatewayServer() as srv:
            for path, want in [
                ("/api/stop", b"no query stream"),
                ("/api/stop?stream=", b"no query stream"),
                ("/api/stop?other=live/test", b"no query stream"),
                ("/api/stop?stream=live/none", b"no such stream"),
            ]:
                status, headers, body = get(srv.http_port, path)
                self.assertEqual((status, body), (200, want), path)
                # What a stop answers is no other site's page's to read.
                self.assertNotIn("access-control-allow-origin", headers, path)

    def test_stop_closes_publisher_and_players(self):
        with GatewayServer(rtmp=True, hdl=True) as srv:
            if not srv.has_plugin("RTMP"):
                self.skipTest("this build has no RTMP server")
            harness.wait_port(srv.rtmp_port)
            url = f"rtmp://127.0.0.1:{srv.rtmp_port}/live/test"
            publisher = harness.ffmpeg_publish(url)
            players = []
            feed = harness.Feed(f"http://127.0.0.1:{srv.http_port}/api/summary")
            try:
                room = self.wait_room(feed, lambda r: r["Type"] == "RTMP" and r["VideoInfo"]["SPSInfo"]["Width"])
                bytes_before = (room["VideoInfo"]["ByteCount"], room["AudioInfo"]["ByteCount"])
                players.append(
                    subprocess.Popen(
                        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", url, "-f", "null", "-"],
                        stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL,
                    )
                )
                players.append(
                    subprocess.Popen(
                        ["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{srv.hdl_port}/live/test.flv"]
                    )
                )
                room = self.wait_room(feed, lambda r: len(r["SubscriberInfo"] or []) == 2)
                self.assertEqual(room["Type"], "RTMP")
                sps = room["VideoInfo"]["SPSInfo"]
                self.assertEqual((sps["Width"], sps["Height"]), (1280, 720))
                self.assertEqual(room["VideoInfo"]["CodecID"], 7)
                self.assertEqual(room["AudioInfo"]["SoundRate"], 44100)
                self.assertEqual(room["AudioInfo"]["SoundFormat"], 10)
                self.assertEqual(room["AudioInfo"]["SoundType"], 2)  # channel configuration: stereo
                self.assertEqual(sorted(s["Type"] for s in room["SubscriberInfo"]), ["FLV", "RTMP"])
                # Both tracks' byte counts, headers included, only grow while the stream lives.
                self.assertGreater(bytes_before[0], 0)
                self.assertGreater(bytes_before[1], 0)
                room = self.wait_room(
                    feed,
                    lambda r: r["VideoInfo"]["ByteCount"] > bytes_before[0]
                    and r["AudioInfo"]["ByteCount"] > bytes_before[1],
                )
                status, _, body = get(srv.http_port, "/api/stop?stream=live/test")
                self.assertEqual((status, body), (200, b"success"))
                # The publisher's connection is closed and every player ends.
                publisher.wait(10)
                for p in players:
                    p.wait(10)
                self.wait_room(feed, None)
            finally:
                feed.close()
                for p in players + [publisher]:
                    harness.stop_process(p)

    def wait_room(self, feed, pred, timeout=20):
        """The room live/test once pred holds for it; with pred None, waits until the room is gone."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            _, data = feed.next(5)
            rooms = {r["StreamPath"]: r for r in json.loads(data)["Rooms"] or []}
            last = rooms.get("live/test")
            if pred is None and json.loads(data)["Rooms"] is not None and last is None:
                return None
            if pred is not None and last is not None and pred(last):
                return last
        self.fail(f"room live/test not as expected; last seen: {last}")


class PlayerRoutesTest(unittest.TestCase):
    """The routes the dashboard acts on players with: a sign for its own
    players, and closing one player."""

    KEY = "dashboard-key-16"

    def test_sign_is_one_a_player_gets_in_with(self):
        extra = f'[Plugins.Auth]\nKey = "{self.KEY}"\n'
        with GatewayServer(rtmp=True, hdl=True, extra_toml=extra) as srv:
            publisher = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{srv.rtmp_port}/live/test")
            try:
                self.assertTrue(srv.wait_log("publish set :RTMP", 20), srv.stdout())
                status, headers, sign = get(srv.http_port, "/api/sign")
                self.assertEqual(status, 200)
                self.assertEqual(headers["cache-control"], "no-store")
                # The key and a time to the second, padded to three blocks, in hex.
                self.assertRegex(sign.decode(), "^[0-9a-f]{96}$")
                status, _, _ = get(srv.hdl_port, "/live/test.flv")
                self.assertEqual(status, 403)
                conn = http.client.HTTPConnection("127.0.0.1", srv.hdl_port, timeout=10)
                try:
                    conn.request("GET", "/live/test.flv?sign=" + sign.decode())
                    r = conn.getresponse()
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.read(3), b"FLV")
                finally:
                    conn.close()
                self.assertNotIn(sign.decode(), srv.stdout() + srv.stderr())
            finally:
                harness.stop_process(publisher)

    def test_no_sign_without_the_sign_check(self):
        with GatewayServer() as srv:
            status, _, body = get(srv.http_port, "/api/sign")
            self.assertEqual((status, body), (200, b""))

    def test_kick_closes_that_player_only(self):
        with GatewayServer(rtmp=True, hdl=True) as srv:
            url = f"http://127.0.0.1:{srv.hdl_port}/live/test.flv"
            publisher = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{srv.rtmp_port}/live/test")
            players = []
            feed = harness.Feed(f"http://127.0.0.1:{srv.http_port}/api/summary")
            try:
                self.assertTrue(srv.wait_log("publish set :RTMP", 20), srv.stdout())
                players += [subprocess.Popen(["curl", "-s", "-o", "/dev/null", url]) for _ in range(2)]
                room = StopTest.wait_room(self, feed, lambda r: len(r["SubscriberInfo"] or []) == 2)
                ids = [s["ID"] for s in room["SubscriberInfo"]]
                for query, want in [
                    ("", b"no query stream"),
                    ("?id=" + ids[0], b"no query stream"),
                    ("?stream=live/test", b"no query id"),
                    ("?stream=live/none&id=" + ids[0], b"no such stream"),
                    ("?stream=live/test&id=nobody", b"no such player"),
                ]:
                    status, _, body = get(srv.http_port, "/api/kick" + query)
                    self.assertEqual((status, body), (200, want), query)
                status, _, body = get(srv.http_port, "/api/kick?stream=live/test&id=" + urllib.parse.quote(ids[0]))
                self.assertEqual((status, body), (200, b"success"))
                self.assertTrue(srv.wait_log(f"player {ids[0]} of live/test closed from the management API", 5))
                # One curl ends (its response is cut), the other plays on, and so does the publisher.
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and all(p.poll() is None for p in players):
                    time.sleep(0.1)
                self.assertEqual(sorted(p.poll() is None for p in players), [False, True])
                room = StopTest.wait_room(self, feed, lambda r: len(r["SubscriberInfo"] or []) == 1)
                self.assertNotEqual(room["SubscriberInfo"][0]["ID"], ids[0])
                self.assertIsNone(publisher.poll())
            finally:
                feed.close()
                for p in players + [publisher]:
                    harness.stop_process(p)


class TokenTest(unittest.TestCase):
    """With a Token set, a request that does not carry it (what a cross-origin
    page's <img> or form sends) changes nothing; one that carries it works."""

    TOKEN = "t0ken-of-this-test"

    def test_api_needs_the_token(self):
        extra = f'Token = "{self.TOKEN}"\n'
        gw, rtmp = harness.free_port(), harness.free_port()
        sections = {"RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"}}
        toml = f'[Plugins.GateWay]\nListenAddr = "127.0.0.1:{gw}"\n' + extra
        with harness.Server(sections, ports=[rtmp], extra_toml=toml) as srv:
            harness.wait_port(gw)
            bearer = [("Authorization", f"Bearer {self.TOKEN}")]
            publisher = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{rtmp}/live/test")
            feed = None
            try:
                self.assertTrue(srv.wait_log("publish set :RTMP"), srv.stdout())
                for path in [
                    "/api/stop?stream=live/test",
                    "/api/config",
                    "/api/summary",
                    "/api/logs",
                    "/api/stop?stream=live/test&token=" + self.TOKEN,
                    "/api/./stop?stream=live/test",
                ]:
                    status, headers, body = get(gw, path, headers=[("Origin", "http://elsewhere.example")])
                    self.assertIn(status, (401, 301), path)
                    if status == 401:
                        self.assertEqual(headers.get("www-authenticate"), "Bearer", path)
                status, _, _ = get(gw, "/api/stop?stream=live/test", headers=[("Authorization", "Bearer wrong")])
                self.assertEqual(status, 401)
                self.assertIsNone(publisher.poll(), "a stream was stopped without the token")
                # The dashboard's files need no token; the feeds take it as a query parameter.
                status, _, _ = get(gw, "/")
                self.assertIn(status, (200, 302))
                feed = harness.Feed(f"http://127.0.0.1:{gw}/api/summary?token={self.TOKEN}")
                _, data = feed.next(10)
                status, _, body = get(gw, "/api/config", headers=bearer)
                self.assertEqual(status, 200)
                self.assertNotIn(self.TOKEN.encode(), body)
                self.assertIn(b'Token = "' + b"*" * len(self.TOKEN) + b'"', body)
                status, _, body = get(gw, "/api/stop?stream=live/test", headers=bearer)
                self.assertEqual((status, body), (200, b"success"))
                publisher.wait(10)
                self.assertNotIn(self.TOKEN, srv.stdout() + srv.stderr())
            finally:
                if feed:
                    feed.close()
                harness.stop_process(publisher)


class CrossSiteTest(unittest.TestCase):
    """A page of another site that the operator merely visits cannot act on the
    server: routes that change something refuse what a browser marks as sent
    for another site, and answer without Access-Control-Allow-Origin."""

    TOKEN = "t0ken-of-the-cross-site-test"

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvec-gw-e2e-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def start(self, token=None):
        rec = os.path.join(self.work, "rec")
        gw, rtmp = harness.free_port(), harness.free_port()
        toml = f'[Plugins.GateWay]\nListenAddr = "127.0.0.1:{gw}"\n' + (f'Token = "{token}"\n' if token else "")
        srv = harness.Server(
            {"RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"}, "RecordFlv": {"Path": rec}}, ports=[gw, rtmp], extra_toml=toml
        )
        srv.http_port = gw
        srv.start()
        self.addCleanup(srv.stop)
        os.makedirs(os.path.join(rec, "live"), exist_ok=True)
        self.recording = os.path.join(rec, "live", "old.flv")
        with open(self.recording, "wb") as f:
            f.write(b"FLV kept")
        publisher = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{rtmp}/live/test")
        self.addCleanup(harness.stop_process, publisher)
        self.assertTrue(srv.wait_log("publish set :RTMP", 20), srv.stdout())
        return srv, publisher

    def acting_requests(self):
        return [
            ("GET", "/api/stop?stream=live/test"),
            ("POST", "/api/stop?stream=live/test"),
            ("GET", "/api/record/flv/delete?streamPath=live/old"),
            ("POST", "/api/record/flv/delete?streamPath=live/old"),
            ("GET", "/api/record/flv?streamPath=live/test"),
            ("GET", "/api/record/flv/stop?streamPath=live/test"),
            ("GET", "/api/record/flv/play?streamPath=live/old"),
            ("GET", "/api/kick?stream=live/test&id=anyone"),
            ("GET", "/api/sign"),
        ]

    def test_cross_site_requests_change_nothing(self):
        srv, publisher = self.start()
        marks = [
            ("cross-site", CROSS_SITE),
            ("same-site", [("Sec-Fetch-Site", "same-site")]),
            ("other origin", [("Origin", "http://elsewhere.example")]),
            ("null origin", [("Origin", "null")]),
        ]
        for mark, headers in marks:
            for method, path in self.acting_requests():
                with self.subTest(mark=mark, method=method, path=path):
                    status, got, body = get(
                        srv.http_port, path, headers=headers, method=method, body=b"" if method == "POST" else None
                    )
                    self.assertEqual((status, body), (403, b"cross-site request refused\n"))
                    self.assertNotIn("access-control-allow-origin", got)
        time.sleep(1)
        self.assertIsNone(publisher.poll(), "a cross-site request stopped the stream")
        with open(self.recording, "rb") as f:
            self.assertEqual(f.read(), b"FLV kept")
        self.assertFalse(os.path.exists(os.path.join(self.work, "rec", "live", "test.flv")))
        # The read-only feeds stay open to every page, as before.
        status, headers, _ = get(srv.http_port, "/api/record/flv/list", headers=CROSS_SITE)
        self.assertEqual(status, 200)
        feed_head = socket.create_connection(("127.0.0.1", srv.http_port), timeout=5)
        try:
            feed_head.sendall(
                b"GET /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Origin: http://elsewhere.example\r\nSec-Fetch-Site: cross-site\r\n\r\n"
            )
            head = feed_head.recv(65536)
        finally:
            feed_head.close()
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertIn(b"Access-Control-Allow-Origin: *\r\n", head)
        # The dashboard's own requests (same origin) and tools without browser headers act.
        own = [("Origin", f"http://127.0.0.1:{srv.http_port}"), ("Sec-Fetch-Site", "same-origin")]
        status, _, body = get(
            srv.http_port, "/api/record/flv/delete?streamPath=live/old", headers=own, method="POST", body=b""
        )
        self.assertEqual((status, body), (200, b"success"))
        status, _, body = get(srv.http_port, "/api/stop?stream=live/test")
        self.assertEqual((status, body), (200, b"success"))
        publisher.wait(10)

    def test_the_token_lets_a_cross_site_request_act(self):
        srv, publisher = self.start(token=self.TOKEN)
        bearer = [("Authorization", f"Bearer {self.TOKEN}")]
        # Without the token the token check answers first.
        status, _, _ = get(srv.http_port, "/api/stop?stream=live/test", headers=CROSS_SITE)
        self.assertEqual(status, 401)
        status, headers, body = get(
            srv.http_port,
            "/api/record/flv/delete?streamPath=live/old",
            headers=CROSS_SITE + bearer,
            method="POST",
            body=b"",
        )
        self.assertEqual((status, body), (200, b"success"))
        self.assertNotIn("access-control-allow-origin", headers)
        self.assertFalse(os.path.exists(self.recording))
        self.assertIsNone(publisher.poll())
        status, _, body = get(srv.http_port, "/api/stop?stream=live/test", headers=CROSS_SITE + bearer)
        self.assertEqual((status, body), (200, b"success"))
        publisher.wait(10)


class HostTest(unittest.TestCase):
    """A page that points its own name at this machine reaches the server under
    that name; the server answers only to its own names."""

    def test_answers_only_to_its_own_names(self):
        with GatewayServer(extra_toml='Hosts = ["media.example"]\n') as srv:
            port = srv.http_port
            for host, want in [
                (f"127.0.0.1:{port}", 200),
                (f"localhost:{port}", 200),
                (f"[::1]:{port}", 200),
                (f"media.example:{port}", 200),
                ("MEDIA.example", 200),
                (f"rebound.example:{port}", 421),
                (f"127.0.0.1.rebound.example:{port}", 421),
            ]:
                for path in ["/api/config", "/"]:
                    with self.subTest(host=host, path=path):
                        status, _, body = get(port, path, headers=[("Host", host)])
                        self.assertEqual(status, want, body)
                        if status == 421:
                            self.assertNotIn(b"Plugins", body)
            # Nor do the feeds answer under another name.
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            try:
                s.sendall(b"GET /api/summary HTTP/1.1\r\nHost: rebound.example\r\n\r\n")
                head = s.recv(65536)
            finally:
                s.close()
            self.assertTrue(head.startswith(b"HTTP/1.1 421 "), head)
            self.assertNotIn(b"data:", head)

    def test_the_token_passes_any_name(self):
        token = "t0ken-of-the-host-test"
        with GatewayServer(extra_toml=f'Token = "{token}"\n') as srv:
            status, _, _ = get(srv.http_port, "/api/config", headers=[("Host", "proxy.internal")])
            self.assertEqual(status, 421)
            status, _, body = get(
                srv.http_port, "/api/config", headers=[("Host", "proxy.internal"), ("Authorization", f"Bearer {token}")]
            )
            self.assertEqual(status, 200)
            self.assertIn(b"GateWay", body)


class ConfigTest(unittest.TestCase):
    def test_file_with_every_key_masked(self):
        extra = (
            "# the sign key below must never be shown\n"
            "[Plugins.Auth]\n"
            'key = "0123456789abcdef"   # AES-128\n'
            "Suffix = [\"Key\", 'flv']\n\n"
            "[Plugins.Cluster]\r\n"
            'Master = "127.0.0.1:9999"\r\n'
            "KEY = 'second-secret'\r\n"
        )
        with GatewayServer(extra_toml=extra) as srv:
            with open(srv.config, "rb") as f:
                raw = f.read()
            status, _, body = get(srv.http_port, "/api/config")
            self.assertEqual(status, 200)
            want = raw.replace(b"0123456789abcdef", b"*" * 16).replace(b"second-secret", b"*" * 13)
            self.assertNotEqual(want, raw)
            self.assertEqual(body, want)


class DashboardTest(unittest.TestCase):
    def test_files_and_redirects(self):
        with open(os.path.join(DIST, "index.html"), "rb") as f:
            index = f.read()
        with open(os.path.join(DIST, "docs", "index.html"), "rb") as f:
            docs = f.read()
        with GatewayServer() as srv:
            # The directory served is named once, while the program initialises.
            self.assertRegex(srv.stderr(), "(?m)^" + LOG_LINE + re.escape(DIST) + "$")
            for path, want_status, want_body, want_location in [
                ("/", 200, index, None),
                ("/index.html", 200, index, None),
                ("/docs", 200, docs, None),
                ("/docs/", 302, b"", "/"),
                ("/missing.js", 302, b"", "/"),
                ("/../CMakeLists.txt", 301, None, "/CMakeLists.txt"),
                ("/%2e%2e/CMakeLists.txt", 301, None, "/CMakeLists.txt"),
                ("/docs/%2e%2e/%2e%2e/CMakeLists.txt", 301, None, "/CMakeLists.txt"),
                ("/CMakeLists.txt", 302, b"", "/"),
            ]:
                status, headers, body = get(srv.http_port, path)
                self.assertEqual(status, want_status, path)
                if want_body is not None:
                    self.assertEqual(body, want_body, path)
                self.assertEqual(headers.get("location"), want_location, path)
                if status == 200:
                    self.assertEqual(headers["content-type"], "text/html; charset=utf-8", path)


class ListenTest(unittest.TestCase):
    def test_address_in_use_ends_the_process(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        try:
            srv = harness.Server({"GateWay": {"ListenAddr": f"127.0.0.1:{port}"}})
            srv.start()
            try:
                self.assertEqual(srv.proc.wait(10), 1)
                last = srv.stdout().strip().splitlines()[-1]
                self.assertRegex(last, "^" + LOG_LINE + ".*[Aa]ddress already in use")
            finally:
                srv.stop()
        finally:
            blocker.close()


if __name__ == "__main__":
    unittest.main()
