"""Sound and picture in step at every player: a publisher whose picture
flashes white and whose sound beeps at the same instant every 5 s, players
nobody here wrote (ffmpeg decoding to a null sink) on every output, and the
flash found by the picture's mean luma, the beep by silencedetect. For every
player the beep minus the flash must be the source's, within 10 ms: origin
HTTP-FLV, RTMP and WebSocket-FLV, an edge (the player that starts the pull and
later ones, over HTTP-FLV, RTMP and WebSocket-FLV), a replayed recording,
and the recording file itself; with and without B-frames. Joiners come in at
different points of the group of pictures. Set LIPSYNC_REPORT=1 to print every measured offset."""

import asyncio
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import websockets

import harness

PERIOD = 5  # seconds between flashes
SOURCE_SECONDS = 36
READ_SECONDS = 12  # each player: at least two flashes
JOINERS = 5
TOLERANCE_MS = 10
GOP_SECONDS = 2

FLASH = re.compile(r"pts_time:([0-9.]+)\s*\n[^\n]*lavfi\.signalstats\.YAVG=([0-9.]+)")
BEEP = re.compile(r"silence_end: ([0-9.]+)")


def encode_source(path, bframes):
    """A flash-and-beep stream: H.264 High (GOP 2 s, with or without B-frames) and AAC."""
    flash = f"color=c=black:s=320x240:r=25,drawbox=c=white:t=fill:enable='eq(mod(n\\,{25 * PERIOD})\\,0)'"
    beep = f"aevalsrc='if(lt(mod(t\\,{PERIOD})\\,0.1)\\,0.8*sin(2*PI*1000*t)\\,0)':s=44100"
    subprocess.run(
        [
            "ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-nostdin",
            "-y",
            "-f",
            "lavfi",
            "-i",
            flash,
            "-f",
            "lavfi",
            "-i",
            beep,
            "-t",
            str(SOURCE_SECONDS),
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-profile:v",
            "high",
            "-bf",
            str(bframes),
            "-g",
            str(25 * GOP_SECONDS),
            "-keyint_min",
            str(25 * GOP_SECONDS),
            "-sc_threshold",
            "0",
            "-pix_fmt",
            "yuv420p",
            "-c:a",
            "aac",
            "-b:a",
            "96k",
            "-f",
            "flv",
            path,
        ],
        check=True,
        timeout=120,
    )


def offsets(log):
    """Beep minus flash in ms for every flash that has its beep within half a period."""
    flashes = []
    for t, y in FLASH.findall(log):
        # The first bright picture of each flash.
        if float(y) > 128 and (not flashes or float(t) - flashes[-1] > PERIOD / 2):
            flashes.append(float(t))
    beeps = [float(t) for t in BEEP.findall(log)]
    out = []
    for f in flashes:
        near = [b for b in beeps if abs(b - f) < PERIOD / 2]
        if near:
            out.append(round((min(near, key=lambda b: abs(b - f)) - f) * 1000, 1))
    return out


def detect_cmd(source, seconds=None, fmt=None):
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info"]
    if fmt:
        cmd += ["-f", fmt]
    cmd += ["-i", source]
    if seconds:
        cmd += ["-t", str(seconds)]
    return cmd + [
        "-vf",
        "signalstats,metadata=print:key=lavfi.signalstats.YAVG",
        "-af",
        "silencedetect=n=-40dB:d=0.05",
        "-f",
        "null",
        "-",
    ]


def measure(source, seconds=None):
    out = subprocess.run(detect_cmd(source, seconds), capture_output=True, timeout=120)
    return offsets(out.stderr.decode(errors="replace"))


class Player(threading.Thread):
    """One player: ffmpeg reading a URL (or a WebSocket fed to its stdin) and detecting."""

    def __init__(self, key, url):
        super().__init__(daemon=True)
        self.key, self.url, self.log, self.error = key, url, "", None

    def run(self):
        try:
            if self.url.startswith("ws:"):
                p = subprocess.Popen(
                    detect_cmd("pipe:0", READ_SECONDS, "flv"),
                    stdin=subprocess.PIPE,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE,
                )
                reader = threading.Thread(target=lambda: setattr(self, "log", p.stderr.read().decode(errors="replace")))
                reader.start()
                asyncio.run(self.feed(p))
                try:
                    p.stdin.close()
                except OSError:
                    pass
                p.wait(60)
                reader.join()
                p.stderr.close()
            else:
                out = subprocess.run(detect_cmd(self.url, READ_SECONDS), capture_output=True, timeout=90)
                self.log = out.stderr.decode(errors="replace")
        except Exception as e:  # reported by the test
            self.error = repr(e)

    async def feed(self, p):
        async with websockets.connect(
            self.url, ping_interval=None, close_timeout=1, max_size=None, compression=None, open_timeout=10
        ) as ws:
            deadline = time.monotonic() + READ_SECONDS + 5
            while p.poll() is None and time.monotonic() < deadline:
                try:
                    frame = await asyncio.wait_for(ws.recv(), 5)
                except (asyncio.TimeoutError, websockets.ConnectionClosed):
                    return
                try:
                    p.stdin.write(frame)
                    p.stdin.flush()
                except (BrokenPipeError, OSError):
                    return


class LipSyncTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="halvec-lipsync-")
        cls.rec = os.path.join(cls.work, "rec")
        cls.sources, cls.source_offsets = {}, {}
        for bf in (2, 0):
            path = os.path.join(cls.work, f"bf{bf}.flv")
            encode_source(path, bf)
            cls.sources[bf] = path
            cls.source_offsets[bf] = measure(path)
        ports = {k: harness.free_port() for k in ("rtmp", "hdl", "ws", "api", "bare")}
        cls.ports = ports
        cls.origin = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{ports['rtmp']}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{ports['hdl']}"},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{ports['ws']}"},
                "GateWay": {"ListenAddr": f"127.0.0.1:{ports['api']}"},
                "Cluster": {"ListenAddr": f"127.0.0.1:{ports['bare']}"},
                "RecordFlv": {"Path": cls.rec},
            },
            ports=list(ports.values()),
        )
        cls.edge_ports = edge = {k: harness.free_port() for k in ("hdl", "rtmp", "ws")}
        cls.edge = harness.Server(
            {
                "HDL": {"ListenAddr": f"127.0.0.1:{edge['hdl']}"},
                "RTMP": {"ListenAddr": f"127.0.0.1:{edge['rtmp']}"},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{edge['ws']}"},
                "Cluster": {"Master": f"127.0.0.1:{ports['bare']}"},
            },
            ports=list(edge.values()),
        )
        cls.origin.start()
        cls.edge.start()
        cls.results = {}  # (bf, output) -> [offsets of every player]
        cls.failures = []
        try:
            cls.run_live()
            cls.run_replay()
        finally:
            cls.edge.stop()
            cls.origin.stop()
        if os.environ.get("LIPSYNC_REPORT"):
            for bf, offs in cls.source_offsets.items():
                print(f"source bf{bf}: {offs}", file=sys.stderr)
            for key in sorted(cls.results):
                print(f"bf{key[0]} {key[1]}: {cls.results[key]}", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def run_live(cls):
        p = cls.ports
        pubs = {
            bf: subprocess.Popen(
                [
                    "ffmpeg",
                    "-hide_banner",
                    "-loglevel",
                    "error",
                    "-nostdin",
                    "-re",
                    "-i",
                    src,
                    "-c",
                    "copy",
                    "-f",
                    "flv",
                    f"rtmp://127.0.0.1:{p['rtmp']}/live/bf{bf}",
                ],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            for bf, src in cls.sources.items()
        }
        try:
            deadline = time.time() + 15
            while time.time() < deadline and cls.origin.stdout().count("publish set :RTMP") < len(pubs):
                time.sleep(0.05)
            if cls.origin.stdout().count("publish set :RTMP") < len(pubs):
                raise RuntimeError("not published: " + cls.origin.stdout())
            for bf in pubs:
                with urllib.request.urlopen(
                    f"http://127.0.0.1:{p['api']}/api/record/flv?streamPath=live/bf{bf}", timeout=10
                ) as r:
                    body = r.read().decode()
                if body != "success":
                    raise RuntimeError(f"record: {body}")
            time.sleep(1.5)  # a group in the cache
            # Joiners spread over the group of pictures, on every output at once.
            # The first edge joiner of a stream starts its pull; the later
            # ones join the pulled room over every protocol.
            e = cls.edge_ports
            joiners = []
            for i in range(JOINERS):
                for bf in pubs:
                    joiners += [
                        ((bf, "origin http-flv"), f"http://127.0.0.1:{p['hdl']}/live/bf{bf}.flv"),
                        ((bf, "origin rtmp"), f"rtmp://127.0.0.1:{p['rtmp']}/live/bf{bf}"),
                        ((bf, "origin ws-flv"), f"ws://127.0.0.1:{p['ws']}/live/bf{bf}.flv"),
                        (
                            (bf, "edge http-flv first" if i == 0 else "edge http-flv later"),
                            f"http://127.0.0.1:{e['hdl']}/live/bf{bf}.flv",
                        ),
                    ]
                    if i > 0:
                        joiners += [
                            ((bf, "edge rtmp later"), f"rtmp://127.0.0.1:{e['rtmp']}/live/bf{bf}"),
                            ((bf, "edge ws-flv later"), f"ws://127.0.0.1:{e['ws']}/live/bf{bf}.flv"),
                        ]
            groups = [joiners[j : j + 8] for j in range(0, len(joiners), 8)]
            started = []
            for g in groups:
                for key, url in g:
                    pl = Player(key, url)
                    pl.start()
                    started.append(pl)
                time.sleep(GOP_SECONDS / JOINERS + 0.03)
            for pl in started:
                pl.join(120)
                cls.results.setdefault(pl.key, []).append((pl.error, offsets(pl.log)))
        finally:
            for pub in pubs.values():
                pub.wait(SOURCE_SECONDS + 30)
        # The recordings end with their rooms.
        deadline = time.time() + 10
        while time.time() < deadline and cls.origin.stdout().count("room destoryed :live/bf") < 2:
            time.sleep(0.1)
        for bf in pubs:
            cls.results[(bf, "recording file")] = [(None, measure(os.path.join(cls.rec, "live", f"bf{bf}.flv")))]

    @classmethod
    def run_replay(cls):
        # A player asking for a recorded stream nobody publishes starts its replay.
        joiners = []
        for i in range(JOINERS):
            for bf in cls.sources:
                joiners.append(((bf, "replay http-flv"), f"http://127.0.0.1:{cls.ports['hdl']}/live/bf{bf}.flv"))
        started = []
        for j in range(0, len(joiners), 2):
            for key, url in joiners[j : j + 2]:
                pl = Player(key, url)
                pl.start()
                started.append(pl)
            time.sleep(GOP_SECONDS / JOINERS + 0.03)
        for pl in started:
            pl.join(120)
            cls.results.setdefault(pl.key, []).append((pl.error, offsets(pl.log)))

    def check(self, output):
        for bf, src in self.source_offsets.items():
            self.assertGreaterEqual(len(src), 3, f"source bf{bf}: {src}")
            want = sorted(src)[len(src) // 2]
            self.assertTrue(all(abs(o - want) <= 1 for o in src), f"source bf{bf}: {src}")
            got = self.results.get((bf, output))
            self.assertTrue(got, f"bf{bf} {output}: no player")
            for error, offs in got:
                self.assertIsNone(error)
                self.assertGreaterEqual(len(offs), 2, f"bf{bf} {output}: {got}")
                for o in offs:
                    self.assertLessEqual(
                        abs(o - want), TOLERANCE_MS, f"bf{bf} {output}: beep minus flash {offs} ms, source {want} ms"
                    )

    def test_origin_http_flv(self):
        self.check("origin http-flv")

    def test_origin_rtmp(self):
        self.check("origin rtmp")

    def test_origin_ws_flv(self):
        self.check("origin ws-flv")

    def test_edge_first_player(self):
        self.check("edge http-flv first")

    def test_edge_later_players(self):
        self.check("edge http-flv later")

    def test_edge_later_rtmp_players(self):
        self.check("edge rtmp later")

    def test_edge_later_ws_flv_players(self):
        self.check("edge ws-flv later")

    def test_replayed_recording(self):
        self.check("replay http-flv")

    def test_recording_file(self):
        self.check("recording file")


if __name__ == "__main__":
    unittest.main()
