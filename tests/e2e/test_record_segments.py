"""Recordings in segments against the real binary: a stream made by ffmpeg is
published from a file, so that every packet the server got is known, and
recorded with SegmentDuration and DeleteAfter. Each segment must start with a
key frame and decode alone, the segments together must hold every packet once,
the oldest must go while the stream goes on, and the list, the record-end
callbacks and the replay must see them.

HALVEC_SEGMENT_SECONDS and HALVEC_STREAM_SECONDS (4 and 14 by default) set
the form; 20 and 70 give the hour-scale form by hand."""

import http.client
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness
import hookserver
import wire

SEGMENT = int(os.environ.get("HALVEC_SEGMENT_SECONDS", "4"))
STREAM = int(os.environ.get("HALVEC_STREAM_SECONDS", "14"))
# Past the second segment's age when the fourth begins: the first goes while
# the stream goes on.
DELETE_AFTER = 2 * SEGMENT + SEGMENT // 4 + 1
# Segments the stream makes: one more for the rest after the last whole one.
EXPECTED = -(-STREAM // SEGMENT)


def api(port, route, timeout=60, **query):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", route + ("?" + urllib.parse.urlencode(query) if query else ""))
        r = conn.getresponse()
        return r.status, r.read().decode(errors="replace")
    finally:
        conn.close()


def is_header(t, body):
    """The description, a sequence header, or the end of the sequence (at the last picture's time)."""
    return t == 18 or (t in (8, 9) and len(body) >= 2 and body[1] == 0) or (t == 9 and body[1:2] == b"\x02")


def media(data):
    """(type, timestamp, key frame) of the audio and video tags but the headers and the sequence end."""
    return [(t, ts, t == 9 and body[0] >> 4 == 1) for t, ts, body in wire.flv_tags(data) if not is_header(t, body)]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def warnings_of(path):
    out = subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "warning", "-i", path, "-f", "null", "-"],
        capture_output=True,
        timeout=120,
    )
    return out.returncode, out.stderr.decode(errors="replace").splitlines()


class SegmentsTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="halvec-seg-e2e-")
        self.addCleanup(shutil.rmtree, self.work, True)
        # The source: SEGMENT/4-second groups of pictures would do, one second is the usual.
        self.source = os.path.join(self.work, "source.flv")
        subprocess.run(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25"]
            + ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", str(STREAM)]
            + ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p"]
            + ["-c:a", "aac", "-ar", "44100", "-ac", "2", "-f", "flv", self.source],
            check=True,
            timeout=120,
        )
        self.hook = hookserver.HookServer()
        self.addCleanup(self.hook.close)
        self.rtmp, self.gw, self.hdl = harness.free_port(), harness.free_port(), harness.free_port()
        self.rec = os.path.join(self.work, "rec")
        self.server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{self.rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{self.hdl}"},
                "GateWay": {"ListenAddr": f"127.0.0.1:{self.gw}"},
                "RecordFlv": {"Path": self.rec, "SegmentDuration": f"{SEGMENT}s", "DeleteAfter": f"{DELETE_AFTER}s"},
                "Hooks": {"OnRecordDone": self.hook.url("/record_done")},
            },
            ports=(self.rtmp, self.gw, self.hdl),
        )
        self.server.start()
        self.addCleanup(self.server.stop)
        self.dir = os.path.join(self.rec, "live", "seg")

    def test_segments_cover_the_stream_and_expire(self):
        # Recording first, so that it holds the stream from its first packet.
        self.assertEqual(api(self.gw, "/api/record/flv", streamPath="live/seg"), (200, "success"))
        pub = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", self.source, "-c", "copy", "-f", "flv"]
            + [f"rtmp://127.0.0.1:{self.rtmp}/live/seg"],
            stdin=subprocess.DEVNULL,
        )
        self.addCleanup(harness.stop_process, pub)
        # Each segment is copied when its end is announced, before the expiry takes it.
        kept, announced, gone_while_live = {}, [], []
        deadline = time.time() + STREAM + 30
        while time.time() < deadline:
            live = pub.poll() is None
            for body in self.hook.received("/record_done", "record_done"):
                if body["file"] not in announced:
                    announced.append(body["file"])
                    self.assertEqual(body["stream"], "live/seg")
                    kept[body["file"]] = read(body["file"])
                    self.assertEqual(body["bytes"], len(kept[body["file"]]) - 13)
            if live and announced and not os.path.exists(announced[0]):
                gone_while_live.append(announced[0])
            if not live and "room destoryed :live/seg" in self.server.stdout() and len(announced) >= EXPECTED:
                break
            time.sleep(0.1)
        self.assertEqual(pub.wait(10), 0)
        names = [os.path.basename(f) for f in announced]
        self.assertEqual(len(names), EXPECTED, (names, self.server.stdout()))
        self.assertEqual(names, sorted(names), "the names sort as their times do")
        self.assertTrue(all(os.path.dirname(f) == self.dir for f in announced), announced)

        # Each segment: a complete FLV file that starts with the description,
        # the headers and a key frame, and that ffmpeg decodes alone without a word.
        for f in announced:
            with self.subTest(segment=os.path.basename(f)):
                data = kept[f]
                self.assertEqual(data[:3], b"FLV")
                t = wire.flv_tags(data)
                self.assertEqual(t[0][0], 18, "onMetaData first")
                first = [m for m in media(data)][0]
                self.assertEqual((first[0], first[2]), (9, True), "a key frame first")
                copy = os.path.join(self.work, os.path.basename(f))
                with open(copy, "wb") as out:
                    out.write(data)
                self.assertEqual(warnings_of(copy), (0, []))

        # Together: every packet of the source once, in order, on one timeline.
        got = [m for f in announced for m in media(kept[f])]
        source = media(read(self.source))
        key0 = next(ts for t, ts, key in source if key)
        for kind in (8, 9):
            with self.subTest(track=kind):
                rec = [ts for t, ts, _ in got if t == kind]
                src = [ts - key0 + 1 for t, ts, _ in source if t == kind and ts >= key0]
                # The sound starts with the first picture: at most the sound of its first milliseconds is left out.
                self.assertLessEqual(len(src) - len(rec), 2, (src[:4], rec[:4]))
                self.assertEqual(rec, src[len(src) - len(rec) :])
        # The cuts: at the first key frame a segment's duration or more after its start.
        starts = [media(kept[f])[0][1] for f in announced]
        for a, b in zip(starts, starts[1:]):
            self.assertGreaterEqual(b - a, SEGMENT * 1000)
            self.assertLess(b - a, SEGMENT * 1000 + 1000 + 100, starts)

        # The oldest went while the stream was still published; at the end only
        # those younger than DeleteAfter, and the last, are left.
        self.assertIn(announced[0], gone_while_live)
        left = sorted(os.listdir(self.dir))
        self.assertEqual(left, names[-len(left) :])
        self.assertIn(names[-1], left)
        self.assertLess(len(left), len(names))
        self.assertIn("expired segment removed", self.server.stdout())

        # The list shows what is left, with the stream and start of each.
        status, body = api(self.gw, "/api/record/flv/list")
        listed = sorted(json.loads(body), key=lambda e: e["Path"])
        self.assertEqual([e["Path"] for e in listed], ["live/seg/" + n for n in left])
        for e in listed:
            self.assertEqual(e["StreamPath"], "live/seg")
            self.assertEqual(e["Size"], os.path.getsize(os.path.join(self.dir, e["Path"].split("/")[-1])))
            self.assertEqual(e["FirstTimestamp"], media(read(os.path.join(self.dir, e["Path"].split("/")[-1])))[0][1])
            self.assertTrue(e["StartTime"].endswith("Z"), e)
        self.assertEqual(listed[-1]["Duration"], wire.flv_tags(read(os.path.join(self.dir, left[-1])))[-1][1])

        # A player of the stream path, now unpublished, gets what is left as one
        # stream: one timeline, decoded without a word, as long as the segments.
        replay = os.path.join(self.work, "replay.flv")
        started = time.time()
        out = subprocess.run(
            ["curl", "-sS", "--max-time", str(STREAM + 20), "-o", replay, f"http://127.0.0.1:{self.hdl}/live/seg.flv"],
            capture_output=True,
            timeout=STREAM + 40,
        )
        took = time.time() - started
        self.assertEqual(out.returncode, 0, out.stderr)
        length = (listed[-1]["Duration"] - listed[0]["FirstTimestamp"]) / 1000
        self.assertTrue(length - 1.5 <= took <= length + 3, (took, length))
        played = media(read(replay))
        for kind in (8, 9):
            stamps = [ts for t, ts, _ in played if t == kind]
            self.assertEqual(stamps, sorted(set(stamps)), "one increasing timeline")
        recorded = [m for n in left for m in media(read(os.path.join(self.dir, n)))]
        self.assertEqual(len([m for m in played if m[0] == 9]), len([m for m in recorded if m[0] == 9]))
        self.assertEqual(warnings_of(replay), (0, []))


if __name__ == "__main__":
    unittest.main()
