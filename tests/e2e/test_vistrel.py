"""WebSocket-FLV playback against a real WebSocket client (python3-websockets)
reading a stream that ffmpeg publishes over RTMP."""

import asyncio
import http.client
import socket
import time
import unittest


import harness
import wire


class VistrelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rtmp = harness.free_port()
        cls.ws = harness.free_port()
        cls.server = harness.Server(
            {"RTMP": {"ListenAddr": f"127.0.0.1:{cls.rtmp}"}, "Vistrel": {"ListenAddr": f"127.0.0.1:{cls.ws}"}},
            ports=(cls.rtmp, cls.ws),
        )
        cls.server.start()
        cls.pub = cls.server.start_publisher(f"rtmp://127.0.0.1:{cls.rtmp}/live/test", log="live/test")

    @classmethod
    def tearDownClass(cls):
        harness.stop_process(cls.pub)
        cls.server.stop()

    def test_flv_mode_header_then_one_tag_per_frame(self):
        got = asyncio.run(harness.ws_frames(f"ws://127.0.0.1:{self.ws}/live/test.flv", 60))
        self.assertEqual(got[0], wire.FLV_HEADER)
        first = {}
        for f in got[1:]:
            self.assertIsInstance(f, bytes)  # binary frames
            size = int.from_bytes(f[1:4], "big")
            self.assertEqual(len(f), size + 15)
            self.assertEqual(int.from_bytes(f[-4:], "big"), size + 11)
            self.assertIn(f[0], (8, 9, 18))
            first.setdefault(f[0], f[11 : 11 + size])
        self.assertEqual(got[1][0], 18, "the publisher's onMetaData ahead of the media")
        self.assertEqual(first[18][:13], b"\x02\x00\x0aonMetaData")
        self.assertEqual(first[9][:2], b"\x17\x00")  # AVC sequence header first
        self.assertEqual(first[8][0] >> 4, 10)
        self.assertEqual(first[8][1], 0)  # AAC sequence header first

    def test_plain_mode_frames(self):
        got = asyncio.run(harness.ws_frames(f"ws://127.0.0.1:{self.ws}/live/test", 60))
        first = {}
        last_ts = {}
        for f in got:
            self.assertIsInstance(f, bytes)
            self.assertGreaterEqual(len(f), 5)
            kind = f[0]
            self.assertIn(kind, (1, 2))
            ts = int.from_bytes(f[1:5], "big")
            first.setdefault(kind, f[5:])
            last_ts[kind] = ts
        self.assertEqual(first[2][:2], b"\x17\x00")
        self.assertEqual(first[1][1], 0)
        self.assertGreater(last_ts[2], 0)

    def test_unpublished_path_waits_for_publisher(self):
        async def run():
            async with harness.ws_connect(f"ws://127.0.0.1:{self.ws}/live/later.flv") as ws:
                header = await asyncio.wait_for(ws.recv(), 5)
                self.assertEqual(header, wire.FLV_HEADER)
                pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{self.rtmp}/live/later")
                try:
                    tag = await asyncio.wait_for(ws.recv(), 20)
                    self.assertEqual(tag[0], 18)  # the publisher's onMetaData first
                    tag = await asyncio.wait_for(ws.recv(), 20)
                    self.assertIn(tag[0], (8, 9))
                finally:
                    harness.stop_and_close(pub)

        asyncio.run(run())

    def test_request_without_handshake_is_refused(self):
        c = http.client.HTTPConnection("127.0.0.1", self.ws, timeout=5)
        c.request("GET", "/live/test.flv")
        r = c.getresponse()
        body = r.read()
        c.close()
        self.assertEqual(r.status, 400)
        self.assertEqual(body, b"Bad Request\n")

    def test_two_hundred_players(self):
        async def one(i):
            path = "/live/test.flv" if i % 2 == 0 else "/live/test"
            got = await harness.ws_frames(f"ws://127.0.0.1:{self.ws}{path}", 30)
            if path.endswith(".flv"):
                return got[0] == wire.FLV_HEADER and all(len(f) == int.from_bytes(f[1:4], "big") + 15 for f in got[1:])
            return all(f[0] in (1, 2) for f in got)

        async def run():
            return await asyncio.gather(*(one(i) for i in range(200)), return_exceptions=True)

        results = asyncio.run(run())
        bad = [(i, r) for i, r in enumerate(results) if r is not True]
        self.assertEqual(bad, [])

    def test_stalled_player_does_not_slow_others(self):
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        stalled.connect(("127.0.0.1", self.ws))
        stalled.sendall(
            b"GET /live/test HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )

        async def run():
            async with harness.ws_connect(f"ws://127.0.0.1:{self.ws}/live/test") as ws:
                start = time.time()
                first = last = None
                while time.time() - start < 8:
                    f = await asyncio.wait_for(ws.recv(), 10)
                    if f[0] == 2 and f[6] == 1:  # video NALUs
                        ts = int.from_bytes(f[1:5], "big")
                        first = ts if first is None else first
                        last = ts
                return last - first

        try:
            self.assertGreater(asyncio.run(run()), 6500)
        finally:
            stalled.close()


if __name__ == "__main__":
    unittest.main()
