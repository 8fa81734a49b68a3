"""Shared helpers for the end-to-end tests: free ports, a server process with a
config written for the test, ffmpeg and ffprobe as publisher and readers with
the checks of what they got, WebSocket and HTTP players, signs, and what /proc
tells of a process. The byte formats the tests speak by hand are in wire.py."""

import asyncio
import datetime
import http.client
import json
import os
import queue
import signal
import socket
import subprocess
import tempfile
import threading
import time

import websockets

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
        self.write_config(sections, extra_toml)
        self.ports = ports
        self.proc = None
        self.stdout_path = os.path.join(self.dir.name, "stdout.log")
        self.stderr_path = os.path.join(self.dir.name, "stderr.log")

    def write_config(self, sections, extra_toml=""):
        """(Re)writes the config file: one [Plugins.<name>] table per section, then extra_toml."""
        lines = []
        for name, fields in sections.items():
            lines.append(f"[Plugins.{name}]")
            for k, v in fields.items():
                lines.append(f"{k} = {json.dumps(v)}")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n" + extra_toml)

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

    def start_publisher(self, url, timeout=20, settle=1.0, log="publish set :RTMP"):
        """ffmpeg_publish to url on this started server: returned once the server
        logged the publish and settle seconds more have put pictures in the room.
        When it never arrives the publisher and the server are stopped (a failed
        setUpClass gets no tearDownClass) and RuntimeError says what was logged."""
        pub = ffmpeg_publish(url)
        if not self.wait_log(log, timeout):
            stop_and_close(pub)
            self.stop()
            raise RuntimeError("publisher never arrived: " + self.stdout())
        time.sleep(settle)
        return pub

    def has_plugin(self, name):
        """Whether this server (started) installed plugin name."""
        return f"install plugin {name}\n" in self.stderr()

    def wait_log(self, text, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.stdout():
                return True
            time.sleep(0.05)
        return False


def ffmpeg_publish(url, seconds=None, extra=(), size="1280x720", audio=True):
    """ffmpeg publishing its own H.264 picture of size (25 fps, 2 s GOP) and, with
    audio, AAC 44.1 kHz stereo, in real time."""
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", f"testsrc=size={size}:rate=25"]
    if audio:
        cmd += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"]
    cmd += ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "50", "-pix_fmt", "yuv420p"]
    if audio:
        cmd += ["-c:a", "aac", "-ar", "44100", "-ac", "2", "-b:a", "128k"]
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


def stop_and_close(p):
    """stop_process, then the pipe of its error output (where it had one) closed."""
    stop_process(p)
    if p.stderr:
        p.stderr.close()


def has_plugin(name):
    """Whether this build installs plugin name: a server without a config is asked."""
    srv = Server({})
    with srv:
        time.sleep(0.3)
        return srv.has_plugin(name)


# ---- readers of a stream ----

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


# ffmpeg's notes that are no decoding error: live streams take room timestamps
# (arrival time in ms), so two frames may share one after rounding, and the
# null muxer says so.
_NOT_ERRORS = ("non monotonically increasing dts", "Last message repeated")


def decode_errors(source, seconds=None, timeout=120):
    """ffmpeg decoding source (for `seconds` when given) to nothing: its return
    code and its error lines."""
    cmd = ["ffmpeg", "-hide_banner", "-v", "error", "-i", source]
    if seconds:
        cmd += ["-t", str(seconds)]
    out = subprocess.run(cmd + ["-f", "null", "-"], capture_output=True, timeout=timeout)
    lines = [l for l in out.stderr.decode(errors="replace").splitlines() if not any(n in l for n in _NOT_ERRORS)]
    return out.returncode, lines


def tracks(streams):
    """ffprobe's streams as ([(video codec, width, height)], [audio codec])."""
    video = [(s["codec_name"], s["width"], s["height"]) for s in streams if s["codec_type"] == "video"]
    audio = [s["codec_name"] for s in streams if s["codec_type"] == "audio"]
    return video, audio


def probe_tracks(source):
    """The tracks of source as ffprobe sees them (see tracks)."""
    return tracks(ffprobe_streams(source))


def wait_playable(url, timeout=30, kinds=("video", "audio")):
    """Polls with ffprobe until the stream at url has a stream of every kind; its streams."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            streams = ffprobe_streams(url, timeout=20)
            if {s["codec_type"] for s in streams} >= set(kinds):
                return streams
        except Exception as e:  # the stream may not be there yet (an edge may still be pulling)
            last = e
        time.sleep(0.5)
    raise AssertionError(f"{url} never became playable: {last}")


def rtmp_probe(port, name):
    """ffprobe of rtmp://127.0.0.1:port/live/<name>, its output captured."""
    return subprocess.run(
        ["ffprobe", "-v", "error", "-show_streams", "-of", "json", f"rtmp://127.0.0.1:{port}/live/{name}"],
        capture_output=True,
        timeout=30,
    )


def http_status(port, target):
    """GET target: (status, the first 13 body bytes on 200 (an FLV header), else the whole body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", target)
        resp = conn.getresponse()
        body = resp.read(13) if resp.status == 200 else resp.read()
        return resp.status, body
    finally:
        conn.close()


def ws_connect(url, **options):
    """A WebSocket player that only reads: it sends no pings (the server answers
    none and sends no close frames) and takes frames of any size."""
    args = dict(ping_interval=None, close_timeout=1, max_size=None, compression=None, open_timeout=10)
    args.update(options)
    return websockets.connect(url, **args)


async def ws_status(url):
    """The HTTP status a WebSocket request is answered with: 101 when it was upgraded."""
    try:
        async with ws_connect(url):
            return 101
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code


async def ws_frames(url, count):
    """The first count frames of a WebSocket player."""
    async with ws_connect(url) as ws:
        return [await asyncio.wait_for(ws.recv(), 10) for _ in range(count)]


class Feed:
    """A server-sent-event client: curl -N, with each event's data and arrival time."""

    def __init__(self, url):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(["curl", "-s", "-N", url], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.events = queue.Queue()
        self.raw = bytearray()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        pending = b""
        data = []
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                break
            self.raw.extend(chunk)
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if line.startswith(b"data: "):
                    data.append(line[6:].decode())
                elif line == b"" and data:
                    self.events.put((time.monotonic(), "\n".join(data)))
                    data = []
        self.events.put(None)

    def next(self, timeout=5.0):
        item = self.events.get(timeout=timeout)
        if item is None:
            raise EOFError("feed ended")
        return item

    def close(self):
        stop_process(self.proc)
        self._reader.join(5)


# ---- signs and certificates ----


def make_sign(key, seconds_ago=0, prefix=None):
    """A sign as an operator's tool makes one: openssl enc -aes-128-cbc with the
    key as -K and -iv over the prefix (the key by default) and a UTC time
    seconds_ago in the past, as hex."""
    at = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds_ago)
    plain = (key if prefix is None else prefix) + at.strftime("%Y-%m-%d %H:%M:%S")
    hexkey = key.encode().hex()
    out = subprocess.run(
        ["openssl", "enc", "-aes-128-cbc", "-K", hexkey, "-iv", hexkey],
        input=plain.encode(),
        capture_output=True,
        check=True,
    )
    return out.stdout.hex()


def self_signed(directory, name, cn="localhost", san=None, days=1):
    """A self-signed certificate and its key, made by openssl req in directory:
    (certificate path, key path). The names it is for default to cn and 127.0.0.1."""
    cert = os.path.join(directory, name + ".crt")
    key = os.path.join(directory, name + ".key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert]
        + ["-days", str(days), "-subj", "/CN=" + cn, "-addext", "subjectAltName=" + (san or f"DNS:{cn},IP:127.0.0.1")],
        check=True,
        capture_output=True,
    )
    return cert, key


# ---- a process as /proc shows it ----


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))
