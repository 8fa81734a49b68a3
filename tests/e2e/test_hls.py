"""HLS and low-latency HLS end to end: ffmpeg publishes a B-frame H.264 + AAC
stream over RTMP, and players nobody here wrote (ffmpeg, ffprobe, GStreamer)
play it from the HLS listener in each variant; the playlist checker follows a
live stream with blocking reloads and matches every segment's timing."""

import datetime
import json
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

import harness
import hls_check
from hls_check import get

# The checker follows the stream this long (a validator's run takes a minute;
# CI keeps it shorter: HLS_CHECK_SECONDS=60 gives the full run).
CHECK_SECONDS = int(os.environ.get("HLS_CHECK_SECONDS", "20"))
SIGN_KEY = "e2e-sign-key-16b"


def publish(url, video=True, audio=True, seconds=None):
    """ffmpeg's own 1280x720 25 fps H.264 with B-frames and a key frame every
    second, and AAC 44.1 kHz stereo, in real time."""
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re"]
    if video:
        cmd += ["-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25"]
    if audio:
        cmd += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"]
    if video:
        cmd += [
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-bf",
            "2",
            "-g",
            "25",
            "-keyint_min",
            "25",
            "-sc_threshold",
            "0",
            "-pix_fmt",
            "yuv420p",
        ]
    if audio:
        cmd += ["-c:a", "aac", "-ar", "44100", "-ac", "2"]
    if seconds:
        cmd += ["-t", str(seconds)]
    cmd += ["-f", "flv", url]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Stack:
    """The server with RTMP and HLS, and ffmpeg publishing live/test."""

    def __init__(self, hls=None, video=True, audio=True, extra_sections=None):
        self.rtmp, self.http = harness.free_port(), harness.free_port()
        sections = {
            "RTMP": {"ListenAddr": f"127.0.0.1:{self.rtmp}"},
            "HLS": dict({"ListenAddr": f"127.0.0.1:{self.http}"}, **(hls or {})),
        }
        sections.update(extra_sections or {})
        self.server = harness.Server(sections, ports=(self.rtmp, self.http))
        self.video, self.audio = video, audio
        self.pub = None

    def __enter__(self):
        self.server.start()
        self.pub = publish(f"rtmp://127.0.0.1:{self.rtmp}/live/test", self.video, self.audio)
        deadline = time.time() + 15
        while time.time() < deadline:
            if get(self.http, "/live/test/index.m3u8")[0] == 200:
                return self
            time.sleep(0.2)
        self.__exit__()
        raise RuntimeError("the stream never showed up as HLS")

    def __exit__(self, *exc):
        if self.pub:
            harness.stop_process(self.pub)
        self.server.stop()

    def url(self, name="index.m3u8"):
        return f"http://127.0.0.1:{self.http}/live/test/{name}"


def quiet(stderr):
    """ffmpeg's warnings, without the one its HLS reader gives for every reload
    of a live fragmented-MP4 playlist: it makes a new init section for each
    reload and feeds it to the MP4 reader again, which then warns of a second
    moov box."""
    lines = stderr.decode(errors="replace").splitlines()
    dup = [i for i, l in enumerate(lines) if "Found duplicated MOOV Atom" in l]
    drop = set(dup) | {i + 1 for i in dup if i + 1 < len(lines) and "Last message repeated" in lines[i + 1]}
    return "\n".join(l for i, l in enumerate(lines) if i not in drop).strip()


def run_player(cmd, seconds):
    """Runs a player for `seconds`; it must still be playing then. Returns its stderr."""
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        p.wait(seconds)
        err = p.stderr.read().decode(errors="replace")
        raise AssertionError(f"{cmd[0]} ended after less than {seconds} s with {p.returncode}: {err}")
    except subprocess.TimeoutExpired:
        pass
    harness.stop_process(p)
    return p.stderr.read().decode(errors="replace")


class VariantsTest(unittest.TestCase):
    """Each variant decodes in ffmpeg, shows both tracks to ffprobe and plays in GStreamer."""

    def check_variant(self, variant):
        with Stack({"Variant": variant}) as s:
            out = subprocess.run(
                ["ffmpeg", "-hide_banner", "-loglevel", "warning", "-i", s.url(), "-t", "10", "-f", "null", "-"],
                capture_output=True,
                timeout=60,
            )
            self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
            self.assertEqual(quiet(out.stderr), "", "ffmpeg warned")
            streams = harness.ffprobe_streams(s.url())
            kinds = {st["codec_type"]: st for st in streams}
            self.assertEqual(kinds["video"]["codec_name"], "h264")
            self.assertEqual((kinds["video"]["width"], kinds["video"]["height"]), (1280, 720))
            self.assertGreater(int(kinds["video"].get("has_b_frames", 0)), 0, "B-frames kept their order")
            self.assertEqual(kinds["audio"]["codec_name"], "aac")
            err = run_player(
                [
                    "gst-launch-1.0",
                    "-q",
                    "playbin",
                    f"uri={s.url()}",
                    "video-sink=fakesink sync=true",
                    "audio-sink=fakesink sync=true",
                ],
                10,
            )
            self.assertNotIn("ERROR", err)

    def test_low_latency(self):
        self.check_variant("lowLatency")

    def test_fmp4(self):
        self.check_variant("fmp4")

    def test_mpegts(self):
        self.check_variant("mpegts")


class TracksTest(unittest.TestCase):
    def test_audio_only_and_video_only(self):
        for video, audio, want in ((False, True, {"audio"}), (True, False, {"video"})):
            with self.subTest(video=video, audio=audio), Stack(video=video, audio=audio) as s:
                _, _, body = get(s.http, "/live/test/index.m3u8")
                self.assertEqual("RESOLUTION=" in body.decode(), video, body)
                kinds = {st["codec_type"] for st in harness.ffprobe_streams(s.url())}
                self.assertEqual(kinds, want)
                out = subprocess.run(
                    ["ffmpeg", "-hide_banner", "-loglevel", "warning", "-i", s.url(), "-t", "5", "-f", "null", "-"],
                    capture_output=True,
                    timeout=60,
                )
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(quiet(out.stderr), "")


class LowLatencyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gateway = harness.free_port()
        cls.stack = Stack(
            {"SegmentCount": 4}, extra_sections={"GateWay": {"ListenAddr": f"127.0.0.1:{cls.gateway}"}}
        ).__enter__()
        cls.port = cls.stack.http
        # Until the window has moved on: the first segment is gone from it.
        deadline = time.time() + 20
        while time.time() < deadline:
            _, _, body = get(cls.port, "/live/test/media.m3u8")
            if hls_check.Playlist(body.decode()).msn >= 2:
                break
            time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        cls.stack.__exit__()

    def playlist(self):
        status, headers, body = get(self.port, "/live/test/media.m3u8")
        self.assertEqual(status, 200)
        return hls_check.Playlist(body.decode()), headers

    def test_http_as_caches_expect(self):
        status, h, body = get(self.port, "/live/test/index.m3u8")
        self.assertEqual(status, 200)
        self.assertEqual(h["content-type"], "application/vnd.apple.mpegurl")
        self.assertEqual(h["access-control-allow-origin"], "*")
        self.assertIn('CODECS="avc1.64001f,mp4a.40.2"', body.decode())
        self.assertIn("RESOLUTION=1280x720", body.decode())
        pl, h = self.playlist()
        self.assertEqual(h["cache-control"], "no-cache")
        self.assertEqual(int(h["content-length"]), len(pl.text.encode()))
        # The same state again answers 304 to its ETag.
        msn, idx = pl.next_part()
        target = f"/live/test/media.m3u8?_HLS_msn={msn}&_HLS_part={idx}"
        status, h1, b1 = get(self.port, target)
        self.assertEqual(status, 200)
        self.assertIn("max-age", h1["cache-control"])
        status, h2, b2 = get(self.port, target, headers={"If-None-Match": h1["etag"]})
        # The window may have moved on meanwhile: then the new state comes whole.
        if status == 304:
            self.assertEqual(b2, b"")
        else:
            self.assertEqual(status, 200)
            self.assertNotEqual(h2["etag"], h1["etag"])
        status, _, _ = get(self.port, target, headers={"If-None-Match": '"0000000000000000"'})
        self.assertEqual(status, 200)
        for name, kind in (
            (pl.map, "video/mp4"),
            (pl.segments[-1][2], "video/mp4"),
            (pl.segments[-1][3][0][1], "video/mp4"),
        ):
            status, h, body = get(self.port, "/live/test/" + name)
            self.assertEqual(status, 200, name)
            self.assertEqual(h["content-type"], kind)
            self.assertEqual(int(h["content-length"]), len(body))
            self.assertIn("max-age=3600", h["cache-control"])
            status, hh, hb = get(self.port, "/live/test/" + name, method="HEAD")
            self.assertEqual((status, hb, hh["content-length"]), (200, b"", h["content-length"]))

    def test_many_requests_share_one_connection(self):
        import http.client

        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        pl, _ = self.playlist()
        for name in [pl.map] + [p[1] for p in pl.segments[-1][3]]:
            status, _, _ = get(self.port, "/live/test/" + name, conn=conn)
            self.assertEqual(status, 200)
        sock = conn.sock
        self.assertIsNotNone(sock, "the server closed the connection")
        conn.close()

    def test_metrics_count_viewers_and_requests(self):
        # Three viewers (three client addresses of the loopback net) fetch the playlist.
        for addr in ("127.0.0.2", "127.0.0.3", "127.0.0.4"):
            with socket.create_connection(("127.0.0.1", self.port), source_address=(addr, 0)) as c:
                c.sendall(b"GET /live/test/media.m3u8 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                while c.recv(65536):
                    pass
        status, _, body = get(self.gateway, "/metrics")
        self.assertEqual(status, 200)
        text = body.decode()
        players = re.search(r'halvec_stream_players\{stream="live/test",protocol="hls"\} (\d+)', text)
        self.assertIsNotNone(players, text)
        self.assertGreaterEqual(int(players.group(1)), 3)
        requests = re.search(r'halvec_viewer_requests_total\{protocol="hls"\} (\d+)', text)
        self.assertIsNotNone(requests, text)
        self.assertGreater(int(requests.group(1)), 3)
        # The summary lists each viewer as an HLS subscriber of the stream.
        self.assertTrue({"127.0.0.2", "127.0.0.3", "127.0.0.4"} <= summary_hls_viewers(self.gateway, "live/test"))

    def test_bad_requests_get_clear_statuses(self):
        pl, _ = self.playlist()
        epoch = pl.map.split("-")[0]
        cases = {
            "/live/none/index.m3u8": 404,
            "/live/none/media.m3u8": 404,
            f"/live/test/{epoch}-0.m4s": 404,  # left the window
            f"/live/test/{epoch}-{pl.open_msn + 50}.0.m4s": 404,
            f"/live/test/deadbeef-{pl.open_msn}.m4s": 404,
            f"/live/test/{epoch}-{pl.segments[-1][0]}.ts": 404,
            "/live/test/other.txt": 404,
            "/index.m3u8": 404,
            "/live/test/media.m3u8?_HLS_msn=x": 400,
            "/live/test/media.m3u8?_HLS_part=1": 400,
            "/live/test/media.m3u8?_HLS_msn=-1": 400,
            f"/live/test/media.m3u8?_HLS_msn={pl.open_msn + 10}": 400,
            f"/live/test/media.m3u8?_HLS_msn={pl.open_msn}&_HLS_part=900": 400,
        }
        for target, want in cases.items():
            with self.subTest(target=target):
                self.assertEqual(get(self.port, target)[0], want)
        self.assertEqual(get(self.port, "/live/test/index.m3u8", method="POST")[0], 405)

    def test_held_request_answers_when_the_part_comes(self):
        pl, _ = self.playlist()
        msn, idx = pl.next_part()
        t0 = time.time()
        status, _, body = get(self.port, f"/live/test/media.m3u8?_HLS_msn={msn}&_HLS_part={idx}")
        waited = time.time() - t0
        self.assertEqual(status, 200)
        got = hls_check.Playlist(body.decode())
        self.assertTrue(got.open_msn > msn or len(got.open_parts) > idx, body)
        self.assertLess(waited, 1.5)
        # The hinted part itself is held as well, then served.
        hint = got.hint["URI"]
        t0 = time.time()
        status, _, data = get(self.port, "/live/test/" + hint)
        self.assertIn(status, (200, 404), "a hint past a segment's end is not found")
        self.assertLess(time.time() - t0, 1.5)

    def test_client_gone_while_held_leaves_nothing(self):
        pl, _ = self.playlist()
        msn, idx = pl.next_part()
        # Many clients ask for a part a while ahead and hang up at once.
        for _ in range(50):
            with socket.create_connection(("127.0.0.1", self.port)) as c:
                c.sendall(
                    f"GET /live/test/media.m3u8?_HLS_msn={msn + 1}&_HLS_part=3 HTTP/1.1\r\n" f"Host: x\r\n\r\n".encode()
                )
        time.sleep(0.5)
        # The server goes on serving, and a held request that stays is answered.
        status, _, _ = get(self.port, f"/live/test/media.m3u8?_HLS_msn={msn + 1}&_HLS_part=0")
        self.assertEqual(status, 200)
        self.assertIsNone(self.stack.server.proc.poll())

    def test_checker_over_a_live_stream(self):
        faults, parts, segments, init, reloads = hls_check.follow(self.port, "live/test", CHECK_SECONDS)
        self.assertEqual(faults, [])
        self.assertGreater(len(segments), CHECK_SECONDS // 2)
        pl, _ = self.playlist()
        self.assertEqual(hls_check.check_playlist(pl, segment_count=4), [])
        tl_faults, frames = hls_check.timeline_faults(segments, init)
        self.assertEqual(tl_faults, [])
        # Parts put together make their segment, byte for byte.
        for msn, (data, _) in segments.items():
            ps = [parts[(msn, i)][0] for i in range(20) if (msn, i) in parts]
            if ps and (msn, 0) in parts:
                self.assertEqual(b"".join(ps), data, f"segment {msn}")
        # Latency: how long after its first frame reached the server a part
        # could be fetched, from the segment's program date and the part's place.
        lat = latencies(parts)
        self.assertTrue(lat)
        lat.sort()
        print(
            f"\nLL-HLS part fetchable after its first frame: median {lat[len(lat) // 2]:.3f} s, "
            f"max {lat[-1]:.3f} s over {len(lat)} parts",
            flush=True,
        )
        self.assertLess(lat[len(lat) // 2], 1.0)
        # A blocking reload is answered within one part duration of the
        # part's arrival (the first frame after it reaching the server).
        late = []
        for msn, idx, asked, answered in reloads[len(reloads) // 4 :]:
            if (msn, idx) not in parts:
                continue
            pl_then = parts[(msn, idx)][2]
            for m, _, _, ps, date in pl_then.segments + [
                (pl_then.open_msn, 0, "", pl_then.open_parts, pl_then.open_date)
            ]:
                if m == msn and date and idx < len(ps):
                    start = datetime.datetime.fromisoformat(date.replace("Z", "+00:00")).timestamp()
                    arrival = start + sum(d for d, _, _ in ps[: idx + 1])
                    if answered - arrival > pl_then.part_target:
                        late.append((msn, idx, round(answered - arrival, 3)))
        self.assertEqual(late, [])


def summary_hls_viewers(port, stream, timeout=10):
    """The IDs of the HLS subscribers of stream in the summary feed, once it lists any."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(b"GET /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        buf, deadline = b"", time.time() + timeout
        while time.time() < deadline:
            buf += c.recv(65536)
            for line in buf.split(b"\n"):
                if not line.startswith(b"data: "):
                    continue
                try:
                    doc = json.loads(line[6:])
                except ValueError:
                    continue  # split across reads
                for room in doc.get("Rooms") or []:
                    ids = {i["ID"] for i in room.get("SubscriberInfo") or [] if i["Type"] == "HLS"}
                    if room["StreamPath"] == stream and ids:
                        return ids
    return set()


def latencies(parts):
    out = []
    for (msn, i), (_, fetched, pl) in parts.items():
        for m, _, _, ps, date in pl.segments + [(pl.open_msn, 0, "", pl.open_parts, pl.open_date)]:
            if m != msn or date is None or i >= len(ps):
                continue
            start = datetime.datetime.fromisoformat(date.replace("Z", "+00:00")).timestamp()
            offset = sum(d for d, _, _ in ps[:i])
            out.append(fetched - (start + offset))
    # The first segments come from the room's cache, faster than real time.
    return out[len(out) // 4 :]


class IdleTest(unittest.TestCase):
    def test_segmenter_stops_a_while_after_the_last_request(self):
        gw = harness.free_port()
        with Stack({"SegmentCount": 2}, extra_sections={"GateWay": {"ListenAddr": f"127.0.0.1:{gw}"}}) as s:

            def hls_players():
                """The stream's HLS viewers, None once no segmenter serves it."""
                text = get(gw, "/metrics")[2].decode()
                if re.search(r'halvec_viewer_streams\{protocol="hls"\} 0\n', text):
                    return None
                m = re.search(r'halvec_stream_players\{stream="live/test",protocol="hls"\} (\d+)', text)
                return int(m.group(1))

            self.assertGreaterEqual(hls_players(), 1)
            start = time.time()
            # Viewers count for three target durations after their last fetch.
            while hls_players() and time.time() < start + 10:
                time.sleep(0.2)
            self.assertEqual(hls_players(), 0)
            self.assertLess(time.time() - start, 5)
            # Nobody asks for 10 s (the least idle time): the segmenter leaves the room.
            while hls_players() is not None and time.time() < start + 20:
                time.sleep(0.5)
            self.assertIsNone(hls_players())
            self.assertGreater(time.time() - start, 9, "not before the idle time")
            # The next request starts a new segmenter, with names of its own.
            status, _, body = get(s.http, "/live/test/media.m3u8", timeout=15)
            self.assertEqual(status, 200)


class ReplayTest(unittest.TestCase):
    def test_a_stream_nobody_publishes_plays_its_recording(self):
        with tempfile.TemporaryDirectory(prefix="halvec-hls-rec-") as work:
            rec = os.path.join(work, "rec")
            os.makedirs(os.path.join(rec, "live"))
            # A recording as the recorder leaves it: an FLV file of the stream.
            subprocess.run(
                [
                    "ffmpeg",
                    "-hide_banner",
                    "-loglevel",
                    "error",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=640x360:rate=25",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=440:sample_rate=44100",
                    "-t",
                    "30",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "veryfast",
                    "-bf",
                    "2",
                    "-g",
                    "25",
                    "-pix_fmt",
                    "yuv420p",
                    "-c:a",
                    "aac",
                    "-f",
                    "flv",
                    os.path.join(rec, "live", "old.flv"),
                ],
                check=True,
                timeout=120,
            )
            http = harness.free_port()
            with harness.Server(
                {"HLS": {"ListenAddr": f"127.0.0.1:{http}"}, "RecordFlv": {"Path": rec}}, ports=(http,)
            ):
                self.assertEqual(get(http, "/live/none/index.m3u8")[0], 404)
                status, _, body = get(http, "/live/old/index.m3u8", timeout=15)
                self.assertEqual(status, 200, body)
                self.assertIn("RESOLUTION=640x360", body.decode())
                kinds = {
                    st["codec_type"] for st in harness.ffprobe_streams(f"http://127.0.0.1:{http}/live/old/index.m3u8")
                }
                self.assertEqual(kinds, {"video", "audio"})


class AuthTest(unittest.TestCase):
    def test_sign_needed_and_carried(self):
        with _auth_stack(SIGN_KEY) as s:
            self.assertEqual(get(s.http, "/live/test/index.m3u8")[0], 403)
            self.assertEqual(get(s.http, "/live/test/media.m3u8?sign=00ff")[0], 403)
            sign = harness.make_sign(SIGN_KEY)
            status, _, body = get(s.http, f"/live/test/index.m3u8?sign={sign}")
            self.assertEqual(status, 200, body)
            self.assertIn(f"media.m3u8?sign={sign}", body.decode())
            status, _, body = get(s.http, f"/live/test/media.m3u8?sign={sign}")
            pl = hls_check.Playlist(body.decode())
            self.assertTrue(pl.map.endswith(f"?sign={sign}"))
            for _, _, uri, ps, _ in pl.segments:
                self.assertTrue(uri.endswith(f"?sign={sign}"))
            self.assertEqual(get(s.http, "/live/test/" + pl.segments[-1][2])[0], 200)
            self.assertEqual(get(s.http, "/live/test/" + pl.segments[-1][2].split("?")[0])[0], 403)


class _auth_stack:
    """The stack with signs checked: the playlist is fetched with a valid sign."""

    def __init__(self, key):
        self.s = Stack(extra_sections={"Auth": {"Key": key}})
        self.key = key

    def __enter__(self):
        s = self.s
        s.server.start()
        s.pub = publish(f"rtmp://127.0.0.1:{s.rtmp}/live/test")
        deadline = time.time() + 15
        while time.time() < deadline:
            if get(s.http, f"/live/test/index.m3u8?sign={harness.make_sign(self.key)}")[0] == 200:
                return s
            time.sleep(0.2)
        s.__exit__()
        raise RuntimeError("the signed stream never showed up")

    def __exit__(self, *exc):
        self.s.__exit__()


if __name__ == "__main__":
    unittest.main()
