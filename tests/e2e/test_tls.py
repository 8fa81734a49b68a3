"""TLS on the listeners against real clients: ffmpeg publishing to and playing
from rtmps://, ffmpeg and curl reading https://.../x.flv, Python websockets
over wss://, openssl s_client for the certificate in use, and raw sockets that
speak plain text to a TLS port or stall in the handshake."""

import asyncio
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
import websockets


def make_cert(directory, name, cn="localhost", days=1):
    """A self-signed certificate and key made by openssl req; returns (cert, key, serial)."""
    cert, key = harness.self_signed(directory, name, cn, days=days)
    return cert, key, serial_of_file(cert)


def serial_of_file(cert):
    out = subprocess.run(
        ["openssl", "x509", "-noout", "-serial", "-in", cert],
        check=True,
        capture_output=True,
    )
    return out.stdout.decode().strip()


def serial_served(port):
    """The serial of the certificate a new connection to port sees."""
    s_client = subprocess.run(
        [
            "openssl",
            "s_client",
            "-connect",
            f"127.0.0.1:{port}",
            "-servername",
            "localhost",
        ],
        input=b"",
        capture_output=True,
        timeout=20,
    )
    x509 = subprocess.run(
        ["openssl", "x509", "-noout", "-serial"],
        input=s_client.stdout,
        capture_output=True,
    )
    return x509.stdout.decode().strip()


def client_context(cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = True
    return ctx


class FlvPlayer(threading.Thread):
    """An HTTPS-FLV player that reads the whole time and notes every tag's
    timestamp and the longest silence between two reads."""

    def __init__(self, port, path, cafile):
        super().__init__(daemon=True)
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock = client_context(cafile).wrap_socket(raw, server_hostname="localhost")
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        self.stop = threading.Event()
        self.video_ts = []
        self.longest_gap = 0.0
        self.error = None
        self.body = bytearray()

    def run(self):
        raw = b""
        last = time.time()
        try:
            while b"\r\n\r\n" not in raw:
                raw += self.sock.recv(65536)
            head, _, raw = raw.partition(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 200"), head
            while not self.stop.is_set():
                while b"\r\n" not in raw:
                    raw += self._recv()
                line, _, raw = raw.partition(b"\r\n")
                size = int(line, 16)
                while len(raw) < size + 2:
                    raw += self._recv()
                self.body += raw[:size]
                raw = raw[size + 2 :]
                now = time.time()
                self.longest_gap = max(self.longest_gap, now - last)
                last = now
                self._tags()
        except Exception as e:  # noqa: BLE001 - reported by the test
            if not self.stop.is_set():
                self.error = e

    def _recv(self):
        b = self.sock.recv(65536)
        if not b:
            raise EOFError("connection closed")
        return b

    def _tags(self):
        # The FLV header (9 bytes + previous tag size) first, then tags.
        if not hasattr(self, "_pos"):
            if len(self.body) < 13:
                return
            assert self.body[:3] == b"FLV"
            self._pos = 13
        while len(self.body) >= self._pos + 11:
            kind = self.body[self._pos]
            size = int.from_bytes(self.body[self._pos + 1 : self._pos + 4], "big")
            ts = int.from_bytes(self.body[self._pos + 4 : self._pos + 7], "big") | (self.body[self._pos + 7] << 24)
            if len(self.body) < self._pos + 11 + size + 4:
                return
            if kind == 9:
                self.video_ts.append(ts)
            self._pos += 11 + size + 4

    def close(self):
        # The reader is woken by a shutdown and joined before the socket is
        # closed: closed under it, its descriptor could go to the next
        # connection the test opens, and the old reader would eat its bytes.
        self.stop.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.join(10)
        self.sock.close()


class TlsListeners(unittest.TestCase):
    """One server with TLS on RTMP, HDL and Vistrel, fed by ffmpeg over rtmps://."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="halvec-tls-")
        cls.cert, cls.key, cls.serial = make_cert(cls.tmp.name, "first")
        cls.rtmp, cls.hdl, cls.ws, cls.hls = (harness.free_port() for _ in range(4))
        tls = {"CertFile": cls.cert, "KeyFile": cls.key}
        cls.server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{cls.rtmp}", **tls},
                "HDL": {"ListenAddr": f"127.0.0.1:{cls.hdl}", **tls},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{cls.ws}", **tls},
                # MPEG-TS segments: ffmpeg reads those (and not the low-latency fMP4 ones).
                "HLS": {
                    "ListenAddr": f"127.0.0.1:{cls.hls}",
                    "Variant": "mpegts",
                    **tls,
                },
            },
            ports=(cls.rtmp, cls.hdl, cls.ws, cls.hls),
        )
        cls.server.start()
        cls.publisher = harness.ffmpeg_publish(f"rtmps://127.0.0.1:{cls.rtmp}/live/tls")
        deadline = time.time() + 20
        while time.time() < deadline and "publish set" not in cls.server.stdout():
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        harness.stop_process(cls.publisher)
        cls.server.stop()
        cls.tmp.cleanup()

    def test_ffmpeg_publishes_over_rtmps_and_plays_from_it(self):
        self.assertIn("publish set", self.server.stdout(), self.publisher.poll())
        kinds = sorted(s["codec_type"] for s in harness.ffprobe_streams(f"rtmps://127.0.0.1:{self.rtmp}/live/tls"))
        self.assertEqual(kinds, ["audio", "video"])
        out = subprocess.run(
            [
                "ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-i",
                f"rtmps://127.0.0.1:{self.rtmp}/live/tls",
                "-t",
                "2",
                "-f",
                "null",
                "-",
            ],
            capture_output=True,
            timeout=30,
        )
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))

    def test_ffmpeg_and_curl_read_https_flv(self):
        url = f"https://localhost:{self.hdl}/live/tls.flv"
        # ffmpeg checks no certificate by default; curl does, against the CA file.
        out = subprocess.run(
            [
                "ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-i",
                url,
                "-t",
                "2",
                "-f",
                "null",
                "-",
            ],
            capture_output=True,
            timeout=30,
        )
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
        with tempfile.NamedTemporaryFile() as body:
            curl = subprocess.run(
                [
                    "curl",
                    "-s",
                    "--cacert",
                    self.cert,
                    "--resolve",
                    f"localhost:{self.hdl}:127.0.0.1",
                    "--max-time",
                    "2",
                    "-o",
                    body.name,
                    "-w",
                    "%{http_code} %{http_version}",
                    url,
                ],
                capture_output=True,
            )
            self.assertEqual(curl.stdout.decode(), "200 1.1")  # ALPN chose HTTP/1.1
            with open(body.name, "rb") as f:
                data = f.read()
        self.assertEqual(data[:3], b"FLV")
        self.assertGreater(len(data), 10000)

    def test_ffmpeg_reads_hls_over_https(self):
        url = f"https://localhost:{self.hls}/live/tls/index.m3u8"
        cmd = [
            "ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-ca_file",
            self.cert,
            "-tls_verify",
            "1",
        ]
        cmd += ["-i", url, "-t", "3", "-f", "null", "-"]
        deadline = time.time() + 20  # the first segments take a few seconds
        while True:
            out = subprocess.run(cmd, capture_output=True, timeout=60)
            if out.returncode == 0 or time.time() > deadline:
                break
            time.sleep(1)
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))

    def test_clients_report_a_wrong_host_or_an_unknown_issuer(self):
        url = f"https://127.0.0.2.nip.invalid:{self.hdl}/live/tls.flv"
        wrong_host = subprocess.run(
            [
                "curl",
                "-s",
                "--cacert",
                self.cert,
                "--resolve",
                f"127.0.0.2.nip.invalid:{self.hdl}:127.0.0.1",
                "--max-time",
                "5",
                "-o",
                os.devnull,
                url,
            ],
            capture_output=True,
        )
        self.assertEqual(wrong_host.returncode, 60)  # the peer's certificate does not name the host
        unknown = subprocess.run(
            [
                "curl",
                "-s",
                "--max-time",
                "5",
                "-o",
                os.devnull,
                f"https://127.0.0.1:{self.hdl}/live/tls.flv",
            ],
            capture_output=True,
        )
        self.assertEqual(unknown.returncode, 60)  # self-signed, not in the system's store
        self.assertTrue(harness.wait_port(self.hdl))

    def test_websockets_over_wss(self):
        async def play():
            async with websockets.connect(
                f"wss://localhost:{self.ws}/live/tls.flv", ssl=client_context(self.cert)
            ) as ws:
                first = await asyncio.wait_for(ws.recv(), 10)
                total = len(first)
                while total < 50000:
                    total += len(await asyncio.wait_for(ws.recv(), 10))
                return first, total

        first, total = asyncio.run(play())
        self.assertEqual(first[:3], b"FLV")
        self.assertGreaterEqual(total, 50000)

    def test_plain_text_on_a_tls_port_is_refused_at_once(self):
        for port, hello in (
            (self.hdl, b"GET /live/tls.flv HTTP/1.1\r\nHost: x\r\n\r\n"),
            (self.rtmp, b"\x03" + bytes(1536)),
        ):
            with self.subTest(port=port):
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                start = time.time()
                s.sendall(hello)
                got = b""
                try:
                    while True:
                        b = s.recv(4096)
                        if not b:
                            break
                        got += b
                except ConnectionResetError:
                    pass
                s.close()
                self.assertLess(time.time() - start, 2)
                self.assertNotIn(b"HTTP/1.1 200", got)
                self.assertNotIn(b"FLV", got)
        # The server goes on.
        self.assertEqual(
            len(harness.ffprobe_streams(f"https://localhost:{self.hdl}/live/tls.flv")),
            2,
        )

    def test_sighup_loads_a_new_certificate_and_a_connected_player_keeps_playing(self):
        player = FlvPlayer(self.hdl, "/live/tls.flv", self.cert)
        player.start()
        try:
            time.sleep(2)
            self.assertEqual(serial_served(self.hdl), self.serial)
            cert2, key2, serial2 = make_cert(self.tmp.name, "second")
            self.assertNotEqual(serial2, self.serial)
            # The files in place are replaced, as a renewal does.
            os.replace(cert2, self.cert)
            os.replace(key2, self.key)
            before = len(player.video_ts)
            self.server.proc.send_signal(signal.SIGHUP)
            self.assertTrue(
                self.server.wait_log("Plugins.HDL: certificate and key reloaded"),
                self.server.stdout(),
            )
            self.assertTrue(self.server.wait_log("Plugins.RTMP: certificate and key reloaded"))
            self.assertEqual(serial_served(self.hdl), serial2)
            self.assertEqual(serial_served(self.rtmp), serial2)
            time.sleep(2)
            self.assertIsNone(player.error)
            self.assertGreater(len(player.video_ts), before + 25)  # 25 frames a second go on
            self.assertLess(player.longest_gap, 1.5)

            # A key that does not belong to the certificate: the reload fails,
            # says why, and the certificate in use stays.
            _, other_key, _ = make_cert(self.tmp.name, "third")
            os.replace(other_key, self.key)
            self.server.proc.send_signal(signal.SIGHUP)
            self.assertTrue(
                self.server.wait_log("the key does not belong to the certificate"),
                self.server.stdout(),
            )
            self.assertIn("(the certificate in use stays)", self.server.stdout())
            self.assertEqual(serial_served(self.hdl), serial2)
            self.assertIsNone(player.error)
        finally:
            player.close()

    def stall_round(self, pid, fds0):
        """300 connections that begin a ClientHello and stop; returns how many
        the server closed within 15 s."""
        stalled = []
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", self.hdl), timeout=5)
            s.sendall(b"\x16\x03\x01\x02\x00\x01")  # the first bytes of a ClientHello record
            stalled.append(s)
        time.sleep(1)
        self.assertGreaterEqual(harness.open_fds(pid), fds0 + 290)
        start = time.time()
        closed = 0
        for s in stalled:
            s.settimeout(max(0.1, start + 15 - time.time()))
            try:
                if s.recv(1) == b"":
                    closed += 1
            except (ConnectionResetError, socket.timeout):
                pass
            s.close()
        self.assertLess(time.time() - start, 15)
        return closed

    def test_stalled_handshakes_are_closed_by_the_time_out(self):
        pid = self.server.proc.pid
        player = FlvPlayer(self.hdl, "/live/tls.flv", self.cert)
        player.start()
        try:
            time.sleep(1)
            fds0, rss0 = harness.open_fds(pid), harness.rss_kib(pid)
            self.assertEqual(self.stall_round(pid, fds0), 300)
            self.assertLessEqual(harness.open_fds(pid), fds0 + 2)
            rss1 = harness.rss_kib(pid)
            # The allocator keeps pages the first round freed and the second
            # reuses most of them; memory kept per handshake would make the
            # second round grow as much as the first.
            self.assertEqual(self.stall_round(pid, fds0), 300)
            rss2 = harness.rss_kib(pid)
            print(
                f"\nRSS KiB: before {rss0}, after 300 stalled handshakes {rss1}, after 300 more {rss2}",
                file=sys.stderr,
            )
            self.assertLess(
                rss2 - rss1,
                (rss1 - rss0) / 2,
                "memory kept after the stalled handshakes went",
            )
            self.assertIsNone(player.error)
            ts = player.video_ts
            self.assertGreater(len(ts), 400)  # more than 16 s of 25 frames a second
            gaps = [b - a for a, b in zip(ts, ts[1:])]
            self.assertLessEqual(max(gaps), 100, "a steady player lost frames")
            self.assertLess(player.longest_gap, 1.5)
        finally:
            player.close()


class TlsCluster(unittest.TestCase):
    """An edge that reaches its origin's bare listener over TLS and checks the
    origin's certificate against MasterCAFile."""

    def test_an_edge_pulls_from_a_tls_origin_and_refuses_an_unknown_one(self):
        with tempfile.TemporaryDirectory(prefix="halvec-tls-") as d:
            cert, key, _ = make_cert(d, "origin")
            stranger, _, _ = make_cert(d, "stranger")
            rtmp, bare = harness.free_port(), harness.free_port()
            origin = harness.Server(
                {
                    "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                    "Cluster": {
                        "ListenAddr": f"127.0.0.1:{bare}",
                        "CertFile": cert,
                        "KeyFile": key,
                    },
                },
                ports=(rtmp, bare),
            )
            with origin:
                publisher = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{rtmp}/live/c")
                try:
                    for ca, playable in ((cert, True), (stranger, False)):
                        with self.subTest(trusted=playable):
                            hdl = harness.free_port()
                            edge = harness.Server(
                                {
                                    "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"},
                                    "Cluster": {
                                        "Master": f"localhost:{bare}",
                                        "MasterTLS": True,
                                        "MasterCAFile": ca,
                                    },
                                },
                                ports=(hdl,),
                            )
                            with edge:
                                url = f"http://127.0.0.1:{hdl}/live/c.flv"
                                if playable:
                                    self.assertTrue(
                                        edge.wait_log("connect to master localhost:"),
                                        edge.stdout(),
                                    )
                                    deadline = time.time() + 30
                                    streams = []
                                    while time.time() < deadline and len(streams) < 2:
                                        try:
                                            streams = harness.ffprobe_streams(url, timeout=20)
                                        except RuntimeError:
                                            time.sleep(0.5)
                                    self.assertEqual(
                                        sorted(x["codec_type"] for x in streams),
                                        ["audio", "video"],
                                    )
                                    self.assertIn("subscribe :Bare", origin.stdout())
                                else:
                                    with self.assertRaises((RuntimeError, subprocess.TimeoutExpired)):
                                        harness.ffprobe_streams(url, timeout=5)
                                    self.assertTrue(
                                        edge.wait_log("tls handshake with localhost: certificate verify failed"),
                                        edge.stdout(),
                                    )
                finally:
                    harness.stop_process(publisher)


class TlsStartup(unittest.TestCase):
    """Settings that cannot be used end the start-up with a line that names the
    plugin, the setting and the file, and never what the key holds."""

    def test_bad_certificate_settings_end_the_start_up(self):
        with tempfile.TemporaryDirectory(prefix="halvec-tls-") as d:
            cert, key, _ = make_cert(d, "good")
            other_cert, other_key, _ = make_cert(d, "other")
            missing = os.path.join(d, "missing.pem")
            with open(key) as f:
                key_text = f.read()
            body = key_text.split("\n")[1]  # a line of the key's base64
            cases = [
                (
                    "HDL",
                    {"CertFile": missing, "KeyFile": key},
                    f'Plugins.HDL: setting CertFile "{missing}": No such file',
                ),
                (
                    "RTMP",
                    {"CertFile": cert, "KeyFile": missing},
                    f'Plugins.RTMP: setting KeyFile "{missing}": No such file',
                ),
                (
                    "Vistrel",
                    {"CertFile": key, "KeyFile": key},
                    f'Plugins.Vistrel: setting CertFile "{key}": no PEM certificate',
                ),
                (
                    "GateWay",
                    {"CertFile": cert, "KeyFile": cert},
                    f'Plugins.GateWay: setting KeyFile "{cert}": no unencrypted PEM private key',
                ),
                (
                    "HDL",
                    {"CertFile": cert, "KeyFile": other_key},
                    f'Plugins.HDL: setting KeyFile "{other_key}": the key does not belong to the certificate in CertFile "{cert}"',
                ),
                ("HDL", {"CertFile": cert}, "Plugins.HDL: setting KeyFile is empty"),
            ]
            for plugin, tls, line in cases:
                with self.subTest(plugin=plugin, line=line):
                    port = harness.free_port()
                    srv = harness.Server({plugin: {"ListenAddr": f"127.0.0.1:{port}", **tls}})
                    srv.start()
                    try:
                        srv.proc.wait(10)
                        out = srv.stdout() + srv.stderr()
                        self.assertEqual(srv.proc.returncode, 1, out)
                        self.assertIn(line, out)
                        self.assertNotIn(body, out)
                        self.assertNotIn("PRIVATE KEY", out)
                    finally:
                        srv.stop()


if __name__ == "__main__":
    unittest.main()
