"""Strangers who try to take the server's memory: each attack ends with the
server alive, its memory back near where it started, and a stream still
playing to a player."""

import json
import os
import select
import signal
import socket
import subprocess
import struct
import sys
import threading
import time
import unittest

import harness
import wire


def rtmp_handshake(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # C2 and the next write go out at once
    s.sendall(b"\x03" + bytes(8) + os.urandom(1528))
    got = b""
    while len(got) < 1 + 1536 * 2:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("handshake refused")
        got += chunk
    s.sendall(got[1:1537])  # C2 echoes S1
    return s


def announce_huge_message(s, fill):
    """A format 0 chunk on chunk stream 3 announcing a 16 MiB command, then `fill` bytes of it."""
    head = bytes([0x03]) + (0).to_bytes(3, "big") + (0xFFFFFF).to_bytes(3, "big") + bytes([20]) + struct.pack("<I", 0)
    s.sendall(head + bytes(min(fill, 128)))
    sent = min(fill, 128)
    while sent < fill:  # format 3 continuation chunks of the default 128 bytes
        n = min(128, fill - sent)
        s.sendall(b"\xc3" + bytes(n))
        sent += n


def rtmp_connect(s, app="live"):
    body = wire.amf_string("connect") + wire.amf_number(1) + wire.amf_object({"app": app})
    s.sendall(wire.rtmp_message(3, 20, body))


def create_stream_and_play(name, txn):
    create = wire.amf_string("createStream") + wire.amf_number(txn) + b"\x05"
    play = wire.amf_string("play") + wire.amf_number(0) + b"\x05" + wire.amf_string(name)
    return wire.rtmp_message(3, 20, create) + wire.rtmp_message(8, 20, play, msid=1)


class Drain:
    """Reads and counts what the server sends on a socket, in a thread of its own,
    until the server closes it (or close() is called)."""

    def __init__(self, sock):
        self.sock = sock
        self.bytes = 0
        self.data = b""
        self.keep = 0
        self.closed = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(None)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.bytes += len(chunk)
                if len(self.data) < self.keep:
                    self.data += chunk
        except OSError:
            pass
        self.closed.set()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


def summary_events(port):
    """A /api/summary client: a Drain that keeps what arrives."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    d = Drain(s)
    return d


def load_play(url, seconds, clients=1):
    return subprocess.Popen(
        [LOAD, "play", url, "--clients", str(clients), "--duration", str(seconds), "--settle", "1"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def load_result(player, test):
    out, err = player.communicate(timeout=120)
    test.assertTrue(out.strip(), err)
    return json.loads(out.strip().splitlines()[-1]), err


def closed_by_server(s, timeout):
    """Reads until the server closes the socket; the seconds that took, or None."""
    start = time.time()
    s.settimeout(1)
    while time.time() - start < timeout:
        try:
            if not s.recv(65536):
                return time.time() - start
        except socket.timeout:
            continue
        except OSError:
            return time.time() - start
    return None


class IdleTimeoutTest(unittest.TestCase):
    def test_silent_client_and_stopped_publisher_are_closed(self):
        rtmp, hdl = harness.free_port(), harness.free_port()
        with harness.Server(
            {"RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"}, "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"}}, ports=[rtmp, hdl]
        ) as srv:
            silent = rtmp_handshake(rtmp)
            rtmp_connect(silent)
            pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{rtmp}/live/hung")
            player = None
            try:
                self.assertTrue(srv.wait_log("publish set :RTMP"), srv.stdout())
                player = subprocess.Popen(
                    ["curl", "-sS", "-o", os.devnull, f"http://127.0.0.1:{hdl}/live/hung.flv"],
                    stdin=subprocess.DEVNULL,
                    stderr=subprocess.PIPE,
                )
                time.sleep(2)
                pub.send_signal(signal.SIGSTOP)  # a hung encoder: connected, sending nothing
                took = closed_by_server(silent, 45)
                self.assertIsNotNone(took, "a silent client stayed connected")
                self.assertGreater(took, 25)
                self.assertTrue(srv.wait_log("sent no media for 30 s, closing", timeout=20), srv.stdout())
                self.assertTrue(srv.wait_log("neither published nor played for 30 s, closing", timeout=1))
                self.assertEqual(player.wait(10), 0, player.stderr.read())  # the body ended properly
                self.assertTrue(srv.wait_log("room destoryed :live/hung", timeout=5))
            finally:
                pub.send_signal(signal.SIGCONT)
                harness.stop_process(pub)
                if player:
                    harness.stop_process(player)
                silent.close()
            self.assertIsNone(srv.proc.poll())


class MemoryBeforePublishingTest(unittest.TestCase):
    def test_connections_announcing_huge_messages_hold_little(self):
        port = harness.free_port()
        with harness.Server({"RTMP": {"ListenAddr": f"127.0.0.1:{port}"}}, ports=[port]) as srv:
            time.sleep(0.3)
            start = harness.rss_kib(srv.proc.pid)
            socks = []
            for _ in range(150):
                s = rtmp_handshake(port)
                try:
                    announce_huge_message(s, 1 << 20)
                except OSError:
                    pass  # closed by the server once past its bound: what is asked
                socks.append(s)
            time.sleep(0.5)
            peak = harness.rss_kib(srv.proc.pid)
            self.assertLess(peak, 100 * 1024, f"RSS {peak} KiB with 150 unpublished connections")
            for s in socks:
                s.close()
            self.assertIsNone(srv.proc.poll())
            # A real stream still plays.
            pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{port}/live/steady", seconds=20)
            try:
                time.sleep(2)
                streams = harness.ffprobe_streams(f"rtmp://127.0.0.1:{port}/live/steady")
                self.assertEqual(sorted(s["codec_name"] for s in streams), ["aac", "h264"])
            finally:
                harness.stop_process(pub)
            time.sleep(0.5)
            end = harness.rss_kib(srv.proc.pid)
            self.assertLess(end, start + 30 * 1024, f"RSS {start} KiB at start, {end} KiB at the end")


LOAD = os.path.join(os.path.dirname(harness.BINARY), "bench", "halvec-load")


class HttpHeadTimeoutTest(unittest.TestCase):
    """Slowloris heads (a byte a second) and silent connections on every HTTP
    listener are closed after the 10 s head time-out, while a steady player
    loses nothing and the descriptors come back."""

    def test_slow_heads_and_silent_connections_are_closed(self):
        self.assertTrue(os.access(LOAD, os.X_OK), f"{LOAD} is not built")
        rtmp, hdl, ws, gw = (harness.free_port() for _ in range(4))
        with harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{ws}"},
                "GateWay": {"ListenAddr": f"127.0.0.1:{gw}"},
            },
            ports=[rtmp, hdl, ws, gw],
        ) as srv:
            pub = subprocess.Popen(
                [LOAD, "publish", f"rtmp://127.0.0.1:{rtmp}/live/steady", "--duration", "40"],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            player = None
            socks = []
            try:
                time.sleep(3)  # a group of pictures in the room
                base = harness.open_fds(srv.proc.pid)
                player = subprocess.Popen(
                    [
                        LOAD,
                        "play",
                        f"http://127.0.0.1:{hdl}/live/steady.flv",
                        "--clients",
                        "1",
                        "--duration",
                        "20",
                        "--settle",
                        "1",
                    ],
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                )
                head = b"GET /live/steady.flv HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 100
                ports = [hdl, ws, gw]
                for i in range(200):
                    s = socket.create_connection(("127.0.0.1", ports[i % 3]), timeout=5)
                    s.setblocking(False)
                    socks.append({"sock": s, "loris": i < 100, "sent": 0, "opened": time.time(), "closed": None})
                time.sleep(0.5)
                self.assertGreaterEqual(harness.open_fds(srv.proc.pid), base + 190)
                deadline = time.time() + 20
                while time.time() < deadline and any(c["closed"] is None for c in socks):
                    tick = time.time()
                    live = [c for c in socks if c["closed"] is None]
                    readable, _, _ = select.select([c["sock"] for c in live], [], [], 0)
                    for c in live:
                        if c["sock"] in readable:
                            try:
                                data = c["sock"].recv(4096)
                            except OSError:
                                data = b""
                            if not data:
                                c["closed"] = time.time() - c["opened"]
                                continue
                        if c["loris"]:
                            try:
                                c["sock"].send(head[c["sent"] : c["sent"] + 1])
                                c["sent"] += 1
                            except OSError:
                                c["closed"] = time.time() - c["opened"]
                    time.sleep(max(0, 1 - (time.time() - tick)))
                loris = [c["closed"] for c in socks if c["loris"]]
                silent = [c["closed"] for c in socks if not c["loris"]]
                for name, took in (("slowloris", loris), ("silent", silent)):
                    self.assertNotIn(None, took, f"{name} connections stayed open")
                    self.assertGreater(min(took), 9, f"{name}: closed before the time-out")
                    self.assertLess(max(took), 14, f"{name}: closed late")
                out, err = player.communicate(timeout=60)
                result = json.loads(out.strip().splitlines()[-1])
                self.assertEqual(result["playing_at_end"], 1, err)
                self.assertEqual((result["lost"], result["dropped"], result["failed"]), (0, 0, 0), err)
                self.assertGreater(result["video_packets"], 0, err)
                self.assertIsNone(srv.proc.poll())
                for c in socks:
                    c["sock"].close()
                time.sleep(0.5)
                self.assertLess(harness.open_fds(srv.proc.pid), base + 10)
            finally:
                for c in socks:
                    c["sock"].close()
                harness.stop_process(pub)
                if player:
                    harness.stop_process(player)


class StalledLogClientsTest(unittest.TestCase):
    def test_log_clients_that_stop_reading_hold_little(self):
        gw, rtmp = harness.free_port(), harness.free_port()
        with harness.Server(
            {"GateWay": {"ListenAddr": f"127.0.0.1:{gw}"}, "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"}},
            ports=[gw, rtmp],
        ) as srv:
            time.sleep(0.3)
            start = harness.rss_kib(srv.proc.pid)
            stalled = []
            for _ in range(50):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", gw))
                s.sendall(b"GET /api/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                stalled.append(s)  # never read
            # A long application name makes a long log line: 6 MiB of log in all.
            app = "a" * 3000
            for i in range(2000):
                c = rtmp_handshake(rtmp)
                rtmp_connect(c, app + str(i))
                c.recv(4096)  # the answer: the line has been written
                c.close()
            self.assertTrue(srv.wait_log("a" * 3000 + "1999,"), srv.stdout()[-300:])
            time.sleep(1)
            peak = harness.rss_kib(srv.proc.pid)
            self.assertLess(peak, start + 40 * 1024, f"RSS {start} KiB at start, {peak} KiB with stalled log clients")
            for s in stalled:
                s.close()
            self.assertIsNone(srv.proc.poll())


class LogEscapeTest(unittest.TestCase):
    def test_control_bytes_from_peers_reach_the_log_escaped(self):
        port = harness.free_port()
        with harness.Server({"RTMP": {"ListenAddr": f"127.0.0.1:{port}"}}, ports=[port]) as srv:
            c = rtmp_handshake(port)
            rtmp_connect(c, "esc\x1b[2J\x1b]0;owned\x07\x08\x7fname")
            c.recv(4096)
            c.close()
            self.assertTrue(srv.wait_log("name,"), srv.stdout()[-300:])
            with open(srv.stdout_path, "rb") as f:
                out = f.read()
            self.assertIn(b"esc\\x1b[2J\\x1b]0;owned\\x07\\x08\\x7fname", out)
            for b in range(0x20):
                if b != 0x0A:
                    self.assertNotIn(bytes([b]), out, f"control byte {b:#04x} in the log")
            self.assertNotIn(b"\x7f", out)


class ChunkStreamStateTest(unittest.TestCase):
    """Connections that each name thousands of chunk streams (every id from 64
    up, one small message each) while they play a name nobody publishes."""

    def test_chunk_streams_are_bounded_per_connection(self):
        rtmp, hdl = harness.free_port(), harness.free_port()
        with harness.Server(
            {"RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"}, "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"}}, ports=[rtmp, hdl]
        ) as srv:
            pub = subprocess.Popen(
                [LOAD, "publish", f"rtmp://127.0.0.1:{rtmp}/live/steady", "--duration", "40"],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            drains, player = [], None
            try:
                time.sleep(3)
                start, fds = harness.rss_kib(srv.proc.pid), harness.open_fds(srv.proc.pid)
                player = load_play(f"http://127.0.0.1:{hdl}/live/steady.flv", 20)
                flood = b"".join(wire.rtmp_message(csid, 3, bytes(4)) for csid in range(64, 65600))
                for i in range(30):
                    c = rtmp_handshake(rtmp)
                    rtmp_connect(c)
                    c.sendall(create_stream_and_play(f"nobody{i}", 2))
                    d = Drain(c)
                    drains.append(d)
                    try:
                        c.sendall(flood)
                    except OSError:
                        pass  # closed by the server past its bound: what is asked
                time.sleep(1)
                peak = harness.rss_kib(srv.proc.pid)
                deadline = time.time() + 5
                closed = sum(d.closed.wait(max(0, deadline - time.time())) for d in drains)
                print(f"chunk streams: RSS +{peak - start} KiB, {closed} of 30 connections closed", file=sys.stderr)
                self.assertLess(peak - start, 40 * 1024, f"RSS {start} KiB before, {peak} KiB with 30 connections")
                self.assertEqual(closed, 30, "connections with thousands of chunk streams stayed open")
                result, err = load_result(player, self)
                self.assertEqual((result["lost"], result["dropped"], result["failed"]), (0, 0, 0), err)
                self.assertEqual(result["playing_at_end"], 1, err)
                # New players are served.
                streams = harness.ffprobe_streams(f"rtmp://127.0.0.1:{rtmp}/live/steady")
                self.assertIn("h264", [s["codec_name"] for s in streams])
                for d in drains:
                    d.close()
                time.sleep(0.5)
                self.assertLess(harness.open_fds(srv.proc.pid), fds + 10)
                self.assertIsNone(srv.proc.poll())
            finally:
                for d in drains:
                    d.close()
                if player:
                    harness.stop_process(player)
                harness.stop_process(pub)


class RoomsPerConnectionTest(unittest.TestCase):
    """Play commands for names nobody publishes: 20 000 on one connection, then
    16 on each of 100 connections. Each would be a room; the summary of them
    all would outgrow what one event of the summary feed may hold."""

    def test_plays_and_waiting_rooms_are_bounded_and_the_summary_feed_stays(self):
        rtmp, hdl, gw = harness.free_port(), harness.free_port(), harness.free_port()
        with harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"},
                "GateWay": {"ListenAddr": f"127.0.0.1:{gw}"},
            },
            ports=[rtmp, hdl, gw],
        ) as srv:
            pub = subprocess.Popen(
                [LOAD, "publish", f"rtmp://127.0.0.1:{rtmp}/live/steady", "--duration", "45"],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            drains, feed, player = [], None, None
            try:
                time.sleep(3)
                start, fds = harness.rss_kib(srv.proc.pid), harness.open_fds(srv.proc.pid)
                feed = summary_events(gw)
                player = load_play(f"http://127.0.0.1:{hdl}/live/steady.flv", 25)
                c = rtmp_handshake(rtmp)
                rtmp_connect(c)
                drains.append(Drain(c))
                c.sendall(b"".join(create_stream_and_play(f"r{i}", i + 2) for i in range(20000)))
                for k in range(100):
                    c = rtmp_handshake(rtmp)
                    rtmp_connect(c)
                    drains.append(Drain(c))
                    c.sendall(b"".join(create_stream_and_play(f"c{k}-{i}", i + 2) for i in range(16)))
                time.sleep(4)
                peak = harness.rss_kib(srv.proc.pid)
                got = feed.bytes
                time.sleep(3)
                made = srv.stdout().count("room create :")
                print(
                    f"plays: RSS +{peak - start} KiB, {made} rooms made, summary feed "
                    f"{'dropped' if feed.closed.is_set() else 'connected'}",
                    file=sys.stderr,
                )
                self.assertLess(peak - start, 60 * 1024, f"RSS {start} KiB before, {peak} KiB with the plays")
                self.assertLessEqual(made, 1000 + 2)
                self.assertFalse(feed.closed.is_set(), "the summary feed was dropped")
                snap = latest_summary(gw)
                self.assertIsNotNone(snap, "a new summary client was dropped")
                waiting = [r for r in snap["Rooms"] or [] if not r["Type"]]
                self.assertLessEqual(len(waiting), 1000)
                self.assertGreater(feed.bytes, got, "the summary feed stopped")
                self.assertIn("too many streams without a publisher", srv.stdout())
                self.assertIn("streams on one connection", srv.stdout())
                # A new publisher and its player are served while the rooms are taken.
                late = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{rtmp}/live/late", seconds=15)
                try:
                    time.sleep(4)
                    streams = harness.ffprobe_streams(f"http://127.0.0.1:{hdl}/live/late.flv")
                    self.assertIn("h264", [s["codec_name"] for s in streams])
                finally:
                    harness.stop_process(late)
                result, err = load_result(player, self)
                self.assertEqual((result["lost"], result["dropped"], result["failed"]), (0, 0, 0), err)
                for d in drains:
                    d.close()
                drains = []
                time.sleep(1)
                rooms = latest_summary(gw)["Rooms"] or []
                self.assertLessEqual(len(rooms), 2, [r["StreamPath"] for r in rooms][:10])
                self.assertLess(harness.open_fds(srv.proc.pid), fds + 10)
                self.assertIsNone(srv.proc.poll())
            finally:
                for d in drains:
                    d.close()
                if feed:
                    feed.close()
                if player:
                    harness.stop_process(player)
                harness.stop_process(pub)


class RequestBodyTest(unittest.TestCase):
    """Requests on every HTTP listener that declare a 1 MiB body, send nearly
    all of it and then stop: the bodies are cut at their deadline, and what
    they hold meanwhile is bounded for the whole process."""

    def test_stalled_bodies_are_bounded_and_closed(self):
        rtmp, hdl, ws, gw = (harness.free_port() for _ in range(4))
        with harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{ws}"},
                "GateWay": {"ListenAddr": f"127.0.0.1:{gw}"},
            },
            ports=[rtmp, hdl, ws, gw],
        ) as srv:
            pub = subprocess.Popen(
                [LOAD, "publish", f"rtmp://127.0.0.1:{rtmp}/live/steady", "--duration", "40"],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            socks, player = [], None
            try:
                time.sleep(3)
                start, fds = harness.rss_kib(srv.proc.pid), harness.open_fds(srv.proc.pid)
                player = load_play(f"http://127.0.0.1:{hdl}/live/steady.flv", 25)
                body = bytes(1024 * 1024 - 1024)
                opened = time.time()
                for i in range(210):
                    s = socket.create_connection(("127.0.0.1", (hdl, ws, gw)[i % 3]), timeout=5)
                    socks.append(s)
                    try:
                        s.sendall(
                            b"POST /api/record/flv HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            b"Content-Length: 1048576\r\n\r\n" + body
                        )
                    except OSError:
                        pass  # refused once the bodies in progress reach their bound
                time.sleep(1)
                peak = harness.rss_kib(srv.proc.pid)
                print(f"bodies: RSS +{peak - start} KiB with 210 stalled bodies", file=sys.stderr)
                self.assertLess(peak - start, 100 * 1024, f"RSS {start} KiB before, {peak} KiB with stalled bodies")
                for s in socks:
                    took = closed_by_server(s, max(1, opened + 16 - time.time()))
                    self.assertIsNotNone(took, "a stalled body kept its connection")
                self.assertLess(time.time() - opened, 16)
                result, err = load_result(player, self)
                self.assertEqual((result["lost"], result["dropped"], result["failed"]), (0, 0, 0), err)
                self.assertEqual(result["playing_at_end"], 1, err)
                for s in socks:
                    s.close()
                socks = []
                time.sleep(0.5)
                self.assertLess(harness.open_fds(srv.proc.pid), fds + 10)
                end = harness.rss_kib(srv.proc.pid)
                print(f"bodies: RSS +{end - start} KiB after they were closed", file=sys.stderr)
                self.assertLess(end - start, 30 * 1024, f"RSS {start} KiB before, {end} KiB after")
                # The listeners still serve.
                streams = harness.ffprobe_streams(f"http://127.0.0.1:{hdl}/live/steady.flv")
                self.assertIn("h264", [s["codec_name"] for s in streams])
                self.assertIsNone(srv.proc.poll())
            finally:
                for s in socks:
                    s.close()
                if player:
                    harness.stop_process(player)
                harness.stop_process(pub)


def send_queues(port):
    """Send-Q of every established connection from the server's port: bytes the
    kernel holds for the server's peers."""
    out = subprocess.run(
        ["ss", "-tnH", "state", "established", f"( sport = :{port} )"], capture_output=True, text=True, check=True
    ).stdout
    queued = []
    for line in out.splitlines():
        f = line.split()
        at = next(i for i, x in enumerate(f) if x.endswith(f":{port}"))
        queued.append(int(f[at - 1]))
    return queued


class StalledPlayersTest(unittest.TestCase):
    """HTTP-FLV players that stop reading at once (a 4 KiB receive buffer, never
    read), beside a steady player: each stalled one holds only a small send
    buffer, they are closed after the stall time-out, and the steady player loses
    nothing."""

    def test_stalled_players_are_closed_and_hold_little(self):
        rtmp, hdl = harness.free_port(), harness.free_port()
        with harness.Server(
            {"RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"}, "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"}}, ports=[rtmp, hdl]
        ) as srv:
            pub = subprocess.Popen(
                [LOAD, "publish", f"rtmp://127.0.0.1:{rtmp}/live/steady", "--duration", "45", "--bitrate", "2000000"],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            stalled, player = [], None
            try:
                time.sleep(3)  # a group of pictures, and a measured rate
                fds = harness.open_fds(srv.proc.pid)
                player = load_play(f"http://127.0.0.1:{hdl}/live/steady.flv", 30)
                opened = time.time()
                for _ in range(100):
                    s = socket.socket()
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    s.connect(("127.0.0.1", hdl))
                    s.sendall(b"GET /live/steady.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    stalled.append(s)  # never read
                time.sleep(8)  # before the time-out: the send buffers are as full as they get
                queued = send_queues(hdl)
                print(
                    f"stalled players: {len(queued)} connections hold {sum(queued) // 1024} KiB "
                    f"(largest {max(queued) // 1024} KiB) after 8 s",
                    file=sys.stderr,
                )
                self.assertLess(max(queued), 1200 * 1024)
                self.assertLess(sum(queued), 100 * 1024 * 1024)
                # Reading them would make them players again: the server's side tells.
                while len(send_queues(hdl)) > 1 and time.time() < opened + 25:
                    time.sleep(0.2)
                took = time.time() - opened
                print(f"stalled players: {len(send_queues(hdl)) - 1} left after {took:.1f} s", file=sys.stderr)
                self.assertEqual(len(send_queues(hdl)), 1, "stalled players kept their connections")
                self.assertGreater(took, 10)
                self.assertEqual(srv.stdout().count("took nothing for 10 s, closing"), 100)
                result, err = load_result(player, self)
                self.assertEqual((result["lost"], result["dropped"], result["failed"]), (0, 0, 0), err)
                self.assertEqual(result["playing_at_end"], 1, err)
                for s in stalled:
                    s.close()
                stalled = []
                time.sleep(0.5)
                self.assertLess(harness.open_fds(srv.proc.pid), fds + 10)
                streams = harness.ffprobe_streams(f"http://127.0.0.1:{hdl}/live/steady.flv")
                self.assertIn("h264", [s["codec_name"] for s in streams])
                self.assertIsNone(srv.proc.poll())
            finally:
                for s in stalled:
                    s.close()
                if player:
                    harness.stop_process(player)
                harness.stop_process(pub)


def latest_summary(port):
    """The first summary event of a new /api/summary client (the summary as last
    collected), or None when the feed ends first."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(b"GET /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        buf = b""
        while True:
            start = buf.find(b"\ndata: ")
            end = buf.find(b"\n\n", start + 1) if start >= 0 else -1
            if end >= 0:
                return json.loads(buf[start + 7 : end])
            chunk = s.recv(1 << 20)
            if not chunk:
                return None
            buf += chunk
    finally:
        s.close()


if __name__ == "__main__":
    unittest.main()
