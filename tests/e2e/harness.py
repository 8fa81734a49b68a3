"""Shared helpers for the end-to-end tests: free ports, a server process with a
config written for the test, ffmpeg as publisher and reader, and players
nobody here wrote (ffmpeg, ffprobe) with the checks of what they got."""

import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("HALVEC_BINARY", os.path.join(os.path.dirname(__file__), "../../build/halvec"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Server:
    """The halvec binary with a config of the given plugin sections.

    sections: {"RTMP": {"ListenAddr": "127.0.0.1:1935"}, ...}; ports: ports to wait for.
    """

    def __init__(self, sections, ports=(), extra_toml=""):
        self.dir = tempfile.TemporaryDirectory(prefix="halvec-e2e-")
        self.config = os.path.join(self.dir.name, "config.toml")
        lines = []
        for name, fields in sections.items():
            lines.append(f"[Plugins.{name}]")
            for k, v in fields.items():
                lines.append(f"{k} = {json.dumps(v)}")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n" + extra_toml)
        self.ports = ports
        self.proc = None
        self.stdout_path = os.path.join(self.dir.name, "stdout.log")
        self.stderr_path = os.path.join(self.dir.name, "stderr.log")

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([BINARY, "-c", self.config], stdout=self._out, stderr=self._err, cwd=self.dir.name)
        for p in self.ports:
            if not wait_port(p):
                self.stop()
                raise RuntimeError(f"server did not listen on {p}: {self.stderr()} {self.stdout()}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f:
                f.close()

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_log(self, text, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.stdout():
                return True
            time.sleep(0.05)
        return False


def ffmpeg_publish(url, seconds=None, extra=()):
    """ffmpeg publishing its own 1280x720 H.264 (2 s GOP) + AAC 44.1 kHz stereo stream in real time."""
    cmd = [
        "ffmpeg",
        "-hide_banner",
        "-loglevel",
        "error",
        "-re",
        "-f",
        "lavfi",
        "-i",
        "testsrc=size=1280x720:rate=25",
        "-f",
        "lavfi",
        "-i",
        "sine=frequency=440:sample_rate=44100",
        "-c:v",
        "libx264",
        "-preset",
        "ultrafast",
        "-tune",
        "zerolatency",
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
        "-b:a",
        "128k",
    ]
    if seconds:
        cmd += ["-t", str(seconds)]
    cmd += list(extra) + ["-f", "flv", url]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def ffprobe_streams(url, timeout=30):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_streams", "-of", "json", url], capture_output=True, timeout=timeout
    )
    if out.returncode != 0:
        raise RuntimeError(out.stderr.decode(errors="replace"))
    return json.loads(out.stdout)["streams"]


def stop_process(p, timeout=5):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


READ_SECONDS = 8


def probe_packets(source, timeout=60):
    """Every packet ffprobe reports: (codec_type, dts, pts, key, hash)."""
    cmd = ["ffprobe", "-v", "error", "-show_packets", "-show_data_hash", "CRC32", "-of", "json"]
    if source.startswith(("rtmp:", "http:")):
        cmd += ["-read_intervals", f"%+{READ_SECONDS}"]
    out = subprocess.run(cmd + [source], capture_output=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.decode(errors="replace"))
    packets = []
    for p in json.loads(out.stdout).get("packets", []):
        packets.append((p["codec_type"], int(p["dts"]), int(p["pts"]), "K" in p.get("flags", ""), p["data_hash"]))
    return packets


def ffmpeg_read(source, timeout=60):
    """What `ffmpeg -i <source> -t 8 -f null -` warns about."""
    out = subprocess.run(
        [
            "ffmpeg",
            "-hide_banner",
            "-nostdin",
            "-loglevel",
            "warning",
            "-i",
            source,
            "-t",
            str(READ_SECONDS),
            "-f",
            "null",
            "-",
        ],
        capture_output=True,
        timeout=timeout,
    )
    return out.returncode, out.stderr.decode(errors="replace")


def ws_record(url, path, seconds):
    """A WebSocket-FLV player writing every frame it receives to a file."""
    import asyncio

    import websockets

    async def run():
        async with websockets.connect(url, max_size=None, compression=None, open_timeout=10) as ws:
            with open(path, "wb") as f:
                end = time.time() + seconds
                while time.time() < end:
                    f.write(await asyncio.wait_for(ws.recv(), 10))

    asyncio.run(run())


class Player:
    """One player of one protocol: the warnings of an ffmpeg reading it and the
    packets ffprobe reports, both joined at the same moment."""

    def __init__(self, name, url=None, ws_url=None, tmp=None):
        self.name = name
        self.result = {}
        self.threads = []
        if ws_url:
            path = os.path.join(tmp, name + ".flv")

            def run_ws():
                try:
                    ws_record(ws_url, path, READ_SECONDS + 1)
                    self.result["ffmpeg"] = ffmpeg_read(path)
                    self.result["packets"] = probe_packets(path)
                except Exception as e:  # reported by the test
                    self.result["error"] = repr(e)

            self.threads.append(threading.Thread(target=run_ws))
        else:

            def run_ffmpeg():
                self.result["ffmpeg"] = ffmpeg_read(url)

            def run_probe():
                try:
                    self.result["packets"] = probe_packets(url)
                except Exception as e:
                    self.result["error"] = repr(e)

            self.threads += [threading.Thread(target=run_ffmpeg), threading.Thread(target=run_probe)]
        for t in self.threads:
            t.start()

    def join(self):
        for t in self.threads:
            t.join(90)


def check_steps(test, kind, src, got):
    """The packets a player got (probe_packets) against the source's, for one
    track (kind: "audio" or "video"), with a unittest.TestCase's asserts."""
    # Each packet is found in the source by its payload's hash, in order;
    # its step from the packet before it and its pts - dts must be the
    # source's. A player joining mid-group gets the group from its key
    # frame and the live packets after it on one timeline: nothing is
    # skipped, and no step is anything but the source's.
    j = -1
    shown = None
    for i, g in enumerate(got):
        k = next((n for n in range(j + 1, len(src)) if src[n][4] == g[4]), None)
        test.assertIsNotNone(k, f"{kind} packet {i} is not the source's")
        if i == 0:
            test.assertTrue(kind == "audio" or g[3], "video starts at a key frame")
        else:
            test.assertEqual(k, j + 1, f"{kind} packets skipped before {i}")
            step, want = g[1] - got[i - 1][1], src[k][1] - src[k - 1][1]
            test.assertLessEqual(abs(step - want), 1, f"{kind} packet {i}: step {step}, source {want}")
        test.assertEqual(g[2] - g[1], src[k][2] - src[k][1], f"{kind} packet {i}: pts - dts")
        test.assertTrue(shown is None or g[2] != shown, f"{kind} packet {i}: shown twice at {g[2]}")
        shown = g[2] if shown is None else max(shown, g[2])
        j = k
