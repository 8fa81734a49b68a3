"""The metrics page against a real Prometheus text parser: a synthetic stream
of known rate, played by many players, and the figures the page shows for it."""

import http.client
import os
import subprocess
import sys
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

import harness

LOAD = os.path.join(os.path.dirname(os.path.abspath(harness.BINARY)), "bench", "halvec-load")
TOKEN = "metrics-t0ken"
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
    for fam in text_string_to_metric_families(body.decode()):
        families[fam.name] = fam
        for s in fam.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return time.monotonic(), headers, families, samples


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


@unittest.skipUnless(os.access(LOAD, os.X_OK), "the load tool is not built")
class MetricsTest(unittest.TestCase):
    def test_known_stream_and_players(self):
        gw, rtmp, hdl = harness.free_port(), harness.free_port(), harness.free_port()
        sections = {"RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"}, "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"}}
        toml = f'[Plugins.GateWay]\nListenAddr = "127.0.0.1:{gw}"\nToken = "{TOKEN}"\n'
        stream = "live/metrics"
        with harness.Server(sections, ports=[rtmp, hdl], extra_toml=toml):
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
                self.wait_for(gw, lambda s: value(s, "halvec_stream_players", stream=stream, protocol="FLV") == PLAYERS)
                # Past the replay of the first screen each player gets on joining.
                time.sleep(3)
                t0, headers, families, first = scrape(gw)
                time.sleep(10)
                t1, _, _, last = scrape(gw)
                self.assertIsNone(players.poll(), players.stderr.read() if players.poll() is not None else "")
                # Players that leave are no longer counted, nor are their connections.
                harness.stop_process(players)
                self.wait_for(
                    gw,
                    lambda s: value(s, "halvec_connections_open", protocol="http_flv") == 0
                    and not value(s, "halvec_stream_players", stream=stream, protocol="FLV"),
                )
            finally:
                harness.stop_process(publisher)
                if players:
                    harness.stop_process(players)
                    players.stderr.close()

        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        for name, kind in [
            ("halvec_stream_received_bytes", "counter"),
            ("halvec_stream_received_packets", "counter"),
            ("halvec_stream_sent_bytes", "counter"),
            ("halvec_stream_dropped_packets", "counter"),
            ("halvec_stream_players", "gauge"),
            ("halvec_stream_publisher", "gauge"),
            ("halvec_stream_uptime_seconds", "gauge"),
            ("halvec_stream_video_frames_per_second", "gauge"),
            ("halvec_stream_video_bits_per_second", "gauge"),
            ("halvec_connections_open", "gauge"),
            ("halvec_connections_accepted", "counter"),
            ("halvec_connections_refused", "counter"),
            ("process_cpu_seconds", "counter"),
            ("process_resident_memory_bytes", "gauge"),
            ("process_open_fds", "gauge"),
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

        video = rate("halvec_stream_received_bytes_total", stream=stream, track="video")
        gauge = value(last, "halvec_stream_video_bits_per_second", stream=stream)
        self.assertAlmostEqual(gauge / video, 1, delta=0.15, msg=f"gauge {gauge} against {video:.0f}")
        self.assertAlmostEqual(value(last, "halvec_stream_video_frames_per_second", stream=stream), 25, delta=2)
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
