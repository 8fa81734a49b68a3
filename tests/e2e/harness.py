"""Shared helpers for the end-to-end tests: free ports, a server process with a
config written for the test, and ffmpeg as publisher and reader."""

import json
import os
import signal
import socket
import subprocess
import tempfile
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
