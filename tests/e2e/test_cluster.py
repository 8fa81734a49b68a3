"""The origin/edge cluster with real processes on loopback: an origin fed by
ffmpeg, edges that pull from it over the bare protocol, real players on the
edges, and edges that misbehave."""

import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest


import harness


def encoder_of(source):
    """The encoder ffprobe names for a stream: from the publisher's onMetaData."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_format", "-of", "json", source], capture_output=True, timeout=30
    )
    if out.returncode != 0:
        raise RuntimeError(out.stderr.decode(errors="replace"))
    return json.loads(out.stdout)["format"].get("tags", {}).get("encoder", "")


def origin_server(extra=None, ports=None):
    ports = ports or {k: harness.free_port() for k in ("rtmp", "bare", "hdl", "api")}
    sections = {
        "RTMP": {"ListenAddr": f"127.0.0.1:{ports['rtmp']}"},
        "Cluster": {"ListenAddr": f"127.0.0.1:{ports['bare']}"},
        "HDL": {"ListenAddr": f"127.0.0.1:{ports['hdl']}"},
        "GateWay": {"ListenAddr": f"127.0.0.1:{ports['api']}"},
    }
    sections.update(extra or {})
    return harness.Server(sections, ports=list(ports.values())), ports


def edge_server(master_port, listen_bare=None):
    ports = {k: harness.free_port() for k in ("rtmp", "hdl", "ws")}
    cluster = {"Master": f"127.0.0.1:{master_port}"}
    if listen_bare:
        cluster["ListenAddr"] = f"127.0.0.1:{listen_bare}"
    sections = {
        "RTMP": {"ListenAddr": f"127.0.0.1:{ports['rtmp']}"},
        "HDL": {"ListenAddr": f"127.0.0.1:{ports['hdl']}"},
        "Vistrel": {"ListenAddr": f"127.0.0.1:{ports['ws']}"},
        "Cluster": cluster,
    }
    wait = list(ports.values()) + ([listen_bare] if listen_bare else [])
    return harness.Server(sections, ports=wait), ports


class TwoServersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin, cls.op = origin_server()
        cls.origin.start()
        cls.edge, cls.ep = edge_server(cls.op["bare"])
        cls.edge.start()
        cls.pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{cls.op['rtmp']}/live/test")
        if not cls.origin.wait_log("publish set :RTMP", 15):
            raise RuntimeError("publisher never came: " + cls.origin.stdout())
        cls.url = f"http://127.0.0.1:{cls.ep['hdl']}/live/test.flv"
        harness.wait_playable(cls.url)

    @classmethod
    def tearDownClass(cls):
        harness.stop_process(cls.pub)
        cls.edge.stop()
        cls.origin.stop()

    def test_hdl_player_on_the_edge(self):
        self.assertEqual(harness.probe_tracks(self.url), ([("h264", 1280, 720)], ["aac"]))
        code, errors = harness.decode_errors(self.url, 5)
        self.assertEqual(code, 0)
        self.assertEqual(errors, [])
        # The edge pulled it: a Bare subscriber on the origin, a Receiver on the edge.
        self.assertRegex(self.origin.stdout(), r"subscribe :Bare 127\.0\.0\.1:\d+,to room live/test")
        self.assertIn("publish set :Receiver", self.edge.stdout())

    def test_rtmp_and_websocket_players_on_the_edge(self):
        streams = harness.ffprobe_streams(f"rtmp://127.0.0.1:{self.ep['rtmp']}/live/test")
        self.assertEqual(harness.tracks(streams), ([("h264", 1280, 720)], ["aac"]))
        frames = asyncio.run(harness.ws_frames(f"ws://127.0.0.1:{self.ep['ws']}/live/test.flv", 40))
        self.assertEqual(frames[0][:3], b"FLV")
        self.assertTrue(any(f[0] == 9 for f in frames[1:]))  # video tags
        self.assertTrue(any(f[0] == 8 for f in frames[1:]))  # audio tags

    def test_edge_players_get_the_origins_metadata(self):
        # The encoder ffprobe names comes from the publisher's onMetaData,
        # which the edge has only from its origin.
        with tempfile.TemporaryDirectory() as d:
            ws = os.path.join(d, "ws.flv")
            harness.ws_record(f"ws://127.0.0.1:{self.ep['ws']}/live/test.flv", ws, 2)
            for source in (self.url, f"rtmp://127.0.0.1:{self.ep['rtmp']}/live/test", ws):
                with self.subTest(source):
                    self.assertTrue(encoder_of(source).startswith("Lavf"))

    def test_origin_summary_lists_the_edge_while_watched(self):
        before = self.edge.stdout().count("receive summary request from master")
        feed = harness.Feed(f"http://127.0.0.1:{self.op['api']}/api/summary")
        try:
            # The first report, sent as the control link opens, precedes the
            # edge's first collection; the ones asked for carry its rooms.
            deadline = time.time() + 15
            children = {}
            while time.time() < deadline:
                _, data = feed.next(5)
                children = json.loads(data).get("Children") or {}
                if any(
                    any(r["StreamPath"] == "live/test" and r["Type"] == "Receiver" for r in c["Rooms"] or [])
                    for c in children.values()
                ):
                    break
            self.assertEqual(len(children), 1, children)
            addr, child = next(iter(children.items()))
            self.assertRegex(addr, r"^127\.0\.0\.1:\d+$")
            self.assertEqual(child["Address"], addr)
            self.assertTrue(
                any(r["StreamPath"] == "live/test" and r["Type"] == "Receiver" for r in child["Rooms"] or []), child
            )
        finally:
            feed.close()
        # 05 01 when watching began, 05 00 when it ended.
        deadline = time.time() + 10
        while time.time() < deadline and self.edge.stdout().count("receive summary request from master") < before + 2:
            time.sleep(0.1)
        self.assertEqual(self.edge.stdout().count("receive summary request from master"), before + 2)
        self.assertTrue(self.edge.wait_log("stop report summary", 5))


class ChainOfThreeTest(unittest.TestCase):
    def test_stream_crosses_a_middle_tier(self):
        origin, op = origin_server()
        middle_bare = harness.free_port()
        with origin:
            middle, _ = edge_server(op["bare"], listen_bare=middle_bare)
            with middle:
                edge, ep = edge_server(middle_bare)
                with edge:
                    pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{op['rtmp']}/live/chain")
                    try:
                        self.assertTrue(origin.wait_log("publish set :RTMP", 15))
                        url = f"http://127.0.0.1:{ep['hdl']}/live/chain.flv"
                        self.assertEqual(harness.tracks(harness.wait_playable(url)), ([("h264", 1280, 720)], ["aac"]))
                        code, errors = harness.decode_errors(url, 3)
                        self.assertEqual((code, errors), (0, []))
                        self.assertTrue(encoder_of(url).startswith("Lavf"))  # passed on by the middle tier too
                        self.assertIn("publish set :Receiver", middle.stdout())
                        self.assertIn("subscribe :Bare", middle.stdout())
                    finally:
                        harness.stop_process(pub)


class OriginGoesAwayTest(unittest.TestCase):
    def test_edge_rooms_end_and_the_edge_pulls_again(self):
        origin, op = origin_server()
        origin.start()
        edge, ep = edge_server(op["bare"])
        pub = player = None
        try:
            edge.start()
            self.assertTrue(edge.wait_log("connect to master", 10))
            pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{op['rtmp']}/live/gone")
            self.assertTrue(origin.wait_log("publish set :RTMP", 15))
            url = f"http://127.0.0.1:{ep['hdl']}/live/gone.flv"
            harness.wait_playable(url)
            player = subprocess.Popen(
                ["curl", "-sS", "-o", os.devnull, url], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE
            )
            time.sleep(1)
            origin.proc.send_signal(signal.SIGKILL)
            origin.proc.wait()
            harness.stop_process(pub)
            # The pull ends, the edge's room closes and its player's response ends.
            self.assertEqual(player.wait(15), 0, player.stderr.read())
            self.assertTrue(edge.wait_log("room destoryed :live/gone", 5), edge.stdout())
            self.assertTrue(edge.wait_log("reconnect to master", 5))
            m = re.search(r"reconnect to master 127\.0\.0\.1:%d after (\d) seconds" % op["bare"], edge.stdout())
            self.assertIsNotNone(m, edge.stdout())
            self.assertIn(int(m.group(1)), range(5, 10))

            origin.stop()
            origin, _ = origin_server(ports=op)
            origin.start()
            pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{op['rtmp']}/live/gone")
            self.assertTrue(origin.wait_log("publish set :RTMP", 15))
            self.assertEqual(harness.tracks(harness.wait_playable(url)), ([("h264", 1280, 720)], ["aac"]))
            # The control link is back within its 5 to 9 seconds.
            self.assertTrue(edge.wait_log("connect to master", 1))
            deadline = time.time() + 12
            while (
                time.time() < deadline
                and edge.stdout().count("connect to master 127.0.0.1:%d reporting" % op["bare"]) < 2
            ):
                time.sleep(0.2)
            self.assertEqual(edge.stdout().count("connect to master 127.0.0.1:%d reporting" % op["bare"]), 2)
        finally:
            if player:
                harness.stop_process(player)
            if pub:
                harness.stop_process(pub)
            edge.stop()
            origin.stop()


AUTH_KEY = "0123456789abcdef"


@unittest.skipUnless(harness.has_plugin("Auth"), "this build has no sign check")
class SignsThroughTheEdgeTest(unittest.TestCase):
    def test_origin_decides_for_edge_players(self):
        origin, op = origin_server({"Auth": {"Key": AUTH_KEY}})
        with origin:
            edge, ep = edge_server(op["bare"])
            with edge:
                pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{op['rtmp']}/live/signed")
                try:
                    self.assertTrue(origin.wait_log("publish set :RTMP", 15))
                    good = harness.make_sign(AUTH_KEY)
                    bad = harness.make_sign(AUTH_KEY, 61 * 60)
                    base = f"http://127.0.0.1:{ep['hdl']}/live/signed.flv?sign="
                    # Both wait in the edge's room before the pull starts, and
                    # both signs go to the origin.
                    players = {
                        s: subprocess.Popen(
                            ["curl", "-sS", "-o", os.devnull, "--max-time", "12", base + s],
                            stdin=subprocess.DEVNULL,
                            stderr=subprocess.PIPE,
                        )
                        for s in (good, bad)
                    }
                    self.assertEqual(players[bad].wait(12), 0)  # closed by the origin's verdict, the body ended
                    self.assertIsNone(players[good].poll())  # still playing
                    self.assertEqual(players[good].wait(15), 28)  # curl's own time limit ended it
                    # A player that comes later is checked by the origin too.
                    late = subprocess.run(
                        ["curl", "-sS", "-o", os.devnull, "--max-time", "8", base + bad], capture_output=True
                    )
                    self.assertEqual(late.returncode, 0)
                    self.assertEqual(harness.probe_tracks(base + good), ([("h264", 1280, 720)], ["aac"]))
                finally:
                    harness.stop_process(pub)

    def test_edge_waiting_before_the_publisher_plays(self):
        origin, op = origin_server({"Auth": {"Key": AUTH_KEY}})
        with origin:
            edge, ep = edge_server(op["bare"])
            with edge:
                sign = harness.make_sign(AUTH_KEY)
                url = f"http://127.0.0.1:{ep['hdl']}/live/early.flv?sign={sign}"
                probe = subprocess.Popen(
                    ["ffprobe", "-v", "error", "-show_streams", "-of", "json", url],
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                )
                # The pull link waits on the origin before the stream exists; the
                # re-check at publish leaves it alone (it carries no sign of its own).
                self.assertTrue(origin.wait_log("subscribe :Bare", 10), origin.stdout())
                pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{op['rtmp']}/live/early")
                try:
                    out, err = probe.communicate(timeout=40)
                    self.assertEqual(probe.returncode, 0, err)
                    self.assertEqual(harness.tracks(json.loads(out)["streams"]), ([("h264", 1280, 720)], ["aac"]))
                finally:
                    harness.stop_process(probe)
                    harness.stop_process(pub)


class HostileEdgeTest(unittest.TestCase):
    def test_origin_survives_and_gives_memory_back(self):
        origin, op = origin_server()
        with origin:
            pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{op['rtmp']}/live/h")
            try:
                self.assertTrue(origin.wait_log("publish set :RTMP", 15))
                time.sleep(1)
                start = harness.rss_kib(origin.proc.pid)

                # No 0x00 for 64 MiB: the origin ends the connection at 16 MiB.
                s = socket.create_connection(("127.0.0.1", op["bare"]), timeout=10)
                sent = 0
                block = b"\x04" + b"x" * (1 << 20)
                try:
                    while sent < 64 << 20:
                        s.sendall(block)
                        sent += len(block)
                except OSError:
                    pass
                self.assertLess(sent, 64 << 20)
                s.close()

                # A 4 GiB payload length means nothing from an edge: an unknown
                # command whose body never ends, bounded the same way.
                s = socket.create_connection(("127.0.0.1", op["bare"]), timeout=10)
                try:
                    s.sendall(b"\x02\x00\x00\x00\x28\xff\xff\xff\xff" + b"\x01" * (32 << 20))
                    closed = False
                except OSError:
                    closed = True
                self.assertTrue(closed)
                s.close()

                # A flood of auth requests from an edge that never reads.
                flooders = []
                for _ in range(8):
                    f = socket.create_connection(("127.0.0.1", op["bare"]), timeout=10)
                    f.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    f.setblocking(False)
                    req = b"\x04id," + b"s" * 4000 + b"\x00"
                    stalled = time.time()
                    total = 0
                    while time.time() - stalled < 1 and total < 256 << 20:
                        try:
                            total += f.send(req * 16)
                            stalled = time.time()
                        except BlockingIOError:
                            time.sleep(0.01)
                    self.assertLess(total, 64 << 20)
                    flooders.append(f)
                peak = harness.rss_kib(origin.proc.pid)
                for f in flooders:
                    f.close()

                # A connection that sends nothing complete is closed after 10 s.
                idle = socket.create_connection(("127.0.0.1", op["bare"]), timeout=15)
                idle.sendall(b"\x03live/h")  # no 0x00
                t0 = time.time()
                try:
                    self.assertEqual(idle.recv(1), b"")
                except ConnectionResetError:
                    pass
                self.assertGreater(time.time() - t0, 8)
                idle.close()

                time.sleep(1)
                self.assertIsNone(origin.proc.poll())
                end = harness.rss_kib(origin.proc.pid)
                self.assertLess(end - start, 48 << 10, f"start {start} KiB, peak {peak} KiB, end {end} KiB")
                # Still serving: a real edge pulls the stream.
                edge, ep = edge_server(op["bare"])
                with edge:
                    self.assertEqual(
                        harness.tracks(harness.wait_playable(f"http://127.0.0.1:{ep['hdl']}/live/h.flv")),
                        ([("h264", 1280, 720)], ["aac"]),
                    )
            finally:
                harness.stop_process(pub)

    def test_edge_survives_an_origin_announcing_4_gib(self):
        lsn = socket.socket()
        lsn.bind(("127.0.0.1", 0))
        lsn.listen(8)
        master = lsn.getsockname()[1]
        edge, ep = edge_server(master)
        with edge:
            conns = []

            def accept():
                while True:
                    try:
                        c, _ = lsn.accept()
                    except OSError:
                        return
                    conns.append(c)

            threading.Thread(target=accept, daemon=True).start()
            start = harness.rss_kib(edge.proc.pid)
            player = subprocess.Popen(
                ["curl", "-sS", "-o", os.devnull, "--max-time", "20", f"http://127.0.0.1:{ep['hdl']}/live/big.flv"],
                stdin=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
            )
            try:
                deadline = time.time() + 10
                pull = None
                while time.time() < deadline and not pull:
                    for c in list(conns):
                        c.settimeout(0.2)
                        try:
                            if c.recv(64).startswith(b"\x03live/big\x00"):
                                pull = c
                        except OSError:
                            pass
                self.assertIsNotNone(pull)
                pull.sendall(b"\x02\x00\x00\x00\x28\xff\xff\xff\xff" + b"\x17" * 65536)
                pull.settimeout(5)
                self.assertEqual(pull.recv(1), b"")  # the edge ended the pull
                self.assertEqual(player.wait(10), 0)  # and its room, and the player's response
                self.assertTrue(edge.wait_log("bare payload too long", 2))
                self.assertIsNone(edge.proc.poll())
                self.assertLess(harness.rss_kib(edge.proc.pid) - start, 16 << 10)
            finally:
                harness.stop_process(player)
                lsn.close()
                for c in conns:
                    c.close()


if __name__ == "__main__":
    unittest.main()
