"""The metrics page against a real Prometheus text parser: a synthetic stream
of known rate, played by many players, and the figures the page shows for it."""

import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from prometheus_client.parser import text_string_to_metric_families

import harness

LOAD = os.path.join(os.path.dirname(os.path.abspath(harness.BINARY)), "bench", "halvec-load")
TOKEN = "metrics-t0ken"
PROMTOOL = shutil.which("promtool")
RATE = 2_000_000  # bits per second, audio included
PLAYERS = 100


def get(port, path, headers=()):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("GET", path, headers=dict(headers))
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        c.close()


def scrape(port):
    status, headers, body = get(port, "/metrics", [("Authorization", f"Bearer {TOKEN}")])
    if status != 200:
        raise AssertionError(f"/metrics answered {status}: {body!r}")
    samples = {}
    families = {}
    scrape.last_body = body
    for fam in text_string_to_metric_families(body.decode()):
        families[fam.name] = fam
        for s in fam.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return time.monotonic(), headers, families, samples


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


def api(port, path, **query):
    status, _, body = get(port, f"{path}?{urllib.parse.urlencode(query)}", [("Authorization", f"Bearer {TOKEN}")])
    return status, body.decode()


def promtool_check(body):
    """promtool's verdict on a scrape: (exit status, what it printed)."""
    r = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True, timeout=30)
    return r.returncode, (r.stdout + r.stderr).decode()


@unittest.skipUnless(os.access(LOAD, os.X_OK), "the load tool is not built")
class MetricsTest(unittest.TestCase):
    def test_known_stream_and_players(self):
        gw, rtmp, hdl, ws = (harness.free_port() for _ in range(4))
        records = tempfile.TemporaryDirectory(prefix="halvec-metrics-rec-")
        self.addCleanup(records.cleanup)
        sections = {
            "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
            "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"},
            "Vistrel": {"ListenAddr": f"127.0.0.1:{ws}"},
            "RecordFlv": {"Path": records.name},
        }
        toml = f'[Plugins.GateWay]\nListenAddr = "127.0.0.1:{gw}"\nToken = "{TOKEN}"\n'
        stream = "live/metrics"
        with harness.Server(sections, ports=[rtmp, hdl, ws], extra_toml=toml):
            self.assertTrue(harness.wait_port(gw))
            # The token guards the page.
            for headers in ([], [("Authorization", "Bearer wrong")]):
                status, _, body = get(gw, "/metrics", headers)
                self.assertEqual(status, 401, headers)
                self.assertNotIn(b"halvec_", body)
            publisher = subprocess.Popen(
                [
                    LOAD,
                    "publish",
                    f"rtmp://127.0.0.1:{rtmp}/{stream}",
                    "--bitrate",
                    str(RATE),
                    "--fps",
                    "25",
                    "--gop",
                    "2",
                    "--duration",
                    "60",
                ],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            players = None
            try:
                self.wait_for(gw, lambda s: value(s, "halvec_stream_publisher", stream=stream, type="RTMP") == 1)
                players = subprocess.Popen(
                    [
                        LOAD,
                        "play",
                        f"http://127.0.0.1:{hdl}/{stream}.flv",
                        "--clients",
                        str(PLAYERS),
                        "--duration",
                        "40",
                    ],
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE,
                )
                self.wait_for(
                    gw, lambda s: value(s, "halvec_stream_players", stream=stream, protocol="http_flv") == PLAYERS
                )
                self.assertEqual(api(gw, "/api/record/flv", streamPath=stream), (200, "success"))
                self.wait_for(gw, lambda s: value(s, "halvec_stream_recordings", stream=stream) == 1)
                # Past the replay of the first screen each player gets on joining.
                time.sleep(3)
                t0, headers, families, first = scrape(gw)
                # A scrape with a stream, its players and a recording, as Prometheus's own checker sees it.
                checked = promtool_check(scrape.last_body) if PROMTOOL else None
                time.sleep(10)
                t1, _, _, last = scrape(gw)
                self.assertIsNone(players.poll(), players.stderr.read() if players.poll() is not None else "")
                # Players that leave are no longer counted, nor are their connections.
                harness.stop_process(players)
                self.wait_for(
                    gw,
                    lambda s: value(s, "halvec_connections_open", protocol="http_flv") == 0
                    and value(s, "halvec_stream_players", stream=stream, protocol="http_flv") == 0,
                )
                # No players: still a series per protocol, at zero, for alerts to fire on.
                _, _, _, idle = scrape(gw)
                for protocol in ("rtmp", "http_flv", "websocket_flv"):
                    self.assertEqual(
                        value(idle, "halvec_stream_players", stream=stream, protocol=protocol), 0, protocol
                    )
                idle_checked = promtool_check(scrape.last_body) if PROMTOOL else None
            finally:
                harness.stop_process(publisher)
                if players:
                    harness.stop_and_close(players)

        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        for name, kind in [
            ("halvec_stream_received_bytes", "counter"),
            ("halvec_stream_received_packets", "counter"),
            ("halvec_stream_sent_bytes", "counter"),
            ("halvec_stream_dropped_packets", "counter"),
            ("halvec_stream_players", "gauge"),
            ("halvec_stream_publisher", "gauge"),
            ("halvec_stream_codec", "gauge"),
            ("halvec_stream_uptime_seconds", "gauge"),
            ("halvec_stream_recordings", "gauge"),
            ("halvec_build_info", "gauge"),
            ("halvec_connections_open", "gauge"),
            ("halvec_connections_accepted", "counter"),
            ("halvec_connections_refused", "counter"),
            ("process_cpu_seconds", "counter"),
            ("process_resident_memory_bytes", "gauge"),
            ("process_open_fds", "gauge"),
            ("process_max_fds", "gauge"),
            ("process_start_time_seconds", "gauge"),
            ("halvec_pool_buffers", "gauge"),
            ("halvec_pool_packets", "gauge"),
        ]:
            self.assertIn(name, families)
            self.assertEqual(families[name].type, kind, name)
            self.assertTrue(families[name].documentation, name)

        def rate(name, **labels):
            return 8 * (value(last, name, **labels) - value(first, name, **labels)) / (t1 - t0)

        bits_in = rate("halvec_stream_received_bytes_total", stream=stream, track="audio") + rate(
            "halvec_stream_received_bytes_total", stream=stream, track="video"
        )
        bits_out = rate("halvec_stream_sent_bytes_total", stream=stream)
        print(f"in {bits_in:.0f} bit/s, out {bits_out:.0f} bit/s over {t1 - t0:.1f} s", file=sys.stderr)
        self.assertAlmostEqual(bits_in / RATE, 1, delta=0.05, msg=f"in {bits_in:.0f} bit/s")
        self.assertAlmostEqual(bits_out / (PLAYERS * RATE), 1, delta=0.05, msg=f"out {bits_out:.0f} bit/s")
        self.assertEqual(value(last, "halvec_stream_dropped_packets_total", stream=stream), 0)

        for name in families:
            self.assertNotIn("per_second", name)
        frames = (
            value(last, "halvec_stream_received_packets_total", stream=stream, track="video")
            - value(first, "halvec_stream_received_packets_total", stream=stream, track="video")
        ) / (t1 - t0)
        self.assertAlmostEqual(frames, 25, delta=2)
        self.assertGreater(value(last, "halvec_stream_uptime_seconds", stream=stream), 13)

        self.assertGreaterEqual(value(last, "halvec_connections_open", protocol="http_flv"), PLAYERS)
        self.assertGreaterEqual(value(last, "halvec_connections_accepted_total", protocol="http_flv"), PLAYERS)
        self.assertEqual(value(last, "halvec_connections_open", protocol="rtmp"), 1)
        self.assertEqual(value(last, "halvec_connections_refused_total", protocol="rtmp"), 0)
        self.assertGreaterEqual(value(last, "halvec_connections_accepted_total", protocol="gateway"), 4)
        self.assertGreater(value(last, "process_cpu_seconds_total"), value(first, "process_cpu_seconds_total"))
        self.assertGreater(value(last, "process_resident_memory_bytes"), 1 << 20)
        self.assertGreaterEqual(value(last, "process_open_fds"), PLAYERS + 3)
        self.assertGreater(value(last, "halvec_pool_packets", state="used"), 0)
        self.assertEqual(value(last, "halvec_stream_recordings", stream=stream), 1)
        # The recording is no player, and every protocol is listed.
        players = {k[1]: v for k, v in last.items() if k[0] == "halvec_stream_players"}
        self.assertEqual(
            players,
            {
                (("protocol", "http_flv"), ("stream", stream)): PLAYERS,
                (("protocol", "rtmp"), ("stream", stream)): 0,
                (("protocol", "websocket_flv"), ("stream", stream)): 0,
            },
        )
        self.assertEqual(value(last, "halvec_connections_open", protocol="websocket_flv"), 0)
        build = [k for k in last if k[0] == "halvec_build_info"]
        self.assertEqual(len(build), 1, build)
        labels = dict(build[0][1])
        self.assertRegex(labels["version"], r"^\d+\.\d+\.\d+")
        self.assertRegex(labels["commit"], r"^[0-9a-f]{7,}")
        self.assertGreater(value(last, "process_max_fds"), PLAYERS)
        self.assertAlmostEqual(value(last, "process_start_time_seconds"), time.time(), delta=300)

        if not PROMTOOL:
            self.skipTest("promtool is missing (Debian's prometheus package; scripts/setup installs it)")
        for verdict in (checked, idle_checked):
            self.assertEqual(verdict, (0, ""), verdict)

    def wait_for(self, port, pred, timeout=30):
        deadline = time.time() + timeout
        samples = {}
        while time.time() < deadline:
            _, _, _, samples = scrape(port)
            if pred(samples):
                return samples
            time.sleep(0.2)
        self.fail(f"metrics never showed what was awaited: {sorted(samples.items())[:40]}")


if __name__ == "__main__":
    unittest.main()
