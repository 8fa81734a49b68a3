"""Recording, replay and the recording API against the real binary: ffmpeg
publishes its own H.264 + AAC stream, the recording API records it, and
ffprobe, ffmpeg and players over HTTP-FLV, WebSocket-FLV and RTMP read the
recording back."""

import asyncio
import datetime
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import websockets

import harness
import wire

BAD_PATHS = ["../x", "a//b", "/etc/passwd", "a\\b"]


def api(port, route, timeout=30, **query):
    """GET a route of the management server; (status, headers, body text)."""
    target = route + ("?" + urllib.parse.urlencode(query) if query else "")
    return api_raw(port, target, timeout)


def api_raw(port, target, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", target)
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read().decode(errors="replace")
    finally:
        conn.close()


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


async def ws_file(url):
    """The frames of a WebSocket-FLV player joined into one file, until the server closes."""
    out = b""
    async with harness.ws_connect(url) as ws:
        try:
            while True:
                out += await asyncio.wait_for(ws.recv(), 15)
        except websockets.ConnectionClosed:
            pass
    return out


class RecordTest(unittest.TestCase):
    """One server and one publisher; the tests run in the order of their names."""

    @classmethod
    def setUpClass(cls):
        cls.rtmp = harness.free_port()
        cls.hdl = harness.free_port()
        cls.api = harness.free_port()
        cls.ws = harness.free_port()
        cls.work = tempfile.mkdtemp(prefix="halvec-rec-e2e-")
        cls.rec = os.path.join(cls.work, "rec")
        cls.server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{cls.rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{cls.hdl}"},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{cls.ws}"},
                "GateWay": {"ListenAddr": f"127.0.0.1:{cls.api}"},
                "RecordFlv": {"Path": cls.rec},
            },
            ports=(cls.rtmp, cls.hdl, cls.ws, cls.api),
        )
        cls.server.start()
        cls.pub = cls.server.start_publisher(f"rtmp://127.0.0.1:{cls.rtmp}/live/test")
        cls.file = os.path.join(cls.rec, "live", "test.flv")

    @classmethod
    def tearDownClass(cls):
        harness.stop_process(cls.pub)
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def get(self, route, **query):
        status, headers, body = api(self.api, route, **query)
        self.assertEqual(status, 200)
        return body

    def test_1_record_stop_list_and_probe(self):
        # The directory was made at start: an empty list, not an error.
        self.assertTrue(os.path.isdir(self.rec))
        self.assertEqual(self.get("/api/record/flv/list"), "null")
        self.assertEqual(self.get("/api/record/flv", streamPath="live/test"), "success")
        time.sleep(0.5)
        self.assertEqual(self.get("/api/record/flv", streamPath="live/test"), "already recording")
        time.sleep(4.5)
        status, headers, body = api(self.api, "/api/record/flv/stop", streamPath="live/test")
        self.assertEqual((status, body), (200, "success"))
        self.assertNotIn("Access-Control-Allow-Origin", headers)
        time.sleep(0.5)
        listed = json.loads(self.get("/api/record/flv/list"))
        self.assertEqual(len(listed), 1, listed)
        self.assertEqual(listed[0]["Path"], "live/test.flv")
        self.assertEqual(listed[0]["Size"], os.path.getsize(self.file))
        # 5 s of stream, and the group of pictures (2 s at most) it joined in.
        self.assertTrue(4000 <= listed[0]["Duration"] <= 8000, listed)
        # When the file last changed, in UTC.
        changed = datetime.datetime.fromisoformat(listed[0]["ModTime"].replace("Z", "+00:00"))
        self.assertEqual(changed.utcoffset(), datetime.timedelta(0))
        self.assertAlmostEqual(changed.timestamp(), os.path.getmtime(self.file), delta=0.001)
        # Stopping a finished recording again still succeeds.
        self.assertEqual(self.get("/api/record/flv/stop", streamPath="live/test"), "success")

        self.assertEqual(harness.probe_tracks(self.file), ([("h264", 1280, 720)], ["aac"]))
        rc, errors = harness.decode_errors(self.file)
        self.assertEqual((rc, errors), (0, []))

    def test_2_append_continues_the_file(self):
        before = wire.flv_tags(read_file(self.file))
        self.assertEqual(self.get("/api/record/flv", streamPath="live/test", append="0"), "success")
        time.sleep(3)
        self.assertEqual(self.get("/api/record/flv/stop", streamPath="live/test"), "success")
        time.sleep(0.5)
        data = read_file(self.file)
        self.assertEqual(data.count(wire.FLV_HEADER[:9]), 1, "one FLV header only")
        tags = wire.flv_tags(data)
        self.assertGreater(len(tags), len(before))
        # 3 s more, and the group it joined in.
        last = tags[-1][1]
        end = before[-1][1]
        self.assertTrue(2500 <= last - end <= 5500, (end, last))
        # Both tracks carry on from where the file ended, none starts again at 0.
        appended = tags[len(before) :]
        for kind in (8, 9):
            stamps = [ts for t, ts, _ in appended if t == kind]
            self.assertTrue(stamps and min(stamps) >= end - 100, (kind, end, stamps[:5]))
        listed = json.loads(self.get("/api/record/flv/list"))
        self.assertEqual(listed[0]["Duration"], last, listed)
        rc, errors = harness.decode_errors(self.file)
        self.assertEqual((rc, errors), (0, []))

    def test_3_refusals(self):
        self.assertEqual(self.get("/api/record/flv"), "no streamPath")
        self.assertEqual(self.get("/api/record/flv", streamPath=""), "no streamPath")
        self.assertEqual(self.get("/api/record/flv/stop"), "no query stream")
        self.assertEqual(self.get("/api/record/flv/stop", streamPath="never/recorded"), "no such stream")
        self.assertEqual(self.get("/api/record/flv/play"), "no streamPath")
        missing = os.path.join(self.rec, "no", "file.flv")
        self.assertEqual(
            self.get("/api/record/flv/play", streamPath="no/file"), f"open {missing}: No such file or directory"
        )
        self.assertEqual(self.get("/api/record/flv/play", streamPath="live/test"), "Bad Name")
        self.assertEqual(self.get("/api/record/flv/delete"), "no streamPath")
        self.assertEqual(self.get("/api/record/flv/delete", streamPath="no/file"), "no such file")
        routes = ["/api/record/flv", "/api/record/flv/stop", "/api/record/flv/play", "/api/record/flv/delete"]
        for route in routes:
            for bad in BAD_PATHS:
                with self.subTest(route=route, path=bad):
                    self.assertEqual(self.get(route, streamPath=bad), "bad streamPath")
                    # Every byte percent-encoded, the slashes and dots included.
                    encoded = "".join(f"%{b:02X}" for b in bad.encode())
                    status, _, body = api_raw(self.api, f"{route}?streamPath={encoded}")
                    self.assertEqual((status, body), (200, "bad streamPath"))
        self.assertFalse(os.path.exists(os.path.join(self.work, "x.flv")))
        self.assertTrue(os.path.exists("/etc/passwd"))

    def wait_room_closed(self, closed, seconds):
        """Waits until live/test has been closed more than `closed` times."""
        deadline = time.time() + seconds
        while self.server.stdout().count("room destoryed :live/test") <= closed and time.time() < deadline:
            time.sleep(0.1)
        self.assertGreater(self.server.stdout().count("room destoryed :live/test"), closed)

    def test_4_replay_to_players_after_the_publisher_left(self):
        harness.stop_process(self.pub)
        deadline = time.time() + 10
        while "room destoryed :live/test" not in self.server.stdout() and time.time() < deadline:
            time.sleep(0.1)
        duration = json.loads(self.get("/api/record/flv/list"))[0]["Duration"]
        with tempfile.TemporaryDirectory() as d:
            # An HTTP-FLV player of the path receives the recording, which ends with the file.
            closed = self.server.stdout().count("room destoryed :live/test")
            got = os.path.join(d, "replay.flv")
            started = time.time()
            out = subprocess.run(
                ["curl", "-sS", "--max-time", "30", "-o", got, f"http://127.0.0.1:{self.hdl}/live/test.flv"],
                capture_output=True,
                timeout=60,
            )
            took = time.time() - started
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertTrue(duration / 1000 - 1.5 <= took <= duration / 1000 + 3, (took, duration))
            data = read_file(got)
            self.assertEqual(data[:13], wire.FLV_HEADER)
            self.assertEqual(harness.probe_tracks(got), ([("h264", 1280, 720)], ["aac"]))
            rc, errors = harness.decode_errors(got)
            self.assertEqual((rc, errors), (0, []))
            # So does a WebSocket-FLV player, once that replay's room has gone.
            self.wait_room_closed(closed, 5)
            closed = self.server.stdout().count("room destoryed :live/test")
            data = asyncio.run(ws_file(f"ws://127.0.0.1:{self.ws}/live/test.flv"))
            self.assertEqual(data[:13], wire.FLV_HEADER)
            with open(os.path.join(d, "ws.flv"), "wb") as f:
                f.write(data)
            self.assertEqual(harness.probe_tracks(os.path.join(d, "ws.flv")), ([("h264", 1280, 720)], ["aac"]))
            rc, errors = harness.decode_errors(os.path.join(d, "ws.flv"))
            self.assertEqual((rc, errors), (0, []))
        # An RTMP player gets it too.
        self.wait_room_closed(closed, 5)
        closed = self.server.stdout().count("room destoryed :live/test")
        self.assertEqual(
            harness.probe_tracks(f"rtmp://127.0.0.1:{self.rtmp}/live/test"), ([("h264", 1280, 720)], ["aac"])
        )
        # That replay runs to the end of the file, with or without players.
        self.wait_room_closed(closed, duration / 1000 + 5)

    def test_5_play_route_answers_eof_after_the_file(self):
        duration = json.loads(self.get("/api/record/flv/list"))[0]["Duration"]
        result = {}

        def play():
            started = time.time()
            result["body"] = self.get("/api/record/flv/play", streamPath="live/test")
            result["took"] = time.time() - started

        t = threading.Thread(target=play)
        t.start()
        time.sleep(1.5)
        # Meanwhile the replay is a room of its own kind in the summary.
        # The summary is collected once it is watched: the first event may come before that.
        conn = http.client.HTTPConnection("127.0.0.1", self.api, timeout=10)
        conn.request("GET", "/api/summary")
        r = conn.getresponse()
        kinds = []
        for _ in range(4):
            line = r.readline().decode()
            r.readline()
            self.assertTrue(line.startswith("data: "), line)
            kinds = [(room["StreamPath"], room["Type"]) for room in json.loads(line[len("data: ") :])["Rooms"] or []]
            if kinds:
                break
        conn.close()
        self.assertIn(("live/test", "FlvFile"), kinds)
        t.join(60)
        self.assertEqual(result.get("body"), "EOF")
        self.assertTrue(duration / 1000 - 1.5 <= result["took"] <= duration / 1000 + 3, (result, duration))

    def test_6_delete(self):
        self.assertEqual(self.get("/api/record/flv/delete", streamPath="live/test"), "success")
        self.assertFalse(os.path.exists(self.file))
        self.assertEqual(self.get("/api/record/flv/delete", streamPath="live/test"), "no such file")
        self.assertEqual(self.get("/api/record/flv/list"), "null")


class DownloadTest(unittest.TestCase):
    """The download route serves the files of the recording directory and
    nothing else, however the path is written."""

    def test_only_files_inside_the_directory(self):
        work = tempfile.mkdtemp(prefix="halvec-rec-dl-")
        self.addCleanup(shutil.rmtree, work, True)
        rec = os.path.join(work, "rec")
        os.makedirs(os.path.join(rec, "live"))
        body = wire.FLV_HEADER + bytes(range(256)) * 700  # more than one piece of the reads
        with open(os.path.join(rec, "live", "a b.flv"), "wb") as f:
            f.write(body)
        secret = os.path.join(work, "secret.flv")
        with open(secret, "wb") as f:
            f.write(b"not for download")
        os.symlink(secret, os.path.join(rec, "live", "out.flv"))
        os.symlink(work, os.path.join(rec, "up"))
        port = harness.free_port()
        with harness.Server(
            {"GateWay": {"ListenAddr": f"127.0.0.1:{port}"}, "RecordFlv": {"Path": rec}}, ports=[port]
        ) as srv:
            q = urllib.parse.quote
            cases = [
                ("path=live/a%20b.flv", 200),
                ("path=live%2Fa+b.flv", 200),  # a form's blank
                ("", 400),
                ("path=", 400),
                ("path=../secret.flv", 400),
                ("path=..%2Fsecret.flv", 400),
                ("path=%2e%2e%2fsecret.flv", 400),
                ("path=%2E%2E/secret.flv", 400),
                ("path=live%2F..%2F..%2Fsecret.flv", 400),
                ("path=live/./a%20b.flv", 400),
                ("path=" + q(secret, safe=""), 400),
                ("path=..%5Csecret.flv", 400),
                ("path=live/a%20b.flv%00", 400),
                ("path=%252e%252e%252fsecret.flv", 404),  # decoded once: a name, not a way up
                ("path=live/out.flv", 404),  # a link out of the directory
                ("path=up/secret.flv", 404),  # a directory link out
                ("path=live/missing.flv", 404),
            ]
            for query, want in cases:
                with self.subTest(query=query):
                    status, headers, got = api_raw(port, "/api/record/flv/download?" + query)
                    self.assertEqual(status, want, got)
                    self.assertNotIn("not for download", got)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                conn.request("GET", "/api/record/flv/download?path=live/a%20b.flv")
                r = conn.getresponse()
                self.assertEqual(r.read(), body)
                self.assertEqual(r.getheader("Content-Type"), "video/x-flv")
                self.assertEqual(r.getheader("Content-Length"), str(len(body)))
                self.assertEqual(
                    r.getheader("Content-Disposition"), "attachment; filename=\"a_b.flv\"; filename*=UTF-8''a%20b.flv"
                )
            finally:
                conn.close()
            self.assertNotIn("secret", srv.stdout())


class KeepRecordingsTest(unittest.TestCase):
    """No recording is lost: a new recording of a path keeps the earlier file,
    and a recording cannot be deleted while it is written."""

    def test_a_second_recording_keeps_the_first_and_a_running_one_is_not_deleted(self):
        work = tempfile.mkdtemp(prefix="halvec-rec-keep-")
        self.addCleanup(shutil.rmtree, work, True)
        rec = os.path.join(work, "rec")
        rtmp, gw = harness.free_port(), harness.free_port()
        server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                "GateWay": {"ListenAddr": f"127.0.0.1:{gw}"},
                "RecordFlv": {"Path": rec},
            },
            ports=(rtmp, gw),
        )
        server.start()
        self.addCleanup(server.stop)
        pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{rtmp}/live/keep")
        self.addCleanup(harness.stop_process, pub)
        self.assertTrue(server.wait_log("publish set :RTMP", 20), server.stdout())
        file = os.path.join(rec, "live", "keep.flv")

        def call(route, **query):
            status, _, body = api(gw, route, streamPath="live/keep", **query)
            self.assertEqual(status, 200)
            return body

        self.assertEqual(call("/api/record/flv"), "success")
        time.sleep(3)
        self.assertEqual(call("/api/record/flv/stop"), "success")
        time.sleep(0.5)
        first = read_file(file)
        self.assertGreater(len(first), 100000)

        # A fresh recording of the same path: the first file is moved aside, whole.
        self.assertEqual(call("/api/record/flv"), "success")
        kept = [n for n in os.listdir(os.path.join(rec, "live")) if n != "keep.flv"]
        self.assertEqual(len(kept), 1, kept)
        self.assertRegex(kept[0], r"^keep-\d{8}T\d{6}Z\.flv$")
        self.assertEqual(read_file(os.path.join(rec, "live", kept[0])), first)
        line = f"record {rec}/live/keep.flv: the earlier recording is kept as {rec}/live/{kept[0]}"
        self.assertEqual(server.stdout().count(line), 1, server.stdout())

        # Deleting the recording that runs is refused; its file stays and grows.
        time.sleep(1)
        self.assertEqual(call("/api/record/flv/delete"), "already recording")
        size = os.path.getsize(file)
        time.sleep(1)
        self.assertGreater(os.path.getsize(file), size)
        self.assertEqual(call("/api/record/flv/stop"), "success")
        time.sleep(0.5)
        second = read_file(file)
        self.assertEqual(second[:13], wire.FLV_HEADER)
        listed = {f["Path"]: f["Size"] for f in json.loads(call("/api/record/flv/list"))}
        self.assertEqual(listed, {"live/keep.flv": len(second), f"live/{kept[0]}": len(first)})

        # Append goes on in the same file, as before: nothing moved aside.
        self.assertEqual(call("/api/record/flv", append="1"), "success")
        time.sleep(1.5)
        self.assertEqual(call("/api/record/flv/stop"), "success")
        time.sleep(0.5)
        appended = read_file(file)
        self.assertEqual(appended[: len(second)], second)
        self.assertGreater(len(appended), len(second))
        self.assertEqual(len(os.listdir(os.path.join(rec, "live"))), 2)
        # Once stopped, it can be deleted; the kept one stays.
        self.assertEqual(call("/api/record/flv/delete"), "success")
        self.assertFalse(os.path.exists(file))
        self.assertEqual(read_file(os.path.join(rec, "live", kept[0])), first)


def mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    out = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path], capture_output=True)
    return out.returncode == 0


class DiskFullTest(unittest.TestCase):
    def test_a_failed_write_ends_that_recording_only(self):
        work = tempfile.mkdtemp(prefix="halvec-rec-full-")
        rec = os.path.join(work, "rec")
        full = os.path.join(rec, "full")
        if not mount_tmpfs(full, "1m"):
            shutil.rmtree(work, ignore_errors=True)
            self.skipTest("no tmpfs can be mounted here")
        rtmp, hdl, gw = harness.free_port(), harness.free_port(), harness.free_port()
        server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"},
                "GateWay": {"ListenAddr": f"127.0.0.1:{gw}"},
                "RecordFlv": {"Path": rec},
            },
            ports=(rtmp, hdl, gw),
        )
        pubs = []
        player = None
        try:
            server.start()
            for path in ("full/x", "live/ok"):
                pubs.append(harness.ffmpeg_publish(f"rtmp://127.0.0.1:{rtmp}/{path}"))
            deadline = time.time() + 20
            while server.stdout().count("publish set :RTMP") < 2 and time.time() < deadline:
                time.sleep(0.1)
            self.assertEqual(api(gw, "/api/record/flv", streamPath="full/x")[2], "success")
            self.assertEqual(api(gw, "/api/record/flv", streamPath="live/ok")[2], "success")
            got = os.path.join(work, "player.flv")
            player = subprocess.Popen(
                ["curl", "-sS", "--max-time", "60", "-o", got, f"http://127.0.0.1:{hdl}/full/x.flv"]
            )
            failed = f"record {rec}/full/x.flv failed: No space left on device"
            deadline = time.time() + 40
            while failed not in server.stdout() and time.time() < deadline:
                time.sleep(0.2)
            self.assertIn(failed, server.stdout())
            at_failure = (os.path.getsize(got), os.path.getsize(os.path.join(rec, "live", "ok.flv")))
            time.sleep(3)
            # The player of the same stream and the other recording carry on.
            self.assertGreater(os.path.getsize(got), at_failure[0] + 100000)
            self.assertGreater(os.path.getsize(os.path.join(rec, "live", "ok.flv")), at_failure[1] + 100000)
            self.assertEqual(server.stdout().count(" failed: "), 1, server.stdout())
            self.assertEqual(api(gw, "/api/record/flv/stop", streamPath="live/ok")[2], "success")
        finally:
            if player:
                harness.stop_process(player)
            for p in pubs:
                harness.stop_process(p)
            server.stop()
            subprocess.run(["umount", full])
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
