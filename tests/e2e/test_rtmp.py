"""RTMP end to end: ffmpeg, ffprobe, rtmpdump and nginx-rtmp against the real server."""

import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import textwrap
import time
import unittest

import harness
import wire

NGINX_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"


# ---- helpers ----


def start_player(url, progress_path, seconds=None):
    """ffmpeg decoding url to nothing, writing its progress (frame=N lines) to a file."""
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-rw_timeout", "15000000", "-i", url]
    if seconds:
        cmd += ["-t", str(seconds)]
    cmd += ["-progress", progress_path, "-f", "null", "-"]
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def frames_in(progress_path):
    try:
        with open(progress_path) as f:
            found = re.findall(r"^frame=(\d+)", f.read(), re.M)
    except FileNotFoundError:
        return 0
    return int(found[-1]) if found else 0


def wait_frames(progress_path, at_least, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if frames_in(progress_path) >= at_least:
            return True
        time.sleep(0.2)
    return False


DECODE_ERRORS = re.compile(r"error while decoding|decode_slice|concealing|corrupt|invalid nal|missing picture", re.I)


class RtmpTest(unittest.TestCase):
    def setUp(self):
        self.port = harness.free_port()
        self.server = harness.Server({"RTMP": {"ListenAddr": f"127.0.0.1:{self.port}"}}, ports=[self.port])
        self.server.start()
        self.addCleanup(self.server.stop)
        self.tmp = tempfile.TemporaryDirectory(prefix="halvec-rtmp-")
        self.addCleanup(self.tmp.cleanup)

    def url(self, name="live/test"):
        return f"rtmp://127.0.0.1:{self.port}/{name}"

    def publish(self, name="live/test", seconds=None):
        p = harness.ffmpeg_publish(self.url(name), seconds=seconds)
        self.addCleanup(harness.stop_and_close, p)
        return p

    def player(self, name="live/test", seconds=None, tag="player"):
        progress = os.path.join(self.tmp.name, f"{tag}.progress")
        p = start_player(self.url(name), progress, seconds)
        self.addCleanup(harness.stop_and_close, p)
        return p, progress

    def test_ffprobe_reports_the_published_streams(self):
        self.publish()
        streams = {s["codec_type"]: s for s in harness.wait_playable(self.url())}
        v, a = streams["video"], streams["audio"]
        self.assertEqual((v["codec_name"], v["width"], v["height"]), ("h264", 1280, 720))
        self.assertEqual((a["codec_name"], a["sample_rate"], a["channels"]), ("aac", "44100", 2))
        self.assertIn("live/test", self.server.stdout())

    def test_ffmpeg_decodes_five_seconds(self):
        self.publish()
        harness.wait_playable(self.url())
        p, progress = self.player(seconds=5)
        _, err = p.communicate(timeout=60)
        err = err.decode(errors="replace")
        self.assertEqual(p.returncode, 0, err)
        self.assertIsNone(DECODE_ERRORS.search(err), err)
        # 5 s of 25 fps video, less what a player may start late by.
        self.assertGreaterEqual(frames_in(progress), 100, err)

    def test_rtmpdump_records_a_readable_flv(self):
        self.publish()
        harness.wait_playable(self.url())
        out = os.path.join(self.tmp.name, "dump.flv")
        # rtmpdump leaves stopping a live stream to the server; an interrupt
        # makes it finish the file and exit.
        r = subprocess.Popen(
            ["rtmpdump", "-q", "--live", "-r", self.url(), "-o", out], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
        )
        self.addCleanup(harness.stop_and_close, r)
        time.sleep(6)
        if r.poll() is not None:
            self.fail("rtmpdump ended early: " + r.stderr.read().decode(errors="replace"))
        r.send_signal(signal.SIGINT)
        r.wait(timeout=10)
        streams = {s["codec_type"]: s for s in harness.ffprobe_streams(out)}
        self.assertEqual(streams["video"]["codec_name"], "h264")
        self.assertEqual((streams["video"]["width"], streams["video"]["height"]), (1280, 720))
        self.assertEqual((streams["audio"]["codec_name"], streams["audio"]["sample_rate"]), ("aac", "44100"))
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts", "-of", "csv=p=0", out],
            capture_output=True,
            timeout=30,
        )
        pts = [int(x) for x in probe.stdout.split()]
        self.assertGreaterEqual(len(pts), 100, "fewer than 4 s of video")
        self.assertGreaterEqual(max(pts) - min(pts), 4000)

    def test_second_publisher_is_refused_and_first_keeps_streaming(self):
        first = self.publish()
        harness.wait_playable(self.url())
        c = wire.RtmpClient(self.port)
        self.addCleanup(c.close)
        c.connect()
        sid = c.create_stream()
        c.publish("test", sid)
        msg_sid, values = c.wait_command("NetStream.Publish.BadName")
        status = [v for v in values if isinstance(v, dict)][0]
        self.assertEqual(status["level"], "error")
        self.assertEqual(msg_sid, sid)
        # The refused client keeps its connection: another command is still answered.
        self.assertEqual(c.create_stream(tid=3), sid + 1)
        self.assertIsNone(first.poll())
        harness.wait_playable(self.url(), timeout=10)

    def test_bad_handshakes_are_logged_and_closed(self):
        cases = [
            ("version 6", b"\x06" + bytes(1536), "C0 Error"),
            ("no digest", b"\x03" + bytes(4) + b"\x09\x00\x7c\x02" + os.urandom(1528), "Client scheme error"),
        ]
        for name, hello, line in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    s.sendall(hello)
                    self.assertEqual(s.recv(4096), b"", "the server must answer nothing and close")
                self.assertTrue(self.server.wait_log(line, timeout=5), self.server.stdout())

    def test_clients_that_stall_before_connecting_are_closed(self):
        # All at once, so that the cases share one wait for the deadline.
        handshake = b"\x03" + bytes(1536)
        cases = [
            ("nothing sent", b""),
            ("half of C0+C1", handshake[:700]),
            ("handshake without connect", handshake + bytes(1536)),
        ]
        socks = []
        for name, sent in cases:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
            self.addCleanup(s.close)
            s.sendall(sent)
            socks.append((name, s))
        start = time.time()
        for name, s in socks:
            with self.subTest(name):
                while s.recv(4096):  # the handshake answer, if any, then the end
                    pass
                self.assertGreater(time.time() - start, 8, "closed before the deadline")
        self.assertLess(time.time() - start, 15)

    def test_stream_ids_count_up_across_connections(self):
        a = wire.RtmpClient(self.port)
        self.addCleanup(a.close)
        a.connect()
        first = a.create_stream()
        b = wire.RtmpClient(self.port)
        self.addCleanup(b.close)
        b.connect()
        self.assertEqual(b.create_stream(), first + 1)
        self.assertGreaterEqual(first, 65)

    def test_publish_start_answer(self):
        c = wire.RtmpClient(self.port)
        self.addCleanup(c.close)
        c.connect()
        sid = c.create_stream()
        c.publish("own?token=1", sid)
        msg_sid, values = c.wait_command("NetStream.Publish.Start")
        self.assertEqual(msg_sid, sid)
        # Stream Begin (user control event 0) for the new stream came first.
        self.assertIn((4, struct.pack(">HI", 0, sid)), [(t, body) for t, _, body in c.messages])

    def test_player_that_starts_first_gets_the_stream(self):
        p, progress = self.player(name="live/early", seconds=4)
        time.sleep(1.5)
        self.assertIsNone(p.poll(), "the player must wait for a publisher")
        self.publish(name="live/early")
        _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err.decode(errors="replace"))
        self.assertGreaterEqual(frames_in(progress), 60)

    def test_publisher_leaving_ends_every_player(self):
        pub = self.publish()
        harness.wait_playable(self.url())
        players = [self.player(tag=f"p{i}") for i in range(2)]
        for _, progress in players:
            self.assertTrue(wait_frames(progress, 25), "player got no media")
        harness.stop_and_close(pub)
        for p, _ in players:
            p.wait(timeout=20)  # raises if a player is left hanging

    def test_player_leaving_leaves_the_others_playing(self):
        self.publish()
        harness.wait_playable(self.url())
        (a, pa), (b, pb) = self.player(tag="a"), self.player(tag="b")
        self.assertTrue(wait_frames(pa, 25) and wait_frames(pb, 25), "players got no media")
        harness.stop_and_close(a)
        before = frames_in(pb)
        self.assertTrue(wait_frames(pb, before + 50, timeout=20), "the remaining player stalled")
        self.assertIsNone(b.poll())


@unittest.skipUnless(os.path.exists(NGINX_MODULE), "nginx-rtmp is not installed")
class NginxRelayTest(unittest.TestCase):
    """nginx-rtmp as a peer: it pushes a stream into the server and pulls one out of it."""

    def setUp(self):
        self.port = harness.free_port()
        self.nginx_port = harness.free_port()
        self.server = harness.Server({"RTMP": {"ListenAddr": f"127.0.0.1:{self.port}"}}, ports=[self.port])
        self.server.start()
        self.addCleanup(self.server.stop)
        self.dir = tempfile.TemporaryDirectory(prefix="halvec-nginx-")
        self.addCleanup(self.dir.cleanup)
        conf = os.path.join(self.dir.name, "nginx.conf")
        with open(conf, "w") as f:
            f.write(
                textwrap.dedent(
                    f"""\
                load_module {NGINX_MODULE};
                daemon off;
                master_process on;
                worker_processes 1;
                pid {self.dir.name}/nginx.pid;
                error_log {self.dir.name}/error.log info;
                events {{ worker_connections 64; }}
                rtmp {{
                    server {{
                        listen 127.0.0.1:{self.nginx_port};
                        application push {{
                            live on;
                            push rtmp://127.0.0.1:{self.port}/live;
                        }}
                        application pull {{
                            live on;
                            pull rtmp://127.0.0.1:{self.port}/live;
                        }}
                    }}
                }}
            """
                )
            )
        self.nginx = subprocess.Popen(
            ["nginx", "-p", self.dir.name, "-c", conf],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        self.addCleanup(harness.stop_and_close, self.nginx)
        if not harness.wait_port(self.nginx_port):
            harness.stop_and_close(self.nginx)
            self.fail("nginx did not start")

    def nginx_url(self, name):
        return f"rtmp://127.0.0.1:{self.nginx_port}/{name}"

    def test_nginx_pushes_into_the_server(self):
        p = harness.ffmpeg_publish(self.nginx_url("push/relayed"))
        self.addCleanup(harness.stop_and_close, p)
        streams = {s["codec_type"]: s for s in harness.wait_playable(f"rtmp://127.0.0.1:{self.port}/live/relayed", 30)}
        self.assertEqual((streams["video"]["codec_name"], streams["video"]["width"]), ("h264", 1280))
        self.assertEqual(streams["audio"]["codec_name"], "aac")

    def test_nginx_pulls_from_the_server(self):
        p = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{self.port}/live/origin")
        self.addCleanup(harness.stop_and_close, p)
        harness.wait_playable(f"rtmp://127.0.0.1:{self.port}/live/origin")
        streams = {s["codec_type"]: s for s in harness.wait_playable(self.nginx_url("pull/origin"), 30)}
        self.assertEqual((streams["video"]["codec_name"], streams["video"]["height"]), ("h264", 720))
        self.assertEqual(streams["audio"]["codec_name"], "aac")


if __name__ == "__main__":
    unittest.main()
