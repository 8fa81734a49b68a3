"""Strangers who try to take the server's memory: each attack ends with the
server alive, its memory back near where it started, and a stream still
playing to a player."""

import os
import socket
import struct
import time
import unittest

import harness


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def rtmp_handshake(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\x03" + bytes(8) + os.urandom(1528))
    got = b""
    while len(got) < 1 + 1536 * 2:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("handshake refused")
        got += chunk
    s.sendall(got[1:1537])  # C2 echoes S1
    return s


def announce_huge_message(s, fill):
    """A format 0 chunk on chunk stream 3 announcing a 16 MiB command, then `fill` bytes of it."""
    head = bytes([0x03]) + (0).to_bytes(3, "big") + (0xFFFFFF).to_bytes(3, "big") + bytes([20]) + struct.pack("<I", 0)
    s.sendall(head + bytes(min(fill, 128)))
    sent = min(fill, 128)
    while sent < fill:  # format 3 continuation chunks of the default 128 bytes
        n = min(128, fill - sent)
        s.sendall(b"\xc3" + bytes(n))
        sent += n


class MemoryBeforePublishingTest(unittest.TestCase):
    def test_connections_announcing_huge_messages_hold_little(self):
        port = harness.free_port()
        with harness.Server({"RTMP": {"ListenAddr": f"127.0.0.1:{port}"}}, ports=[port]) as srv:
            time.sleep(0.3)
            start = rss_kib(srv.proc.pid)
            socks = []
            for _ in range(150):
                s = rtmp_handshake(port)
                try:
                    announce_huge_message(s, 1 << 20)
                except OSError:
                    pass  # closed by the server once past its bound: what is asked
                socks.append(s)
            time.sleep(0.5)
            peak = rss_kib(srv.proc.pid)
            self.assertLess(peak, 100 * 1024, f"RSS {peak} KiB with 150 unpublished connections")
            for s in socks:
                s.close()
            self.assertIsNone(srv.proc.poll())
            # A real stream still plays.
            pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{port}/live/steady", seconds=20)
            try:
                time.sleep(2)
                streams = harness.ffprobe_streams(f"rtmp://127.0.0.1:{port}/live/steady")
                self.assertEqual(sorted(s["codec_name"] for s in streams), ["aac", "h264"])
            finally:
                harness.stop_process(pub)
            time.sleep(0.5)
            end = rss_kib(srv.proc.pid)
            self.assertLess(end, start + 30 * 1024, f"RSS {start} KiB at start, {end} KiB at the end")


if __name__ == "__main__":
    unittest.main()
