"""HTTP-FLV playback against real clients: ffprobe, ffmpeg, curl and raw sockets
reading a stream that ffmpeg publishes over RTMP."""

import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import wire


class HDLTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rtmp = harness.free_port()
        cls.http = harness.free_port()
        cls.server = harness.Server(
            {"RTMP": {"ListenAddr": f"127.0.0.1:{cls.rtmp}"}, "HDL": {"ListenAddr": f"127.0.0.1:{cls.http}"}},
            ports=(cls.rtmp, cls.http),
        )
        cls.server.start()
        cls.pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{cls.rtmp}/live/test")
        cls.url = f"http://127.0.0.1:{cls.http}/live/test.flv"
        # Wait until the room exists: HDL answers 404 before that.
        deadline = time.time() + 20
        while time.time() < deadline:
            s = wire.open_player(cls.http, "/live/test.flv")
            head, _ = wire.read_head(s)
            s.close()
            if head.startswith("HTTP/1.1 200"):
                break
            time.sleep(0.2)
        else:
            raise RuntimeError("stream never became playable: " + cls.server.stdout())

    @classmethod
    def tearDownClass(cls):
        harness.stop_process(cls.pub)
        cls.server.stop()

    def test_ffprobe_sees_both_tracks(self):
        streams = harness.ffprobe_streams(self.url)
        video = [s for s in streams if s["codec_type"] == "video"]
        audio = [s for s in streams if s["codec_type"] == "audio"]
        self.assertEqual(len(video), 1)
        self.assertEqual(len(audio), 1)
        self.assertEqual((video[0]["codec_name"], video[0]["width"], video[0]["height"]), ("h264", 1280, 720))
        self.assertEqual((audio[0]["codec_name"], audio[0]["sample_rate"], audio[0]["channels"]), ("aac", "44100", 2))

    def test_ffmpeg_decodes_without_error(self):
        out = subprocess.run(
            ["ffmpeg", "-hide_banner", "-v", "error", "-i", self.url, "-t", "5", "-f", "null", "-"],
            capture_output=True,
            timeout=60,
        )
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
        # Live streams take room timestamps (arrival time in ms), so two frames may
        # share one; the null muxer's note about that is no decoding error.
        errors = [
            l
            for l in out.stderr.decode(errors="replace").splitlines()
            if "non monotonically increasing dts" not in l and "Last message repeated" not in l
        ]
        self.assertEqual(errors, [])

    def test_curl_headers_and_body(self):
        with tempfile.TemporaryDirectory() as d:
            head = os.path.join(d, "head")
            body = os.path.join(d, "body")
            out = subprocess.run(
                ["curl", "-sS", "--max-time", "3", "-D", head, "-o", body, self.url], capture_output=True, timeout=30
            )
            self.assertIn(out.returncode, (0, 28), out.stderr)  # 28: the stream outlived --max-time
            with open(head, "rb") as f:
                lines = f.read().decode().split("\r\n")
            with open(body, "rb") as f:
                data = f.read()
        self.assertEqual(lines[0], "HTTP/1.1 200 OK")
        fields = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        self.assertEqual(fields.get("content-type"), "video/x-flv")
        self.assertEqual(fields.get("transfer-encoding"), "chunked")
        self.assertNotIn("content-length", fields)
        self.assertEqual(data[:13], wire.FLV_HEADER)
        self.assertGreater(len(data), 100000)  # three seconds of 720p

    def test_sequence_headers_come_first(self):
        s = wire.open_player(self.http, "/live/test.flv")
        head, rest = wire.read_head(s)
        self.assertTrue(head.startswith("HTTP/1.1 200"))
        d = wire.Dechunker(s, rest)
        self.assertEqual(d.read(13), wire.FLV_HEADER)
        seen = {}
        for _ in range(40):
            t, ts, payload, prev = wire.read_tag(d)
            self.assertEqual(prev, len(payload) + 11)
            if t not in seen:
                seen[t] = payload
        s.close()
        self.assertEqual(seen[9][:2], b"\x17\x00")  # AVC sequence header
        self.assertEqual(seen[8][0] >> 4, 10)  # AAC
        self.assertEqual(seen[8][1], 0)  # AAC sequence header

    def test_path_without_room_is_404(self):
        for path in ("/live/nothing.flv", "/nothing", "/live/test.flv.flv"):
            s = wire.open_player(self.http, path)
            head, _ = wire.read_head(s)
            s.close()
            self.assertTrue(head.startswith("HTTP/1.1 404 "), (path, head))

    def test_two_hundred_players(self):
        n = 200
        results = [None] * n

        def play(i):
            try:
                s = wire.open_player(self.http, "/live/test.flv", timeout=20)
                head, rest = wire.read_head(s)
                d = wire.Dechunker(s, rest)
                if d.read(13) != wire.FLV_HEADER:
                    results[i] = "bad header"
                    return
                got = 0
                while got < 200000:
                    _, _, payload, _ = wire.read_tag(d)
                    got += len(payload)
                s.close()
                results[i] = "ok"
            except Exception as e:  # noqa: BLE001 - reported below
                results[i] = repr(e)

        threads = [threading.Thread(target=play, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        bad = [(i, r) for i, r in enumerate(results) if r != "ok"]
        self.assertEqual(bad, [])

    def test_stalled_player_does_not_slow_others(self):
        stalled = wire.open_player(self.http, "/live/test.flv", rcvbuf=16384)
        try:
            s = wire.open_player(self.http, "/live/test.flv")
            head, rest = wire.read_head(s)
            d = wire.Dechunker(s, rest)
            d.read(13)
            start = time.time()
            first = last = None
            while time.time() - start < 8:
                t, ts, payload, _ = wire.read_tag(d)
                if t == 9 and payload[1] == 1:
                    first = ts if first is None else first
                    last = ts
            s.close()
            # The reader kept pace with the live stream although the other player stalled.
            self.assertGreater(last - first, 6500)
        finally:
            stalled.close()


class ListenerTest(unittest.TestCase):
    def test_address_in_use_is_fatal(self):
        for plugin in ("HDL", "Vistrel"):
            with socket.socket() as busy:
                busy.bind(("127.0.0.1", 0))
                busy.listen()
                port = busy.getsockname()[1]
                server = harness.Server({plugin: {"ListenAddr": f"127.0.0.1:{port}"}})
                server.start()
                try:
                    server.proc.wait(10)
                finally:
                    server.stop()
                self.assertEqual(server.proc.returncode, 1, plugin)
                self.assertIn(f"listen tcp 127.0.0.1:{port}: bind: Address already in use", server.stdout(), plugin)

    def test_plugin_without_section_stays_idle(self):
        # Without their sections neither player starts (an empty address would mean port 80).
        rtmp = harness.free_port()
        with harness.Server({"RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"}}, ports=(rtmp,)) as server:
            self.assertIn("install plugin Vistrel", server.stderr())
            time.sleep(0.5)
            self.assertNotIn("HDL start at", server.stdout() + server.stderr())
            self.assertNotIn("server Vistrel start at", server.stdout() + server.stderr())


if __name__ == "__main__":
    unittest.main()
