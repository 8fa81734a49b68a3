"""HEVC, AV1 and VP9 video with Opus audio in enhanced FLV tags (and HEVC in
classic codec id 12 tags), published by halvec-load from streams ffmpeg makes
at run time: every player (RTMP, HTTP-FLV, WebSocket-FLV) and the recording carry the publisher's tags byte
for byte from a key frame on, and the video taken out of a player's FLV
decodes in ffmpeg."""

import asyncio
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

import websockets

import harness
import wire

LOAD = os.path.join(os.path.dirname(harness.BINARY), "bench", "halvec-load")

# (name, halvec-load options, video FourCC or classic codec id)
CODECS = [
    ("hevc", ["--codec", "hevc"], b"hvc1"),
    ("av1", ["--codec", "av1"], b"av01"),
    ("vp9", ["--codec", "vp9"], b"vp09"),
    ("hevc12", ["--codec", "hevc", "--classic-hevc"], 12),
]
SECONDS = 7


def is_key(body, classic):
    if classic:
        return body[0] >> 4 == 1 and body[1] == 1
    return body[0] & 0x80 and (body[0] >> 4) & 7 == 1 and body[0] & 0x0F in (1, 3)


def is_video_header(body):
    return (body[0] & 0x8F) == 0x80 or (body[0] & 0x0F == 12 and body[1] == 0)


def video_stream(kind, flv_tags):
    """The elementary stream of the video tags: Annex B for HEVC, OBUs with
    temporal delimiters for AV1, IVF for VP9."""
    out = bytearray()
    frames = []
    for t, _, body in flv_tags:
        if t != 9:
            continue
        if kind.startswith("hevc"):
            if is_video_header(body):
                rec = body[5:]
                pos = 23
                for _ in range(rec[22]):
                    count = int.from_bytes(rec[pos + 1 : pos + 3], "big")
                    pos += 3
                    for _ in range(count):
                        n = int.from_bytes(rec[pos : pos + 2], "big")
                        out += b"\x00\x00\x00\x01" + rec[pos + 2 : pos + 2 + n]
                        pos += 2 + n
                continue
            data = body[8:] if body[0] & 0x80 else body[5:]
            pos = 0
            while pos + 4 <= len(data):
                n = int.from_bytes(data[pos : pos + 4], "big")
                out += b"\x00\x00\x00\x01" + data[pos + 4 : pos + 4 + n]
                pos += 4 + n
        elif not is_video_header(body):
            frames.append(body[5:])
    if kind == "av1":
        for f in frames:
            out += b"\x12\x00" + f  # a temporal delimiter before each temporal unit
    elif kind == "vp9":
        out += b"DKIF" + (0).to_bytes(2, "little") + (32).to_bytes(2, "little") + b"VP90"
        out += (320).to_bytes(2, "little") + (240).to_bytes(2, "little")
        out += (25).to_bytes(4, "little") + (1).to_bytes(4, "little") + len(frames).to_bytes(4, "little") + bytes(4)
        for i, f in enumerate(frames):
            out += len(f).to_bytes(4, "little") + i.to_bytes(8, "little") + f
    return bytes(out)


def decode_errors(kind, stream, work):
    path = os.path.join(work, kind + {"av1": ".obu", "vp9": ".ivf"}.get(kind, ".hevc"))
    with open(path, "wb") as f:
        f.write(stream)
    fmt = {"av1": ["-f", "obu"], "vp9": ["-f", "ivf"]}.get(kind, ["-f", "hevc"])
    r = subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", *fmt, "-i", path, "-f", "null", "-"],
        capture_output=True,
        timeout=120,
    )
    frames = subprocess.run(
        [
            "ffprobe",
            "-v",
            "error",
            *fmt,
            "-count_frames",
            "-select_streams",
            "v:0",
            "-show_entries",
            "stream=nb_read_frames,width,height",
            "-of",
            "csv=p=0",
            path,
        ],
        capture_output=True,
        timeout=120,
    )
    return r.returncode, r.stderr.decode(errors="replace"), frames.stdout.decode().strip()


def _ogg_crc_table():
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = (r << 1) ^ 0x04C11DB7 if r & 0x80000000 else r << 1
        table.append(r & 0xFFFFFFFF)
    return table


OGG_CRC = _ogg_crc_table()


def ogg_page(packet, seq, granule, flags):
    """One Ogg page holding one whole packet (Opus packets are far below a page's 64 KiB)."""
    lacing = [255] * (len(packet) // 255) + [len(packet) % 255]
    page = bytearray(b"OggS\x00" + bytes([flags]) + granule.to_bytes(8, "little") + (1).to_bytes(4, "little"))
    page += seq.to_bytes(4, "little") + bytes(4) + bytes([len(lacing)]) + bytes(lacing) + packet
    crc = 0
    for b in page:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ OGG_CRC[(crc >> 24) ^ b]
    page[22:26] = crc.to_bytes(4, "little")
    return bytes(page)


def opus_samples(packet):
    """The 48 kHz samples an Opus packet holds, from its TOC byte."""
    config = packet[0] >> 3
    if config < 12:
        frame = (480, 960, 1920, 2880)[config % 4]
    elif config < 16:
        frame = (480, 960)[config % 2]
    else:
        frame = (120, 240, 480, 960)[config % 4]
    code = packet[0] & 3
    return frame * (1 if code == 0 else 2 if code < 3 else packet[1] & 0x3F)


def opus_ogg(flv_tags):
    """The Opus stream of the enhanced audio tags as an Ogg Opus file: the
    OpusHead of the sequence start, a short OpusTags, then a packet a page."""
    head, packets = None, []
    for t, _, body in flv_tags:
        if t != 8 or body[0] >> 4 != 9 or body[1:5] != b"Opus":
            continue
        if body[0] & 0x0F == 0 and head is None:
            head = body[5:]
        elif body[0] & 0x0F == 1 and head is not None:
            packets.append(body[5:])
    assert head is not None and head.startswith(b"OpusHead"), "no OpusHead before the packets"
    tags = b"OpusTags" + (6).to_bytes(4, "little") + b"halvec" + bytes(4)
    out = bytearray(ogg_page(head, 0, 0, 0x02) + ogg_page(tags, 1, 0, 0))
    granule = 0
    for i, p in enumerate(packets):
        granule += opus_samples(p)
        out += ogg_page(p, i + 2, granule, 0x04 if i == len(packets) - 1 else 0)
    return bytes(out), len(packets)


def audio_decode(ogg, work, name):
    """ffmpeg's decoding of an Ogg Opus file (return code, messages) and
    ffprobe's codec, rate, channels and decoded frame count."""
    path = os.path.join(work, name + ".opus")
    with open(path, "wb") as f:
        f.write(ogg)
    r = subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "warning", "-i", path, "-f", "null", "-"], capture_output=True, timeout=60
    )
    probe = subprocess.run(
        [
            "ffprobe",
            "-v",
            "error",
            "-count_frames",
            "-select_streams",
            "a:0",
            "-show_entries",
            "stream=codec_name,sample_rate,channels,nb_read_frames",
            "-of",
            "csv=p=0",
            path,
        ],
        capture_output=True,
        timeout=60,
    )
    return r.returncode, r.stderr.decode(errors="replace"), probe.stdout.decode().strip()


def summary_room(port, path, pred, timeout=10):
    """The summary feed's room of path once pred holds for it (or the last one seen)."""
    last = None
    deadline = time.time() + timeout
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/summary", timeout=5) as r:
        data = []
        while time.time() < deadline:
            line = r.readline()
            if not line:
                break
            line = line.rstrip(b"\n")
            if line.startswith(b"data: "):
                data.append(line[6:].decode())
            elif not line and data:
                event, data = "\n".join(data), []
                if not event.startswith("{"):
                    continue
                rooms = {room["StreamPath"]: room for room in json.loads(event).get("Rooms") or []}
                last = rooms.get(path)
                if last is not None and pred(last):
                    break
    return last


def http_flv(port, path, seconds):
    data = bytearray()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/{path}.flv", timeout=10) as r:
        deadline = time.time() + seconds
        while time.time() < deadline:
            chunk = r.read1(65536)
            if not chunk:
                break
            data += chunk
    return bytes(data)


async def ws_flv(port, path, seconds):
    data = bytearray()
    async with harness.ws_connect(f"ws://127.0.0.1:{port}/{path}.flv") as ws:
        deadline = time.time() + seconds
        try:
            while time.time() < deadline:
                data += await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.time()))
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            pass
    return bytes(data)


class CodecsTest(unittest.TestCase):
    HLS_VARIANT = "fmp4"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="halvec-codecs-e2e-")
        cls.media = os.path.join(cls.work, "media")
        cls.rec = os.path.join(cls.work, "rec")
        cls.rtmp, cls.hdl, cls.ws, cls.api, cls.hls = (harness.free_port() for _ in range(5))
        cls.server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{cls.rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{cls.hdl}"},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{cls.ws}"},
                "GateWay": {"ListenAddr": f"127.0.0.1:{cls.api}"},
                "RecordFlv": {"Path": cls.rec},
                "HLS": {"ListenAddr": f"127.0.0.1:{cls.hls}", "Variant": cls.HLS_VARIANT},
            },
            ports=(cls.rtmp, cls.hdl, cls.ws, cls.api, cls.hls),
        )
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def publish(self, path, opts, save, seconds):
        return subprocess.Popen(
            [
                LOAD,
                "publish",
                f"rtmp://127.0.0.1:{self.rtmp}/{path}",
                *opts,
                "--audio",
                "opus",
                "--size",
                "320x240",
                "--fps",
                "25",
                "--gop",
                "1",
                "--bitrate",
                "300000",
                "--duration",
                str(seconds),
                "--media-dir",
                self.media,
                "--save",
                save,
            ],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )

    def api_get(self, route):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.api}{route}", timeout=10) as r:
            return r.read().decode()

    def test_each_codec_end_to_end(self):
        for kind, opts, codec in CODECS:
            with self.subTest(kind):
                self.run_codec(kind, opts, codec)

    def run_codec(self, kind, opts, codec):
        classic = codec == 12
        path = f"live/{kind}"
        save = os.path.join(self.work, kind + "-sent.flv")
        # The streams are made before the clock starts, so that ffmpeg's
        # encoding time does not eat into the publishing.
        warm = self.publish("warm/" + kind, opts, os.path.join(self.work, "warm.flv"), 0)
        warm.wait(300)
        warm.stderr.close()
        pub = self.publish(path, opts, save, SECONDS)
        try:
            deadline = time.time() + 20
            while f'halvec_stream_publisher{{stream="{path}"' not in self.api_get("/metrics"):
                self.assertLess(time.time(), deadline, "the stream was never published")
                time.sleep(0.1)
            time.sleep(1.3)  # join in the middle of a group of pictures
            metrics = self.api_get("/metrics")
            self.assertEqual(self.api_get(f"/api/record/flv?streamPath={path}"), "success")
            # rtmpdump announces no enhanced codecs: it gets the stream all the same.
            dump = os.path.join(self.work, kind + "-rtmp.flv")
            rtmp = subprocess.Popen(
                ["rtmpdump", "-q", "--live", "-r", f"rtmp://127.0.0.1:{self.rtmp}/{path}", "-o", dump],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            got_http = http_flv(self.hdl, path, 2.5)
            got_ws = asyncio.run(ws_flv(self.ws, path, 1.5))
            rtmp.send_signal(signal.SIGINT)  # rtmpdump finishes its file and exits
            rtmp.wait(10)
            self.assertEqual(pub.wait(60), 0, pub.stderr.read().decode(errors="replace"))
        finally:
            harness.stop_and_close(pub)
        with open(dump, "rb") as f:
            got_rtmp = f.read()
        time.sleep(0.5)
        self.api_get(f"/api/record/flv/stop?streamPath={path}")
        with open(save, "rb") as f:
            sent = wire.flv_tags(f.read())
        with open(os.path.join(self.rec, path + ".flv"), "rb") as f:
            recorded = f.read()

        fourcc = "hvc1" if classic else codec.decode()
        codecs = [line for line in metrics.splitlines() if line.startswith("halvec_stream_codec{")]
        self.assertIn(f'halvec_stream_codec{{stream="{path}",track="video",codec="{fourcc}"}} 1', codecs)
        self.assertIn(f'halvec_stream_codec{{stream="{path}",track="audio",codec="Opus"}} 1', codecs)

        sent_bodies = [(t, b) for t, _, b in sent]
        headers = {t: b for t, b in sent_bodies[:2]}
        for name, data in (("rtmp", got_rtmp), ("http-flv", got_http), ("ws-flv", got_ws), ("recording", recorded)):
            with self.subTest(f"{kind} {name}"):
                got = [(t, b) for t, _, b in wire.flv_tags(data) if t in (8, 9)]
                self.assertGreater(len(got), 10, name)
                # The headers first, as the publisher sent them, then the first picture: a key frame.
                self.assertEqual(got[0], (9, headers[9]), name)
                self.assertIn((8, headers[8]), got[:3], name)
                media = [g for g in got if g not in ((9, headers[9]), (8, headers[8]))]
                first_video = next(b for t, b in media if t == 9)
                self.assertTrue(is_key(first_video, classic), f"{name}: first picture {first_video[:6].hex()}")
                # Everything from there on is the publisher's, unchanged and in order.
                start = sent_bodies.index(media[0])
                self.assertEqual(media, sent_bodies[start : start + len(media)], name)
                if name == "http-flv":
                    rc, err, probe = decode_errors(kind, video_stream(kind, wire.flv_tags(data)), self.work)
                    self.assertEqual((rc, err), (0, ""), f"{kind}: ffmpeg: {err}")
                    width, height, frames = probe.split(",")
                    self.assertEqual((width, height), ("320", "240"))
                    self.assertGreater(int(frames), 10)
                    # The sound decodes too: its packets and OpusHead, as the player got them.
                    ogg, packets = opus_ogg(wire.flv_tags(data))
                    self.assertGreater(packets, 50)
                    rc, err, probe = audio_decode(ogg, self.work, kind)
                    self.assertEqual((rc, err), (0, ""), f"{kind}: ffmpeg on the Opus stream: {err}")
                    codec_name, rate, channels, frames = probe.split(",")
                    self.assertEqual((codec_name, rate, channels), ("opus", "48000", "2"))
                    self.assertEqual(int(frames), packets)


def probe_lines(url, stream, entries):
    """ffprobe's distinct lines for one stream of url (one per program that holds it), and its messages."""
    probe = subprocess.run(
        ["ffprobe", "-v", "warning", "-select_streams", stream, "-show_entries", "stream=" + entries, "-of", "csv=p=0"]
        + [url],
        capture_output=True,
        timeout=60,
    )
    return {line for line in probe.stdout.decode().splitlines() if line}, probe.stderr.decode(errors="replace")


class HLSCodecsTest(CodecsTest):
    """HEVC and AV1 with Opus in the fMP4 variant, read by ffprobe and ffmpeg
    from the playlist with no warning."""

    HLS_CODECS = [("hevc", ["--codec", "hevc"], "hvc1."), ("av1", ["--codec", "av1"], "av01.")]

    def test_each_codec_end_to_end(self):
        for kind, opts, name in self.HLS_CODECS:
            with self.subTest(kind):
                path = f"hls/{kind}"
                warm = self.publish("warm/" + kind, opts, os.path.join(self.work, "warm.flv"), 0)
                warm.wait(300)
                warm.stderr.close()
                pub = self.publish(path, opts, os.path.join(self.work, kind + "-hls.flv"), 15)
                playlist = f"http://127.0.0.1:{self.hls}/{path}/index.m3u8"
                try:
                    deadline = time.time() + 20
                    body = ""
                    while time.time() < deadline:
                        try:
                            with urllib.request.urlopen(playlist, timeout=5) as r:
                                body = r.read().decode()
                            break
                        except OSError:
                            time.sleep(0.2)
                    self.assertRegex(body, f'CODECS="{re.escape(name)}[^",]*,opus"')
                    # The summary describes the sound from its OpusHead.
                    room = summary_room(self.api, path, lambda r: r["AudioInfo"]["SoundRate"] == 48000)
                    self.assertIsNotNone(room)
                    audio = room["AudioInfo"]
                    self.assertEqual((audio["Codec"], audio["SoundRate"], audio["SoundType"]), ("Opus", 48000, 2))
                    time.sleep(2)  # a few segments
                    video = "hevc" if kind == "hevc" else "av1"
                    for stream, entries, want in (
                        ("v:0", "codec_name,width,height", {f"{video},320,240"}),
                        ("a:0", "codec_name,sample_rate,channels", {"opus,48000,2"}),
                    ):
                        lines, err = probe_lines(playlist, stream, entries)
                        self.assertEqual((lines, err), (want, ""))
                    dec = subprocess.run(
                        ["ffmpeg", "-nostdin", "-v", "warning", "-i", playlist, "-map", "0:v", "-map", "0:a"]
                        + ["-frames:v", "50", "-f", "null", "-"],
                        capture_output=True,
                        timeout=60,
                    )
                    self.assertEqual((dec.returncode, dec.stderr.decode(errors="replace")), (0, ""))
                finally:
                    harness.stop_and_close(pub)


class LowLatencyCodecsTest(HLSCodecsTest):
    """The same for the low-latency variant, whose parts carry the same fragments."""

    HLS_VARIANT = "lowLatency"
    HLS_CODECS = HLSCodecsTest.HLS_CODECS[:1]


if __name__ == "__main__":
    unittest.main()
