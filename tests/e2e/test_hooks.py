"""HTTP callbacks deciding who publishes and who plays, end to end: a hook
server on Python's http.server that allows, refuses, answers slowly, fails
with 500 or is not there, asked for RTMP publishers and for players of every
protocol; the bodies it gets; the done-callbacks with their byte counts."""

import asyncio
import json
import os
import subprocess
import tempfile
import time
import unittest

import websockets

import harness
import hookserver
import wire

TIMEOUT = 1.0  # the Hooks Timeout of these servers
MARGIN = 2.0  # what a decision may take beyond it on a busy machine
VERDICTS = {"allow": True, "refuse": False, "slow": False, "fail": False}
REASONS = {"refuse": "hook answered 403", "fail": "hook answered 500", "slow": "hook timed out"}


def rtmp_publish_status(port, name):
    """Publishes live/<name> with a raw client: (the onStatus code, the client, left open)."""
    c = wire.RtmpClient(port)
    c.connect()
    sid = c.create_stream()
    c.publish(name, sid)
    for _ in range(20):
        t, _, body = c.read_message()
        if t != 20:
            continue
        for v in wire.amf_decode_all(body):
            if isinstance(v, dict) and "code" in v:
                return v["code"], c, sid
    raise AssertionError("no onStatus")


def hooks_section(hook, **extra):
    s = {
        "OnPublish": hook.url("/publish"),
        "OnPlay": hook.url("/play"),
        "OnPublishDone": hook.url("/publish_done"),
        "OnPlayDone": hook.url("/play_done"),
        "Timeout": f"{int(TIMEOUT * 1000)}ms",
        "ServerID": "e2e-server",
    }
    s.update(extra)
    return s


def refusal_line(server, action, path):
    return [l for l in server.stdout().splitlines() if f"{action} {path} from 127.0.0.1:" in l and " refused: " in l]


class HookDecisionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hook = hookserver.HookServer(slow_seconds=TIMEOUT + 3)
        cls.rtmp, cls.hdl, cls.ws, cls.hls = (harness.free_port() for _ in range(4))
        cls.server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{cls.rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{cls.hdl}"},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{cls.ws}"},
                "HLS": {"ListenAddr": f"127.0.0.1:{cls.hls}"},
                "Hooks": hooks_section(cls.hook),
            },
            ports=(cls.rtmp, cls.hdl, cls.ws, cls.hls),
        )
        cls.server.start()
        cls.pub = cls.server.start_publisher(f"rtmp://127.0.0.1:{cls.rtmp}/live/main")

    @classmethod
    def tearDownClass(cls):
        harness.stop_and_close(cls.pub)
        cls.server.stop()
        cls.server.dir.cleanup()
        cls.hook.close()

    def timed(self, fn):
        started = time.time()
        out = fn()
        return out, time.time() - started

    def test_rtmp_publish_decided_by_the_hook(self):
        for verdict, allowed in VERDICTS.items():
            with self.subTest(verdict):
                name = f"p_{verdict}"
                (code, client, _), took = self.timed(
                    lambda: rtmp_publish_status(self.rtmp, f"{name}?verdict={verdict}")
                )
                client.close()
                self.assertEqual(code, "NetStream.Publish.Start" if allowed else "NetStream.Publish.BadName")
                self.assertLess(took, TIMEOUT + MARGIN)
                lines = refusal_line(self.server, "publish", f"live/{name}")
                if allowed:
                    self.assertEqual(lines, [])
                else:
                    self.assertEqual(len(lines), 1, self.server.stdout())
                    self.assertIn(REASONS[verdict], lines[0])
                if verdict == "slow":
                    self.assertGreaterEqual(took, TIMEOUT * 0.9)
        bodies = [b for b in self.hook.received("/publish") if b["stream"] == "live/p_allow"]
        self.assertEqual(len(bodies), 1)
        b = bodies[0]
        self.assertEqual(b["action"], "publish")
        self.assertEqual(b["query"], {"verdict": "allow"})
        self.assertEqual(b["protocol"], "rtmp")
        self.assertRegex(b["client"], r"^127\.0\.0\.1:\d+$")
        self.assertEqual(b["server"], "e2e-server")
        self.assertEqual(self.hook.content_types(), {"application/json"})

    def test_players_of_every_protocol_decided_by_the_hook(self):
        def rtmp(v):
            r = harness.rtmp_probe(self.rtmp, f"main?verdict={v}")
            if r.returncode == 0:
                return True
            self.assertIn(b"NetStream.Play.Failed", r.stderr)
            return False

        def http(v):
            status, body = harness.http_status(self.hdl, f"/live/main.flv?verdict={v}")
            self.assertEqual((status, body), (200, wire.FLV_HEADER) if status == 200 else (403, b""))
            return status == 200

        def ws(v):
            status = asyncio.run(harness.ws_status(f"ws://127.0.0.1:{self.ws}/live/main.flv?verdict={v}"))
            self.assertIn(status, (101, 403))
            return status == 101

        def hls(v):
            # An HLS viewer is its address, the path and its sign: a sign of its own for each verdict.
            status, body = harness.http_status(self.hls, f"/live/main/index.m3u8?verdict={v}&sign={v}")
            self.assertIn(status, (200, 403))
            if status == 200:
                self.assertTrue(body.startswith(b"#EXTM3U"), body)
            return status == 200

        for protocol, play in (("rtmp", rtmp), ("http-flv", http), ("ws-flv", ws), ("hls", hls)):
            for verdict, allowed in VERDICTS.items():
                with self.subTest(protocol=protocol, verdict=verdict):
                    got, took = self.timed(lambda: play(verdict))
                    self.assertEqual(got, allowed)
                    if not allowed:
                        self.assertLess(took, TIMEOUT + MARGIN + (1 if protocol == "rtmp" else 0))
            bodies = [b for b in self.hook.received("/play") if b["protocol"] == protocol]
            self.assertEqual(sorted(b["query"]["verdict"] for b in bodies), sorted(VERDICTS), protocol)
            for b in bodies:
                self.assertEqual((b["action"], b["stream"], b["server"]), ("play", "live/main", "e2e-server"))
                self.assertRegex(b["client"], r"^127\.0\.0\.1:\d+$")
        self.assertEqual(len(refusal_line(self.server, "play", "live/main")), 12)

    def test_waiting_player_is_asked_again_when_the_publisher_arrives(self):
        async def run():
            a = await harness.ws_connect(f"ws://127.0.0.1:{self.ws}/live/later.flv?who=a")
            b = await harness.ws_connect(f"ws://127.0.0.1:{self.ws}/live/later.flv?who=b")
            try:
                self.assertEqual(await asyncio.wait_for(a.recv(), 5), wire.FLV_HEADER)
                self.assertEqual(await asyncio.wait_for(b.recv(), 5), wire.FLV_HEADER)
                self.hook.refused_players.add("a")
                p = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{self.rtmp}/live/later", seconds=6)
                try:
                    tags = [await asyncio.wait_for(b.recv(), 15) for _ in range(10)]
                    self.assertTrue(all(t[0] in (8, 9, 18) for t in tags))  # 18: onMetaData
                    with self.assertRaises(websockets.exceptions.ConnectionClosed):
                        while True:
                            await asyncio.wait_for(a.recv(), 10)
                finally:
                    harness.stop_and_close(p)
            finally:
                await a.close()
                await b.close()

        asyncio.run(run())
        asked = [x["query"]["who"] for x in self.hook.received("/play") if x["stream"] == "live/later"]
        self.assertEqual(sorted(asked), ["a", "a", "b", "b"])  # at join and when the publisher came
        self.assertEqual(len(refusal_line(self.server, "play", "live/later")), 1)


def flv_tag_bodies(dechunker):
    """Reads an HTTP-FLV body to its end: the total of its tag bodies' bytes."""
    assert dechunker.read(13)[:3] == b"FLV"
    total = 0
    try:
        while True:
            head = dechunker.read(11)
            size = int.from_bytes(head[1:4], "big")
            dechunker.read(size + 4)
            total += size
    except EOFError:
        return total


LOAD = os.path.join(os.path.dirname(os.path.abspath(harness.BINARY)), "bench", "halvec-load")


class HlsViewerTest(unittest.TestCase):
    """An HLS viewer fetches several times a second: it is decided once, and told gone once."""

    def test_a_viewer_is_asked_once_and_its_end_told(self):
        hook = hookserver.HookServer()
        self.addCleanup(hook.close)
        rtmp, hls = harness.free_port(), harness.free_port()
        server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                "HLS": {"ListenAddr": f"127.0.0.1:{hls}"},
                "Hooks": hooks_section(hook),
            },
            ports=(rtmp, hls),
        )
        self.addCleanup(server.dir.cleanup)
        with server:
            pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{rtmp}/live/hv")
            self.addCleanup(harness.stop_and_close, pub)
            self.assertTrue(server.wait_log("publish set :RTMP", timeout=20), server.stdout())

            # A low-latency viewer following the playlist for 10 s: blocking
            # reloads and every part, many requests a second.
            load = subprocess.run(
                [LOAD, "hls", f"http://127.0.0.1:{hls}/live/hv", "--clients", "1", "--duration", "10"],
                capture_output=True,
                timeout=60,
            )
            self.assertEqual(load.returncode, 0, load.stderr)
            got = json.loads(load.stdout)
            self.assertEqual((got["playing"], got["failed"]), (1, 0), got)
            self.assertGreater(got["requests"], 40, got)
            asked = [b for b in hook.received("/play") if b["stream"] == "live/hv"]
            self.assertEqual(len(asked), 1, asked)
            self.assertEqual(asked[0]["protocol"], "hls")
            self.assertEqual(hook.received("/play_done"), [])  # still within its window

            done = hook.wait_for("/play_done", "play_done", timeout=20)
            self.assertEqual(len(done), 1, server.stdout())
            d = done[0]
            self.assertEqual((d["stream"], d["protocol"]), ("live/hv", "hls"))
            self.assertGreaterEqual(d["bytes"], got["bytes"])  # the partial segments, and the playlists besides
            self.assertLess(d["bytes"], got["bytes"] + 2 * 1024 * got["requests"])
            self.assertTrue(8000 <= d["duration_ms"] <= 12000, d)

            # A refused viewer is refused on every request, without a call for each.
            targets = ["index.m3u8", "media.m3u8", "media.m3u8?_HLS_msn=1&_HLS_part=0", "x-1.0.m4s", "x-init.mp4"]
            statuses = []
            for i in range(20):
                t = targets[i % len(targets)]
                sep = "&" if "?" in t else "?"
                statuses.append(harness.http_status(hls, f"/live/hv/{t}{sep}verdict=refuse&sign=r1")[0])
                time.sleep(0.1)
            self.assertEqual(set(statuses), {403})
            refused = [b for b in hook.received("/play") if b["query"].get("sign") == "r1"]
            self.assertEqual(len(refused), 1, refused)
            self.assertEqual(len(refusal_line(server, "play", "live/hv")), 1, server.stdout())
            time.sleep(1)
            self.assertEqual(len(hook.received("/play_done")), 1)  # a refused viewer never played


class DoneCallbackTest(unittest.TestCase):
    def test_publish_and_play_done_carry_their_bytes(self):
        hook = hookserver.HookServer()
        self.addCleanup(hook.close)
        rtmp, hdl = harness.free_port(), harness.free_port()
        server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"},
                "Hooks": hooks_section(hook),
            },
            ports=(rtmp, hdl),
        )
        self.addCleanup(server.dir.cleanup)
        with server:
            code, client, sid = rtmp_publish_status(rtmp, "bytes?x=1")
            self.assertEqual(code, "NetStream.Publish.Start")
            player = wire.open_player(hdl, "/live/bytes.flv?who=p")
            self.addCleanup(player.close)
            head, rest = wire.read_head(player)
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            sent = 0
            for i in range(60):
                video = b"\x27\x01\x00\x00\x00" + os.urandom(500 + i)
                audio = b"\xaf\x01" + os.urandom(100 + i)
                client.send(9, video, stream_id=sid, csid=6)
                client.send(8, audio, stream_id=sid, csid=4)
                sent += len(video) + len(audio)
            time.sleep(1)
            client.close()
            received = flv_tag_bodies(wire.Dechunker(player, rest))
            done = hook.wait_for("/publish_done", "publish_done")
            self.assertEqual(len(done), 1, server.stdout())
            self.assertEqual(done[0]["bytes"], sent)
            self.assertEqual(done[0]["stream"], "live/bytes")
            self.assertEqual(done[0]["query"], {"x": "1"})
            self.assertGreater(done[0]["duration_ms"], 900)
            played = hook.wait_for("/play_done", "play_done")
            self.assertEqual(len(played), 1, server.stdout())
            self.assertGreater(received, 0)
            self.assertEqual(played[0]["bytes"], received)
            self.assertEqual(played[0]["protocol"], "http-flv")

    def test_a_failed_done_callback_is_made_once_more(self):
        hook = hookserver.HookServer()
        self.addCleanup(hook.close)
        rtmp = harness.free_port()
        # The done URL answers by the query of the publish: fail, then fail again.
        server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                "Hooks": {"OnPublishDone": hook.url("/publish_done"), "Timeout": "1s"},
            },
            ports=(rtmp,),
        )
        self.addCleanup(server.dir.cleanup)
        with server:
            code, client, _ = rtmp_publish_status(rtmp, "retry?verdict=fail")
            self.assertEqual(code, "NetStream.Publish.Start")
            client.close()
            got = hook.wait_for("/publish_done", "publish_done", count=2, timeout=10)
            time.sleep(2)
            self.assertEqual(len(hook.received("/publish_done")), 2)
            self.assertTrue(server.wait_log("OnPublishDone to http://127.0.0.1:"), server.stdout())
            self.assertIn("failed again: hook answered 500", server.stdout())
            self.assertEqual(len(got), 2)


class RecordDoneTest(unittest.TestCase):
    def test_a_recording_that_ends_says_how_many_bytes_it_wrote(self):
        from test_record import api

        hook = hookserver.HookServer()
        self.addCleanup(hook.close)
        rtmp, gw = harness.free_port(), harness.free_port()
        server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                "GateWay": {"ListenAddr": f"127.0.0.1:{gw}"},
                "RecordFlv": {"Path": "rec"},
                "Hooks": {"OnRecordDone": hook.url("/record_done"), "ServerID": "e2e-server"},
            },
            ports=(rtmp, gw),
        )
        self.addCleanup(server.dir.cleanup)
        with server:
            pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{rtmp}/live/rec")
            self.addCleanup(harness.stop_and_close, pub)
            self.assertTrue(server.wait_log("publish set :RTMP", 20))
            self.assertEqual(api(gw, "/api/record/flv", streamPath="live/rec")[2], "success")
            time.sleep(2)
            self.assertEqual(api(gw, "/api/record/flv/stop", streamPath="live/rec")[2], "success")
            done = hook.wait_for("/record_done", "record_done")
            self.assertEqual(len(done), 1, server.stdout())
            d = done[0]
            path = os.path.join(server.dir.name, "rec", "live", "rec.flv")
            self.assertEqual((d["stream"], d["server"]), ("live/rec", "e2e-server"))
            self.assertTrue(d["file"].endswith("live/rec.flv"), d["file"])
            self.assertEqual(
                d["bytes"], os.path.getsize(path) - len(wire.FLV_HEADER)
            )  # every tag after the file header
            self.assertGreater(d["duration_ms"], 1500)


class UnreachableHookTest(unittest.TestCase):
    def run_server(self, fail_open):
        rtmp, hdl = harness.free_port(), harness.free_port()
        dead = f"http://127.0.0.1:{hookserver.closed_port()}/hook"
        hooks = {"OnPublish": dead, "OnPlay": dead, "Timeout": "1s"}
        if fail_open:
            hooks["FailOpen"] = True
        server = harness.Server(
            {"RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"}, "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"}, "Hooks": hooks},
            ports=(rtmp, hdl),
        )
        self.addCleanup(server.dir.cleanup)
        return server, rtmp, hdl

    def test_fail_closed_by_default_and_open_when_asked(self):
        for fail_open in (False, True):
            with self.subTest(fail_open=fail_open):
                server, rtmp, hdl = self.run_server(fail_open)
                with server:
                    started = time.time()
                    code, client, _ = rtmp_publish_status(rtmp, "dead")
                    self.assertLess(time.time() - started, TIMEOUT + MARGIN)
                    status = harness.http_status(hdl, "/live/dead.flv")[0]
                    client.close()
                    if fail_open:
                        self.assertEqual(code, "NetStream.Publish.Start")
                        self.assertEqual(status, 200)
                        self.assertIn("admitted without an answer from OnPublish", server.stdout())
                    else:
                        self.assertEqual(code, "NetStream.Publish.BadName")
                        self.assertEqual(status, 403)
                        lines = refusal_line(server, "publish", "live/dead")
                        self.assertEqual(len(lines), 1, server.stdout())
                        self.assertIn("refused: hook ", lines[0])


class ReplayAndEdgeTest(unittest.TestCase):
    def test_a_replay_a_player_starts_is_asked_as_a_publish(self):
        hook = hookserver.HookServer()
        self.addCleanup(hook.close)
        hook.refused_replays.add("live/closed")
        hdl = harness.free_port()
        server = harness.Server(
            {"HDL": {"ListenAddr": f"127.0.0.1:{hdl}"}, "RecordFlv": {"Path": "rec"}, "Hooks": hooks_section(hook)},
            ports=(hdl,),
        )
        self.addCleanup(server.dir.cleanup)
        os.makedirs(os.path.join(server.dir.name, "rec", "live"))
        for name in ("open", "closed"):
            subprocess.run(
                [
                    "ffmpeg",
                    "-v",
                    "error",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=320x240:rate=25",
                    "-t",
                    "3",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-g",
                    "25",
                    os.path.join(server.dir.name, "rec", "live", name + ".flv"),
                ],
                check=True,
            )
        with server:
            # The players stay: a room its last player has left is not replayed into.
            player = wire.open_player(hdl, "/live/open.flv?who=p1")
            self.addCleanup(player.close)
            self.assertTrue(wire.read_head(player)[0].startswith("HTTP/1.1 200"))
            replays = hook.wait_for("/publish", "publish")
            self.assertEqual([(b["stream"], b["protocol"]) for b in replays], [("live/open", "replay")])
            self.assertRegex(replays[0]["client"], r"^127\.0\.0\.1:\d+$")
            self.assertTrue(server.wait_log("publish set :FlvFile"))

            waiting = wire.open_player(hdl, "/live/closed.flv")
            self.addCleanup(waiting.close)
            self.assertTrue(wire.read_head(waiting)[0].startswith("HTTP/1.1 200"))  # admitted to wait
            self.assertTrue(server.wait_log("publish live/closed from 127.0.0.1:"), server.stdout())
            self.assertIn("over replay refused: hook answered 403", server.stdout())
            self.assertEqual(server.stdout().count("publish set :FlvFile"), 1)

    def test_the_origin_asks_for_an_edges_players(self):
        from test_cluster import edge_server, origin_server

        hook = hookserver.HookServer()
        self.addCleanup(hook.close)
        origin, op = origin_server({"Hooks": {"OnPlay": hook.url("/play"), "Timeout": "1s"}})
        self.addCleanup(origin.dir.cleanup)
        with origin:
            edge, ep = edge_server(op["bare"])
            self.addCleanup(edge.dir.cleanup)
            with edge:
                pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{op['rtmp']}/live/e")
                self.addCleanup(harness.stop_and_close, pub)
                self.assertTrue(origin.wait_log("publish set :RTMP", 15))
                base = f"http://127.0.0.1:{ep['hdl']}/live/e.flv?sign="
                players = {
                    s: subprocess.Popen(
                        ["curl", "-sS", "-o", os.devnull, "--max-time", "10", base + s],
                        stdin=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL,
                    )
                    for s in ("allow", "refuse")
                }
                self.assertEqual(players["refuse"].wait(12), 0)  # the origin's verdict ended it
                self.assertIsNone(players["allow"].poll())
                self.assertEqual(players["allow"].wait(15), 28)  # curl's own time limit
                edge_bodies = [b for b in hook.received("/play") if b["protocol"] == "edge"]
                self.assertEqual(sorted(b["query"]["sign"] for b in edge_bodies), ["allow", "refuse"])
                for b in edge_bodies:
                    self.assertEqual(b["stream"], "live/e")
                    self.assertRegex(b["via"], r"^127\.0\.0\.1:\d+$")
                    self.assertRegex(b["client"], r"^127\.0\.0\.1:\d+")
                lines = refusal_line(origin, "play", "live/e")
                self.assertEqual(len(lines), 1, origin.stdout())
                self.assertIn(" via 127.0.0.1:", lines[0])
                self.assertIn("over edge refused: hook answered 403", lines[0])


class EdgeCrowdTest(unittest.TestCase):
    def test_an_edges_players_are_decided_side_by_side(self):
        from test_cluster import edge_server, origin_server

        players, delay = 100, 0.1
        hook = hookserver.HookServer(delay=delay)
        self.addCleanup(hook.close)
        origin, op = origin_server({"Hooks": {"OnPlay": hook.url("/play"), "Timeout": "5s"}})
        self.addCleanup(origin.dir.cleanup)
        with origin:
            edge, ep = edge_server(op["bare"])
            self.addCleanup(edge.dir.cleanup)
            with edge:
                pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{op['rtmp']}/live/many")
                self.addCleanup(harness.stop_and_close, pub)
                self.assertTrue(origin.wait_log("publish set :RTMP", 15))
                socks = [wire.open_player(ep["hdl"], f"/live/many.flv?sign=allow{i}") for i in range(players)]
                self.addCleanup(lambda: [s.close() for s in socks])
                deadline = time.time() + 30
                while time.time() < deadline:
                    first = {}  # the time each player was first asked for
                    with hook.lock:
                        for t, b in hook.arrivals:
                            if b.get("protocol") == "edge":
                                first.setdefault(b["query"]["sign"], t)
                    if len(first) >= players:
                        break
                    time.sleep(0.1)
                self.assertEqual(len(first), players)
                times = list(first.values())
                spread = max(times) - min(times)
                print(f"\n{players} players of an edge asked for in {spread:.2f} s with a {delay * 1000:.0f} ms hook")
                # One after the other they would take players * delay.
                self.assertLess(spread, players * delay / 3)


class HttpsHookTest(unittest.TestCase):
    def test_the_peer_is_verified(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        cert, key = harness.self_signed(tmp.name, "good", cn="hook", san="IP:127.0.0.1")
        other, other_key = harness.self_signed(tmp.name, "other", cn="hook", san="DNS:other.example")
        hook = hookserver.HookServer(certfile=cert, keyfile=key)
        self.addCleanup(hook.close)
        wrong_name = hookserver.HookServer(certfile=other, keyfile=other_key)
        self.addCleanup(wrong_name.close)
        cases = [
            ("trusted", hook, {"CAFile": cert}, "NetStream.Publish.Start"),
            ("not trusted", hook, {}, "NetStream.Publish.BadName"),
            ("trusted, for another name", wrong_name, {"CAFile": other}, "NetStream.Publish.BadName"),
            ("not checked", wrong_name, {"InsecureSkipVerify": True}, "NetStream.Publish.Start"),
        ]
        for name, server_of, extra, want in cases:
            with self.subTest(name):
                rtmp = harness.free_port()
                server = harness.Server(
                    {
                        "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                        "Hooks": dict({"OnPublish": server_of.url("/publish"), "Timeout": "2s"}, **extra),
                    },
                    ports=(rtmp,),
                )
                self.addCleanup(server.dir.cleanup)
                with server:
                    code, client, _ = rtmp_publish_status(rtmp, "tls")
                    client.close()
                    self.assertEqual(code, want, server.stdout())
                    if want.endswith("BadName"):
                        self.assertIn("certificate verify failed", server.stdout())
        # The refused calls never got through.
        self.assertEqual(len(hook.received("/publish")), 1)
        self.assertEqual(len(wrong_name.received("/publish")), 1)


if __name__ == "__main__":
    unittest.main()
