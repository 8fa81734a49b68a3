"""Who may publish: publish signs made with their own key, presented in the
stream name's query as an encoder's stream key carries them."""

import time
import unittest

import harness

KEY = "e2e-sign-key-16b"
PUBLISH_KEY = "e2e-publish-k16b"


def publish(port, name, seconds=3):
    """ffmpeg publishing live/<name> for a few seconds; (return code, its error output)."""
    p = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{port}/live/{name}", seconds=seconds)
    try:
        _, err = p.communicate(timeout=60)
    finally:
        harness.stop_and_close(p)
    return p.returncode, err.decode(errors="replace")


class PublishSignTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rtmp = harness.free_port()
        cls.server = harness.Server(
            {"RTMP": {"ListenAddr": f"127.0.0.1:{cls.rtmp}"}, "Auth": {"Key": KEY, "PublishKey": PUBLISH_KEY}},
            ports=(cls.rtmp,),
        )
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        out = cls.server.stdout() + cls.server.stderr()
        cls.server.dir.cleanup()
        for secret in (KEY, PUBLISH_KEY, KEY.encode().hex(), PUBLISH_KEY.encode().hex()):
            assert secret not in out, "a key reached the log"

    def refusal_lines(self, path):
        return [
            l for l in self.server.stdout().splitlines() if f"publish {path} from 127.0.0.1:" in l and "refused" in l
        ]

    def test_only_a_good_publish_sign_publishes(self):
        cases = [
            ("no sign", "nosign", "", "sign cannot be decrypted"),
            ("expired", "expired", harness.make_sign(PUBLISH_KEY, 61 * 60), "sign has been overdue"),
            ("a player key's sign", "playerkey", harness.make_sign(KEY), None),
        ]
        for name, path, sign, reason in cases:
            with self.subTest(name):
                started = time.time()
                code, err = publish(self.rtmp, path + (f"?sign={sign}" if sign else ""))
                self.assertNotEqual(code, 0, err)
                # ffmpeg shows the status code of the refusal and gives up.
                self.assertIn("Server error: NetStream.Publish.BadName", err)
                self.assertLess(time.time() - started, 20)
                lines = self.refusal_lines(f"live/{path}")
                self.assertEqual(len(lines), 1, self.server.stdout())
                self.assertIn("over rtmp refused: ", lines[0])
                if reason:
                    self.assertIn(reason, lines[0])
                if sign:
                    self.assertNotIn(sign, self.server.stdout())

        good = harness.make_sign(PUBLISH_KEY)
        p = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{self.rtmp}/live/good?sign={good}", seconds=8)
        self.addCleanup(harness.stop_and_close, p)
        streams = harness.ffprobe_streams(f"rtmp://127.0.0.1:{self.rtmp}/live/good?sign={harness.make_sign(KEY)}")
        self.assertEqual(sorted(s["codec_type"] for s in streams), ["audio", "video"])
        self.assertEqual(self.refusal_lines("live/good"), [])
        self.assertNotIn(good, self.server.stdout())

        # The path is taken: a second publisher with a good sign is still refused.
        code, err = publish(self.rtmp, f"good?sign={harness.make_sign(PUBLISH_KEY)}", seconds=2)
        self.assertNotEqual(code, 0, err)
        self.assertIn("Server error: NetStream.Publish.BadName", err)
        self.assertTrue(self.server.wait_log("publish live/good refused: the stream already has a publisher"))
        self.assertEqual(p.poll(), None, "the first publisher must keep publishing")


if __name__ == "__main__":
    unittest.main()
