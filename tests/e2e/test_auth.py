"""The sign check end to end: signs made with the openssl command line, as an
operator's tool makes them, presented by HTTP-FLV, WebSocket and RTMP players
of a stream that ffmpeg publishes over RTMP."""

import asyncio
import time
import unittest

import websockets

import harness
import wire

KEY = "e2e-sign-key-16b"


class SignTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rtmp, cls.hdl, cls.ws = harness.free_port(), harness.free_port(), harness.free_port()
        cls.server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{cls.rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{cls.hdl}"},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{cls.ws}"},
                "Auth": {"Key": KEY},
            },
            ports=(cls.rtmp, cls.hdl, cls.ws),
        )
        cls.server.start()
        cls.pub = cls.server.start_publisher(f"rtmp://127.0.0.1:{cls.rtmp}/live/test")

    @classmethod
    def tearDownClass(cls):
        harness.stop_and_close(cls.pub)
        cls.server.stop()
        out = cls.server.stdout() + cls.server.stderr()
        cls.server.dir.cleanup()
        assert KEY not in out, "the key reached the log"
        assert KEY.encode().hex() not in out, "the key reached the log"

    def refused_signs(self):
        return {
            "no sign": None,
            "empty": "",
            "odd length": "abc",
            "not hex": "zz" * 32,
            "61 minutes old": harness.make_sign(KEY, 61 * 60),
            "wrong key": harness.make_sign("another-key-0000"),
            "wrong prefix": harness.make_sign(KEY, prefix="another-key-0000"),
        }

    def test_http_flv_refused_signs_get_403(self):
        for name, sign in self.refused_signs().items():
            with self.subTest(name):
                target = "/live/test.flv" + ("" if sign is None else f"?sign={sign}")
                self.assertEqual(harness.http_status(self.hdl, target), (403, b""))
        # Decided before the path is looked at.
        self.assertEqual(harness.http_status(self.hdl, "/live/nothing.flv?sign=abc"), (403, b""))

    def test_http_flv_valid_signs_play(self):
        for name, ago in (("now", 0), ("59 minutes old", 59 * 60), ("one day ahead", -86400)):
            with self.subTest(name):
                self.assertEqual(
                    harness.http_status(self.hdl, f"/live/test.flv?sign={harness.make_sign(KEY, ago)}"),
                    (200, wire.FLV_HEADER),
                )
        self.assertEqual(
            harness.http_status(self.hdl, f"/live/test.flv?sign={harness.make_sign(KEY).upper()}"),
            (200, wire.FLV_HEADER),
        )
        self.assertEqual(harness.http_status(self.hdl, f"/live/nothing.flv?sign={harness.make_sign(KEY)}")[0], 404)

    def test_websocket_refused_signs_get_403(self):
        for name, sign in self.refused_signs().items():
            with self.subTest(name):
                url = f"ws://127.0.0.1:{self.ws}/live/test.flv" + ("" if sign is None else f"?sign={sign}")
                self.assertEqual(asyncio.run(harness.ws_status(url)), 403)

    def test_websocket_valid_sign_plays(self):
        got = asyncio.run(
            harness.ws_frames(f"ws://127.0.0.1:{self.ws}/live/test.flv?sign={harness.make_sign(KEY, 30)}", 5)
        )
        self.assertEqual(got[0], wire.FLV_HEADER)
        self.assertIn(got[1][0], (8, 9, 18))  # media, or the publisher's onMetaData ahead of it

    def test_rtmp_play_refused_and_accepted(self):
        refused = harness.rtmp_probe(self.rtmp, f"test?sign={harness.make_sign(KEY, 61 * 60)}")
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(b"NetStream.Play.Failed", refused.stderr)
        unsigned = harness.rtmp_probe(self.rtmp, "test")
        self.assertNotEqual(unsigned.returncode, 0)
        self.assertIn(b"NetStream.Play.Failed", unsigned.stderr)
        accepted = harness.rtmp_probe(self.rtmp, f"test?sign={harness.make_sign(KEY)}")
        self.assertEqual(accepted.returncode, 0, accepted.stderr)
        self.assertIn(b'"codec_type": "video"', accepted.stdout)


class RecheckAtPublishTest(unittest.TestCase):
    """Players waiting for a publisher are checked again when it arrives."""

    def test_expired_waiting_player_ends_valid_one_plays_on(self):
        rtmp, ws = harness.free_port(), harness.free_port()
        server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{ws}"},
                "Auth": {"Key": KEY},
            },
            ports=(rtmp, ws),
        )
        self.addCleanup(server.dir.cleanup)
        with server:
            pub = []
            self.addCleanup(lambda: [harness.stop_and_close(p) for p in pub])

            async def run():
                # Valid for about three more seconds: accepted now, overdue at publish.
                expiring_sign = harness.make_sign(KEY, 3600 - 3)
                made = time.time()
                expiring = await harness.ws_connect(f"ws://127.0.0.1:{ws}/live/wait.flv?sign={expiring_sign}")
                valid = await harness.ws_connect(f"ws://127.0.0.1:{ws}/live/wait.flv?sign={harness.make_sign(KEY)}")
                try:
                    self.assertEqual(await asyncio.wait_for(expiring.recv(), 5), wire.FLV_HEADER)
                    self.assertEqual(await asyncio.wait_for(valid.recv(), 5), wire.FLV_HEADER)
                    await asyncio.sleep(max(0.0, made + 5 - time.time()))
                    pub.append(harness.ffmpeg_publish(f"rtmp://127.0.0.1:{rtmp}/live/wait"))

                    tags = [await asyncio.wait_for(valid.recv(), 15) for _ in range(20)]
                    self.assertTrue(all(t[0] in (8, 9, 18) for t in tags))
                    with self.assertRaises(websockets.exceptions.ConnectionClosed):
                        await asyncio.wait_for(expiring.recv(), 10)
                    host, port = expiring.local_address[:2]
                    return f"{host}:{port}", valid.local_address[1]
                finally:
                    await expiring.close()
                    await valid.close()

            expired_id, valid_port = asyncio.run(run())
            self.assertTrue(server.wait_log(f"{expired_id} in room live/wait:sign has been overdue"), server.stdout())
            self.assertNotIn(f":{valid_port} in room live/wait", server.stdout())


class KeySettingTest(unittest.TestCase):
    def test_key_of_another_length_ends_the_start_up(self):
        for key in ("", "fifteen-bytes-k", "seventeen-bytes-k"):
            with self.subTest(key):
                server = harness.Server({"Auth": {"Key": key}})
                self.addCleanup(server.dir.cleanup)
                with server:
                    self.assertEqual(server.proc.wait(10), 1)
                out = server.stdout() + server.stderr()
                self.assertIn(f"Plugins.Auth: setting Key is {len(key)} bytes long", out)
                if key:
                    self.assertNotIn(key, out)


if __name__ == "__main__":
    unittest.main()
