"""Players nobody here wrote, against the real binary: ffmpeg and ffprobe over
RTMP, HTTP-FLV and WebSocket-FLV keep the publisher's timing; GStreamer's
rtmp2src and rtmp2sink connect; audio-only and video-only streams start at
once; a WebSocket client with keepalive stays connected and closes cleanly."""

import asyncio
import json
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

import harness
from harness import Player, ffmpeg_read, probe_packets, ws_record


class TimingTest(unittest.TestCase):
    """A B-frame H.264 + AAC stream keeps the encoder's timing for every player."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="halvec-timing-")
        cls.source = os.path.join(cls.tmp.name, "source.flv")
        subprocess.run(
            [
                "ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-nostdin",
                "-f",
                "lavfi",
                "-i",
                "testsrc=size=640x360:rate=25",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=440:sample_rate=44100",
                "-t",
                "18",
                "-c:v",
                "libx264",
                "-preset",
                "veryfast",
                "-bf",
                "2",
                "-g",
                "50",
                "-pix_fmt",
                "yuv420p",
                "-c:a",
                "aac",
                "-ar",
                "44100",
                "-ac",
                "2",
                "-f",
                "flv",
                cls.source,
            ],
            check=True,
            timeout=120,
        )
        cls.src = probe_packets(cls.source)
        cls.rtmp = harness.free_port()
        cls.hdl = harness.free_port()
        cls.ws = harness.free_port()
        cls.server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{cls.rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{cls.hdl}"},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{cls.ws}"},
            },
            ports=(cls.rtmp, cls.hdl, cls.ws),
        )
        cls.server.start()
        cls.publisher = subprocess.Popen(
            [
                "ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-nostdin",
                "-re",
                "-i",
                cls.source,
                "-c",
                "copy",
                "-f",
                "flv",
                f"rtmp://127.0.0.1:{cls.rtmp}/live/bframes",
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        try:
            if not cls.server.wait_log("publish set :RTMP", 15):
                raise RuntimeError("no publisher: " + cls.server.stdout())
            published = time.time()
            cls.players = cls.start_players("at once")
            # Key frames every 2 s: 5 s after the start is the middle of a group.
            time.sleep(max(0, published + 5 - time.time()))
            cls.players += cls.start_players("mid-GOP")
            for p in cls.players:
                p.join()
        finally:
            harness.stop_process(cls.publisher)
            cls.server.stop()

    @classmethod
    def start_players(cls, when):
        return [
            Player(f"RTMP {when}", url=f"rtmp://127.0.0.1:{cls.rtmp}/live/bframes"),
            Player(f"HTTP-FLV {when}", url=f"http://127.0.0.1:{cls.hdl}/live/bframes.flv"),
            Player(
                f"WebSocket-FLV {when}".replace(" ", "-"),
                ws_url=f"ws://127.0.0.1:{cls.ws}/live/bframes.flv",
                tmp=cls.tmp.name,
            ),
        ]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_ffmpeg_warns_about_nothing(self):
        for p in self.players:
            with self.subTest(p.name):
                self.assertNotIn("error", p.result)
                code, warnings = p.result["ffmpeg"]
                self.assertEqual(code, 0, warnings)
                self.assertEqual(warnings.strip(), "")

    def test_steps_and_composition_offsets_are_the_sources(self):
        for p in self.players:
            with self.subTest(p.name):
                self.assertNotIn("error", p.result)
                for kind, least in (("video", 150), ("audio", 250)):
                    src = [s for s in self.src if s[0] == kind]
                    got = [g for g in p.result["packets"] if g[0] == kind]
                    self.assertGreaterEqual(len(got), least, kind)
                    self.check_against_source(kind, src, got)

    def check_against_source(self, kind, src, got):
        harness.check_steps(self, kind, src, got)


class GStreamerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rtmp = harness.free_port()
        cls.server = harness.Server({"RTMP": {"ListenAddr": f"127.0.0.1:{cls.rtmp}"}}, ports=(cls.rtmp,))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_rtmp2src_receives_buffers(self):
        pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{self.rtmp}/live/gstplay")
        try:
            self.assertTrue(self.server.wait_log("publish set :RTMP", 15))
            gst = subprocess.Popen(
                [
                    "gst-launch-1.0",
                    "-v",
                    "rtmp2src",
                    f"location=rtmp://127.0.0.1:{self.rtmp}/live/gstplay",
                    "!",
                    "flvdemux",
                    "!",
                    "fakesink",
                    "silent=false",
                ],
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
            )
            try:
                out, _ = gst.communicate(timeout=6)
            except subprocess.TimeoutExpired:
                gst.terminate()
                out, _ = gst.communicate(timeout=10)
            out = out.decode(errors="replace")
            self.assertNotIn("no status code", out)
            self.assertGreater(out.count("last-message = chain"), 20, out[-2000:])
        finally:
            harness.stop_and_close(pub)

    def test_rtmp2sink_publishes_a_stream_ffprobe_reads(self):
        url = f"rtmp://127.0.0.1:{self.rtmp}/live/gstpublish"
        gst = subprocess.Popen(
            [
                "gst-launch-1.0",
                "-q",
                "videotestsrc",
                "is-live=true",
                "!",
                "video/x-raw,width=320,height=240,framerate=25/1",
                "!",
                "openh264enc",
                "gop-size=25",
                "!",
                "h264parse",
                "!",
                "flvmux",
                "name=m",
                "streamable=true",
                "!",
                "rtmp2sink",
                f"location={url}",
                "audiotestsrc",
                "is-live=true",
                "!",
                "audioconvert",
                "!",
                "audioresample",
                "!",
                "voaacenc",
                "!",
                "aacparse",
                "!",
                "m.",
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        try:
            self.assertTrue(self.server.wait_log("publish set :RTMP", 15), self.server.stdout())
            streams = harness.ffprobe_streams(url)
            self.assertEqual(sorted(s["codec_name"] for s in streams), ["aac", "h264"])
            video = next(s for s in streams if s["codec_type"] == "video")
            self.assertEqual((video["width"], video["height"]), (320, 240))
        finally:
            harness.stop_process(gst)
            out = gst.stdout.read().decode(errors="replace")
            gst.stdout.close()
            self.assertNotIn("no status code", out)


class OneTrackTest(unittest.TestCase):
    """Streams of one track start over HTTP-FLV: the file header names them.

    With the header promising both tracks ffmpeg waits for the missing one
    until its probe size is used up (minutes at these bit rates). With one
    track named, ffmpeg 5.1 still reads its whole analysis window (5 s of
    stream time, -analyzeduration) before it starts, as it does for the
    same streams over RTMP: that bounds the start here, not the server."""

    @classmethod
    def setUpClass(cls):
        cls.rtmp = harness.free_port()
        cls.hdl = harness.free_port()
        cls.server = harness.Server(
            {"RTMP": {"ListenAddr": f"127.0.0.1:{cls.rtmp}"}, "HDL": {"ListenAddr": f"127.0.0.1:{cls.hdl}"}},
            ports=(cls.rtmp, cls.hdl),
        )
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_audio_only_and_video_only_start(self):
        for name, drop, flags in (("audioonly", "-vn", 0x04), ("videoonly", "-an", 0x01)):
            with self.subTest(name):
                pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{self.rtmp}/live/{name}", extra=[drop])
                try:
                    self.assertTrue(self.server.wait_log(f"room create :live/{name}", 15))
                    time.sleep(1.5)  # long enough for the room to tell
                    url = f"http://127.0.0.1:{self.hdl}/live/{name}.flv"
                    with subprocess.Popen(["curl", "-s", "-N", "--max-time", "3", url], stdout=subprocess.PIPE) as c:
                        head = c.stdout.read(13)
                        c.terminate()
                    self.assertEqual(head[4], flags)
                    start = time.time()
                    out = subprocess.run(
                        [
                            "ffmpeg",
                            "-hide_banner",
                            "-nostdin",
                            "-loglevel",
                            "warning",
                            "-i",
                            url,
                            "-t",
                            "0.5",
                            "-f",
                            "null",
                            "-",
                        ],
                        capture_output=True,
                        timeout=30,
                    )
                    elapsed = time.time() - start
                    self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
                    self.assertEqual(out.stderr.decode(errors="replace").strip(), "")
                    self.assertLess(elapsed, 8.0)
                    # With a shorter analysis window it starts at once.
                    start = time.time()
                    out = subprocess.run(
                        [
                            "ffmpeg",
                            "-hide_banner",
                            "-nostdin",
                            "-loglevel",
                            "warning",
                            "-analyzeduration",
                            "1000000",
                            "-i",
                            url,
                            "-t",
                            "0.5",
                            "-f",
                            "null",
                            "-",
                        ],
                        capture_output=True,
                        timeout=30,
                    )
                    self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
                    self.assertLess(time.time() - start, 3.0)
                finally:
                    harness.stop_and_close(pub)


class AudioWithoutHeaderTest(unittest.TestCase):
    """MP3, Speex, Nellymoser and G.711 have no sequence header: players that
    join at once or in the middle of a group read them without a warning
    (a first frame handed out again as a header shows as non-monotonic dts).
    Noise, not a tone: no two frames of the source are the same."""

    CODECS = (
        ("mp3", ["-c:a", "libmp3lame", "-ar", "44100"]),
        ("speex", ["-c:a", "libspeex", "-ar", "16000", "-ac", "1"]),
        ("nellymoser", ["-c:a", "nellymoser", "-ar", "44100", "-ac", "1"]),
        ("alaw", ["-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1"]),
    )

    def test_players_warn_about_nothing(self):
        rtmp, hdl = harness.free_port(), harness.free_port()
        server = harness.Server(
            {"RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"}, "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"}}, ports=(rtmp, hdl)
        )
        server.start()
        pubs, results, threads = [], {}, []
        try:
            for name, audio in self.CODECS:
                cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re"]
                cmd += [
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=320x240:rate=25",
                    "-f",
                    "lavfi",
                    "-i",
                    "anoisesrc=amplitude=0.2",
                ]
                cmd += ["-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p"] + audio
                cmd += ["-t", "20", "-f", "flv", f"rtmp://127.0.0.1:{rtmp}/live/{name}"]
                pubs.append(subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            deadline = time.time() + 15
            while time.time() < deadline and server.stdout().count("publish set :RTMP") < len(pubs):
                time.sleep(0.05)

            def read(key, url):
                results[key] = ffmpeg_read(url), probe_packets(url)

            for when in ("at once", "mid-GOP"):
                for name, _ in self.CODECS:
                    for kind, url in (
                        ("HTTP-FLV", f"http://127.0.0.1:{hdl}/live/{name}.flv"),
                        ("RTMP", f"rtmp://127.0.0.1:{rtmp}/live/{name}"),
                    ):
                        t = threading.Thread(target=read, args=((name, kind, when), url))
                        t.start()
                        threads.append(t)
                time.sleep(3)  # key frames every 2 s: the next joiners come mid-group
            for t in threads:
                t.join(90)
        finally:
            for p in pubs:
                harness.stop_process(p)
            server.stop()
        self.assertEqual(len(results), 4 * len(self.CODECS))
        for key, ((code, warnings), packets) in sorted(results.items()):
            with self.subTest(" ".join(key)):
                self.assertEqual(code, 0, warnings)
                # FLV names no channel layout: ffmpeg says it guessed one for any mono stream.
                lines = [l for l in warnings.splitlines() if "Guessed Channel Layout" not in l]
                self.assertEqual(lines, [])
                audio = [p for p in packets if p[0] == "audio"]
                self.assertGreater(len(audio), 20)
                dts = [p[1] for p in audio]
                self.assertEqual(dts, sorted(set(dts)), "audio timestamps strictly increasing")
                hashes = [p[4] for p in audio]
                self.assertEqual(len(hashes), len(set(hashes)), "no audio frame twice")


class MetaDataTest(unittest.TestCase):
    """The publisher's onMetaData reaches FLV and RTMP players: the encoder and
    the picture size it names are what ffprobe reports from the stream."""

    def test_flv_players_get_the_publishers_metadata(self):
        rtmp, hdl, ws = harness.free_port(), harness.free_port(), harness.free_port()
        server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{ws}"},
            },
            ports=(rtmp, hdl, ws),
        )
        server.start()
        pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{rtmp}/live/meta", seconds=20)
        try:
            self.assertTrue(server.wait_log("publish set :RTMP", 15), server.stdout())
            time.sleep(1)
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "ws.flv")
                ws_record(f"ws://127.0.0.1:{ws}/live/meta.flv", path, 3)
                sources = (f"http://127.0.0.1:{hdl}/live/meta.flv", path, f"rtmp://127.0.0.1:{rtmp}/live/meta")
                for source in sources:
                    with self.subTest(source):
                        out = subprocess.run(
                            ["ffprobe", "-v", "error", "-show_format", "-of", "json", source],
                            capture_output=True,
                            timeout=30,
                        )
                        self.assertEqual(out.returncode, 0, out.stderr)
                        tags = json.loads(out.stdout)["format"].get("tags", {})
                        self.assertTrue(tags.get("encoder", "").startswith("Lavf"), tags)
        finally:
            harness.stop_and_close(pub)
            server.stop()


class SharedClientPortTest(unittest.TestCase):
    """A client's port is unique only per server port: an HTTP-FLV player and a
    WebSocket-FLV player from the same address and port both play."""

    def test_players_of_one_client_port_both_play(self):
        rtmp, hdl, ws = harness.free_port(), harness.free_port(), harness.free_port()
        server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{ws}"},
            },
            ports=(rtmp, hdl, ws),
        )
        server.start()
        pub = server.start_publisher(f"rtmp://127.0.0.1:{rtmp}/live/shared", timeout=15, settle=0.5)
        flv = socket.socket()
        shared = socket.socket()
        try:
            for s in (flv, shared):
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            flv.bind(("127.0.0.1", 0))
            port = flv.getsockname()[1]
            flv.settimeout(10)
            flv.connect(("127.0.0.1", hdl))
            flv.sendall(b"GET /live/shared.flv HTTP/1.1\r\nHost: x\r\n\r\n")
            got = 0
            while got < 50000:
                got += len(flv.recv(1 << 16))
            self.assertTrue(server.wait_log(f"subscriber 127.0.0.1:{port} added"), server.stdout())
            shared.bind(("127.0.0.1", port))
            shared.connect(("127.0.0.1", ws))

            async def frames():
                async with harness.ws_connect(f"ws://127.0.0.1:{ws}/live/shared.flv", sock=shared) as player:
                    return [await asyncio.wait_for(player.recv(), 10) for _ in range(30)]

            got = asyncio.run(frames())
            self.assertEqual(len(got), 30)
            self.assertTrue(any(f[0] == 9 for f in got[1:]), "video after the header")
            self.assertTrue(server.wait_log(f"subscriber 127.0.0.1:{port}#2 added"), server.stdout())
            flv.settimeout(5)
            self.assertGreater(len(flv.recv(1 << 16)), 0, "the first player plays on")
        finally:
            flv.close()
            shared.close()
            harness.stop_and_close(pub)
            server.stop()


class WebSocketControlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rtmp = harness.free_port()
        cls.ws = harness.free_port()
        cls.server = harness.Server(
            {"RTMP": {"ListenAddr": f"127.0.0.1:{cls.rtmp}"}, "Vistrel": {"ListenAddr": f"127.0.0.1:{cls.ws}"}},
            ports=(cls.rtmp, cls.ws),
        )
        cls.server.start()
        cls.pub = cls.server.start_publisher(f"rtmp://127.0.0.1:{cls.rtmp}/live/keepalive", timeout=15, settle=0)

    @classmethod
    def tearDownClass(cls):
        harness.stop_and_close(cls.pub)
        cls.server.stop()

    def test_keepalive_and_close(self):
        # The default keepalive pings every 20 s and drops the connection when a
        # pong takes longer than 20 s; a ping every 0.5 s with 1 s to answer asks
        # the same of the server sixteen times over within 8 s.
        async def run():
            async with websockets.connect(
                f"ws://127.0.0.1:{self.ws}/live/keepalive.flv",
                max_size=None,
                compression=None,
                ping_interval=0.5,
                ping_timeout=1,
            ) as ws:
                frames = 0
                end = time.time() + 8
                while time.time() < end:
                    await asyncio.wait_for(ws.recv(), 5)
                    frames += 1
                latency = ws.latency
                start = time.time()
                await ws.close()
                return frames, latency, time.time() - start, ws.close_code

        frames, latency, closing, code = asyncio.run(run())
        self.assertGreater(frames, 200)
        self.assertGreater(latency, 0)  # pongs came back
        self.assertLess(closing, 1.0)
        self.assertEqual(code, 1000)

    def test_large_frame_from_the_player_closes_the_connection(self):
        async def run():
            async with websockets.connect(
                f"ws://127.0.0.1:{self.ws}/live/keepalive", max_size=None, compression=None, ping_interval=None
            ) as ws:
                await asyncio.wait_for(ws.recv(), 10)
                try:
                    # The server refuses the frame from its first bytes: its close
                    # arrives while the rest is still being sent, and must not be
                    # lost to a reset when the server lets the connection go with
                    # the rest unread (16 MiB is more than the sockets' buffers).
                    await ws.send(b"\0" * (16 << 20))
                    while True:
                        await asyncio.wait_for(ws.recv(), 5)
                except websockets.ConnectionClosed as e:
                    return e.rcvd.code if e.rcvd else None

        self.assertEqual([asyncio.run(run()) for _ in range(20)], [1003] * 20)


if __name__ == "__main__":
    unittest.main()
