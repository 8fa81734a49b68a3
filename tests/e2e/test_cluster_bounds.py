"""What an edge and its origin hold for players and peers they do not know: an
edge shows nothing before the origin's verdict, its pulls end when nobody
watches or nothing comes, it keeps a bounded number of pulls in progress, and
the origin bounds what one bare connection may wait on or report."""

import asyncio
import os
import re
import socket
import subprocess
import time
import unittest

import harness
from test_cluster import AUTH_KEY, edge_server, origin_server

LINGER = 3  # kPullLinger
MEDIA_WAIT = 10  # kPullMediaWait
MAX_IN_PROGRESS = 64  # kMaxPullsInProgress
BARE_WAIT = 15  # kBareWaitDeadline
EDGE_REPORT = b"{}"


def http_get(port, target, read_for=3.0):
    """A GET read for `read_for` seconds or until the server closes: the status
    code (None when no head came) and the bytes that followed the head."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        got = b""
        deadline = time.time() + read_for
        s.settimeout(0.2)
        while time.time() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            got += chunk
        head, sep, body = got.partition(b"\r\n\r\n")
        if not sep:
            return None, got
        return int(head.split(b" ")[1]), body
    finally:
        s.close()


def refusals(log, protocol, path):
    return re.findall(rf"^.* play {re.escape(path)} from \S+ (?:via \S+ )?over {protocol} refused: .*$", log, re.M)


@unittest.skipUnless(harness.has_plugin("Auth"), "this build has no sign check")
class VerdictBeforeMediaTest(unittest.TestCase):
    """With Auth on the origin, an edge player without a good sign gets the
    origin's 403 (or NetStream.Play.Failed) before any byte of media, on a cold
    edge and on one already pulling the stream; every refusal is one log line
    on each side, and the sign is in neither log."""

    def test_refused_players_get_nothing_on_cold_and_warm_edges(self):
        origin, op = origin_server({"Auth": {"Key": AUTH_KEY}})
        with origin:
            edge, ep = edge_server(op["bare"])
            with edge:
                pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{op['rtmp']}/live/v")
                good_player = None
                try:
                    self.assertTrue(origin.wait_log("publish set :RTMP", 15))
                    good = harness.make_sign(AUTH_KEY)
                    bad = harness.make_sign(AUTH_KEY, 61 * 60)
                    hdl = "/live/v.flv?sign="
                    # Cold: nothing of live/v is pulled yet.
                    self.assertNotIn("publish set :Receiver", edge.stdout())
                    for sign in ("", bad):
                        with self.subTest("cold HDL", sign=sign[:8]):
                            self.assertEqual(http_get(ep["hdl"], hdl + sign), (403, b""))
                    # Warm: a good player is playing from the edge.
                    good_player = subprocess.Popen(
                        [
                            "curl",
                            "-sS",
                            "-o",
                            os.devnull,
                            "--max-time",
                            "30",
                            f"http://127.0.0.1:{ep['hdl']}{hdl}{good}",
                        ],
                        stdin=subprocess.DEVNULL,
                        stderr=subprocess.PIPE,
                    )
                    self.assertTrue(edge.wait_log("publish set :Receiver", 10), edge.stdout())
                    status, body = http_get(ep["hdl"], hdl + good, read_for=3)
                    self.assertEqual(status, 200)
                    self.assertIn(b"FLV", body[:16])
                    self.assertGreater(len(body), 1000)
                    for sign in ("", bad):
                        with self.subTest("warm HDL", sign=sign[:8]):
                            self.assertEqual(http_get(ep["hdl"], hdl + sign), (403, b""))
                    self.assertEqual(
                        asyncio.run(harness.ws_status(f"ws://127.0.0.1:{ep['ws']}/live/v.flv?sign={bad}")), 403
                    )
                    refused = harness.rtmp_probe(ep["rtmp"], f"v?sign={bad}")
                    self.assertNotEqual(refused.returncode, 0)
                    self.assertIn(b"NetStream.Play.Failed", refused.stderr)
                    accepted = harness.rtmp_probe(ep["rtmp"], f"v?sign={good}")
                    self.assertEqual(accepted.returncode, 0, accepted.stderr)
                    self.assertIsNone(good_player.poll())  # the good player plays on

                    time.sleep(0.5)
                    elog, olog = edge.stdout(), origin.stdout()
                    # Four HDL, one WebSocket, one RTMP refusal: one line each, on each side.
                    self.assertEqual(len(refusals(elog, "http-flv", "live/v")), 4, elog)
                    self.assertEqual(len(refusals(elog, "ws-flv", "live/v")), 1, elog)
                    self.assertEqual(len(refusals(elog, "rtmp", "live/v")), 1, elog)
                    for line in refusals(elog, r"\S+", "live/v"):
                        self.assertTrue(line.endswith("refused by the origin"), line)
                    self.assertEqual(len(refusals(olog, "edge", "live/v")), 6, olog)
                    self.assertEqual(len(re.findall(r"refused: sign has been overdue", olog)), 4, olog)
                    for log in (elog, olog, edge.stderr(), origin.stderr()):
                        self.assertNotIn(bad, log)
                        self.assertNotIn(good, log)
                finally:
                    if good_player:
                        harness.stop_process(good_player)
                    harness.stop_process(pub)


class PullLifetimeTest(unittest.TestCase):
    """An edge's pull ends a few seconds after its last player leaves, and a
    pull of a name the origin does not have ends after a wait; descriptors on
    both sides come back."""

    def test_pull_ends_after_its_players_and_after_nothing_came(self):
        origin, op = origin_server()
        with origin:
            edge, ep = edge_server(op["bare"])
            with edge:
                self.assertTrue(edge.wait_log("connect to master", 10))
                pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{op['rtmp']}/live/l")
                try:
                    self.assertTrue(origin.wait_log("publish set :RTMP", 15))
                    time.sleep(0.5)
                    base = harness.open_fds(edge.proc.pid), harness.open_fds(origin.proc.pid)
                    url = f"http://127.0.0.1:{ep['hdl']}/live/l.flv"
                    self.assertEqual(harness.tracks(harness.wait_playable(url)), ([("h264", 1280, 720)], ["aac"]))
                    left = time.time()
                    self.assertTrue(edge.wait_log("pull of live/l ended: no player for 3 s", LINGER + 3), edge.stdout())
                    self.assertGreaterEqual(time.time() - left, LINGER - 0.5)
                    self.assertTrue(origin.wait_log("live/l subscriber", 2))
                    self.assertTrue(origin.wait_log(" removed remains:0", 3), origin.stdout())

                    # A name nobody publishes: the player waits, then its stream ends.
                    t0 = time.time()
                    status, body = http_get(ep["hdl"], "/live/nobody.flv", read_for=MEDIA_WAIT + 5)
                    took = time.time() - t0
                    self.assertEqual(status, 200)
                    self.assertTrue(
                        edge.wait_log("pull of live/nobody ended: no media from the origin for 10 s", 1), edge.stdout()
                    )
                    self.assertGreater(took, MEDIA_WAIT - 1)
                    self.assertLess(took, MEDIA_WAIT + 3)
                    self.assertTrue(origin.wait_log("room destoryed :live/nobody", 3), origin.stdout())
                    time.sleep(1)
                    self.assertEqual((harness.open_fds(edge.proc.pid), harness.open_fds(origin.proc.pid)), base)
                    # Still served: a new player of the live stream plays.
                    self.assertEqual(harness.tracks(harness.wait_playable(url)), ([("h264", 1280, 720)], ["aac"]))
                finally:
                    harness.stop_process(pub)


class PullFloodTest(unittest.TestCase):
    """Players asking an edge for many names nobody publishes: at most 64 pulls
    are in progress, the rest are refused with a line; the origin closes a bare
    subscription that waits too long; everything comes back and both servers
    go on serving."""

    def test_names_nobody_publishes_are_bounded_and_released(self):
        origin, op = origin_server()
        with origin:
            edge, ep = edge_server(op["bare"])
            with edge:
                self.assertTrue(edge.wait_log("connect to master", 10))
                time.sleep(0.5)
                base = harness.open_fds(edge.proc.pid), harness.open_fds(origin.proc.pid)
                # A bare peer that subscribes to a name nobody publishes and waits.
                waiter = socket.create_connection(("127.0.0.1", op["bare"]), timeout=BARE_WAIT + 5)
                waiter.sendall(b"\x03live/forever\x00")
                waited = time.time()

                players = []
                for i in range(MAX_IN_PROGRESS + 36):
                    s = socket.create_connection(("127.0.0.1", ep["hdl"]), timeout=10)
                    s.sendall(f"GET /live/n{i}.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                    players.append(s)
                statuses = []
                for s in players:
                    head = b""
                    while b"\r\n" not in head:
                        chunk = s.recv(256)
                        if not chunk:
                            break
                        head += chunk
                    statuses.append(int(head.split(b" ")[1]))
                self.assertEqual(statuses.count(200), MAX_IN_PROGRESS, statuses)
                self.assertEqual(statuses.count(403), 36, statuses)
                elog = edge.stdout()
                self.assertEqual(
                    len(re.findall(r"play live/n\d+ from \S+ over http-flv refused: too many pulls in progress", elog)),
                    36,
                )
                self.assertLessEqual(harness.open_fds(origin.proc.pid), base[1] + MAX_IN_PROGRESS + 4)
                for s in players:
                    s.close()

                # The origin lets the bare waiter go.
                try:
                    self.assertEqual(waiter.recv(1), b"")
                except ConnectionResetError:
                    pass
                self.assertGreater(time.time() - waited, BARE_WAIT - 1)
                waiter.close()
                self.assertTrue(origin.wait_log("waited 15 s for live/forever: nobody publishes it", 1))

                deadline = time.time() + 10
                while (
                    time.time() < deadline
                    and (harness.open_fds(edge.proc.pid), harness.open_fds(origin.proc.pid)) != base
                ):
                    time.sleep(0.5)
                self.assertEqual((harness.open_fds(edge.proc.pid), harness.open_fds(origin.proc.pid)), base)

                pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{op['rtmp']}/live/after")
                try:
                    self.assertTrue(origin.wait_log("publish set :RTMP", 15))
                    self.assertEqual(
                        harness.tracks(harness.wait_playable(f"http://127.0.0.1:{ep['hdl']}/live/after.flv")),
                        ([("h264", 1280, 720)], ["aac"]),
                    )
                finally:
                    harness.stop_process(pub)


class SummaryReportBoundsTest(unittest.TestCase):
    """A summary report past 2 MiB is passed over without being kept, one
    nested deeper than 32 is not parsed; the link stays and a sound report
    afterwards is taken."""

    def test_large_and_deep_reports_hold_little(self):
        origin, op = origin_server()
        with origin:
            time.sleep(0.5)
            start = harness.rss_kib(origin.proc.pid)
            s = socket.create_connection(("127.0.0.1", op["bare"]), timeout=10)
            try:
                s.sendall(b"\x05" + b"[" * (16 << 20) + b"\x00")  # 16 MiB
                s.sendall(b"\x05" + b"[" * (1 << 20) + b"\x00")  # 1 MiB, deeper than 32
                s.sendall(b"\x05" + b'{"a":' * 33 + b"1" + b"}" * 33 + b"\x00")
                self.assertTrue(origin.wait_log("refused: larger than 2097152 bytes", 10), origin.stdout())
                self.assertTrue(origin.wait_log("refused: nested deeper than 32", 5), origin.stdout())
                time.sleep(0.5)
                self.assertEqual(len(re.findall("nested deeper than 32", origin.stdout())), 2)
                peak = harness.rss_kib(origin.proc.pid)
                self.assertLess(peak - start, 32 << 10, f"start {start} KiB, peak {peak} KiB")
                # The link is still open: a sound report makes it a known edge,
                # which the watched origin asks to go on reporting.
                feed = harness.Feed(f"http://127.0.0.1:{op['api']}/api/summary")
                try:
                    feed.next(10)
                    s.sendall(b"\x05" + EDGE_REPORT + b"\x00")
                    s.settimeout(5)
                    self.assertEqual(s.recv(2), b"\x05\x01")
                finally:
                    feed.close()
                self.assertIsNone(origin.proc.poll())
            finally:
                s.close()


if __name__ == "__main__":
    unittest.main()
