"""Players beyond the origin's own, read by tools nobody here wrote, as
test_players.py reads the origin's: an edge's HTTP-FLV, RTMP and
WebSocket-FLV players, the recording file, and the players of that recording
replayed. `ffmpeg -loglevel warning` warns about nothing, and each track's
timestamp steps are the source's, packets matched by hash. Publishers of
B-frame H.264 with AAC, MP3 and Speex."""

import os
import subprocess
import tempfile
import time
import unittest
import urllib.request

import harness
from harness import Player, ffmpeg_read, probe_packets

SOURCE_SECONDS = 16
# Noise, not a tone: no two audio frames of a source are the same, so each
# one a player gets is found in the source by its hash alone.
NOISE = ["-f", "lavfi", "-i", "anoisesrc=amplitude=0.2"]
AUDIO = {
    "aac": ["-c:a", "aac", "-ar", "44100", "-ac", "2"],
    "mp3": ["-c:a", "libmp3lame", "-ar", "44100"],
    "speex": ["-c:a", "libspeex", "-ar", "16000", "-ac", "1"],
}
# FLV names no channel layout: ffmpeg says it guessed one for any mono stream,
# reading the source file as much as any player.
GUESSED_LAYOUT = "Guessed Channel Layout"


def encode_source(path, audio):
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"]
    cmd += ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"] + NOISE + ["-t", str(SOURCE_SECONDS)]
    cmd += ["-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "50", "-keyint_min", "50"]
    cmd += ["-sc_threshold", "0", "-pix_fmt", "yuv420p"] + audio + ["-f", "flv", path]
    subprocess.run(cmd, check=True, timeout=120)


def warnings_of(result):
    code, text = result
    return code, [line for line in text.splitlines() if GUESSED_LAYOUT not in line]


class RelayedPlayersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="halvec-relayed-")
        cls.rec = os.path.join(cls.tmp.name, "rec")
        cls.sources, cls.src = {}, {}
        for name, audio in AUDIO.items():
            path = os.path.join(cls.tmp.name, f"{name}.flv")
            encode_source(path, audio)
            cls.sources[name] = path
            cls.src[name] = probe_packets(path)
        cls.ports = p = {k: harness.free_port() for k in ("rtmp", "hdl", "api", "bare", "e_hdl", "e_rtmp", "e_ws")}
        cls.origin = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{p['rtmp']}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{p['hdl']}"},
                "GateWay": {"ListenAddr": f"127.0.0.1:{p['api']}"},
                "Cluster": {"ListenAddr": f"127.0.0.1:{p['bare']}"},
                "RecordFlv": {"Path": cls.rec},
            },
            ports=[p["rtmp"], p["hdl"], p["api"], p["bare"]],
        )
        cls.edge = harness.Server(
            {
                "HDL": {"ListenAddr": f"127.0.0.1:{p['e_hdl']}"},
                "RTMP": {"ListenAddr": f"127.0.0.1:{p['e_rtmp']}"},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{p['e_ws']}"},
                "Cluster": {"Master": f"127.0.0.1:{p['bare']}"},
            },
            ports=[p["e_hdl"], p["e_rtmp"], p["e_ws"]],
        )
        cls.results = {}  # (source name, where) -> {"ffmpeg": (code, warnings), "packets": [...]}
        cls.origin.start()
        cls.edge.start()
        try:
            cls.run_live()
            cls.run_replay()
        finally:
            cls.edge.stop()
            cls.origin.stop()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def run_live(cls):
        p = cls.ports
        pubs = []
        for name, path in cls.sources.items():
            cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i", path, "-c", "copy"]
            cmd += ["-f", "flv", f"rtmp://127.0.0.1:{p['rtmp']}/live/{name}"]
            pubs.append(subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        try:
            deadline = time.time() + 15
            while time.time() < deadline and cls.origin.stdout().count("publish set :RTMP") < len(pubs):
                time.sleep(0.05)
            if cls.origin.stdout().count("publish set :RTMP") < len(pubs):
                raise RuntimeError("not published: " + cls.origin.stdout())
            published = time.time()
            for name in cls.sources:
                url = f"http://127.0.0.1:{p['api']}/api/record/flv?streamPath=live/{name}"
                with urllib.request.urlopen(url, timeout=10) as r:
                    if r.read() != b"success":
                        raise RuntimeError(f"recording live/{name} did not start")
            # Key frames every 2 s: the edge's first players come mid-group
            # and start its pull, the later ones join the pulled room.
            time.sleep(max(0, published + 3 - time.time()))
            players = [
                cls.play(name, "edge HTTP-FLV", url=f"http://127.0.0.1:{p['e_hdl']}/live/{name}.flv")
                for name in cls.sources
            ]
            time.sleep(1)
            for name in cls.sources:
                players.append(cls.play(name, "edge RTMP", url=f"rtmp://127.0.0.1:{p['e_rtmp']}/live/{name}"))
                players.append(
                    cls.play(name, "edge WebSocket-FLV", ws_url=f"ws://127.0.0.1:{p['e_ws']}/live/{name}.flv")
                )
            cls.gather(players)
        finally:
            for pub in pubs:
                pub.wait(SOURCE_SECONDS + 30)
        # The recordings end with their rooms.
        deadline = time.time() + 10
        while time.time() < deadline and cls.origin.stdout().count("room destoryed :live/") < len(pubs):
            time.sleep(0.1)
        for name in cls.sources:
            path = os.path.join(cls.rec, "live", f"{name}.flv")
            cls.results[(name, "recording file")] = {"ffmpeg": ffmpeg_read(path), "packets": probe_packets(path)}

    @classmethod
    def run_replay(cls):
        # A player asking for a recorded stream nobody publishes starts its
        # replay; the next one joins it a second later, in the middle of a group.
        p = cls.ports
        players = [
            cls.play(name, "replay HTTP-FLV", url=f"http://127.0.0.1:{p['hdl']}/live/{name}.flv")
            for name in cls.sources
        ]
        time.sleep(1)
        players += [
            cls.play(name, "replay RTMP", url=f"rtmp://127.0.0.1:{p['rtmp']}/live/{name}") for name in cls.sources
        ]
        cls.gather(players)

    @classmethod
    def play(cls, name, where, **target):
        return (name, where), Player(f"{name} {where}".replace(" ", "-"), tmp=cls.tmp.name, **target)

    @classmethod
    def gather(cls, players):
        for key, pl in players:
            pl.join()
            cls.results[key] = pl.result

    def players(self):
        self.assertEqual(len(self.results), len(AUDIO) * 6, sorted(self.results))
        return sorted(self.results.items())

    def test_sources_warn_about_nothing(self):
        for name, path in self.sources.items():
            with self.subTest(name):
                self.assertEqual(warnings_of(ffmpeg_read(path)), (0, []))

    def test_ffmpeg_warns_about_nothing(self):
        for key, result in self.players():
            with self.subTest(" ".join(key)):
                self.assertNotIn("error", result)
                self.assertEqual(warnings_of(result["ffmpeg"]), (0, []))

    def test_steps_and_composition_offsets_are_the_sources(self):
        for (name, where), result in self.players():
            with self.subTest(f"{name} {where}"):
                self.assertNotIn("error", result)
                for kind in ("video", "audio"):
                    src = [s for s in self.src[name] if s[0] == kind]
                    got = [g for g in result["packets"] if g[0] == kind]
                    self.assertGreaterEqual(len(got), 150, kind)
                    harness.check_steps(self, kind, src, got)


if __name__ == "__main__":
    unittest.main()
