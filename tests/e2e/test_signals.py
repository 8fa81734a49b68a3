"""Signals: SIGTERM and SIGINT stop the server in order, every player seeing its
protocol's proper end; SIGHUP leaves it running."""

import asyncio
import signal
import socket
import subprocess
import threading
import time
import unittest

import harness


def http_flv_player(port, path, result, i):
    """Reads a chunked HTTP-FLV response to its end; result[i] is True when the
    body ended with its last chunk (not a cut connection)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(f"GET /{path}.flv HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    data = b""
    while True:
        try:
            chunk = s.recv(1 << 16)
        except OSError:
            break
        if not chunk:
            break
        data = (data + chunk)[-64:] if len(data) > 1 << 20 else data + chunk
    s.close()
    result[i] = data.endswith(b"\r\n0\r\n\r\n")


def ws_players(port, path, count, result, ready):
    """count WebSocket-FLV players in one event loop; result gets each one's close code."""
    import websockets

    async def one():
        async with websockets.connect(f"ws://127.0.0.1:{port}/{path}.flv", max_size=None, ping_interval=None) as ws:
            try:
                while True:
                    await ws.recv()
            except websockets.ConnectionClosed:
                pass
            result.append(ws.close_code)

    async def all_players():
        tasks = [asyncio.create_task(one()) for _ in range(count)]
        ready.set()
        await asyncio.wait(tasks, timeout=60)

    asyncio.run(all_players())


class StopTest(unittest.TestCase):
    def test_sigterm_ends_every_player_properly_and_exits_0(self):
        for signo in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signo.name):
                self.run_stop(signo)

    def run_stop(self, signo):
        rtmp, hdl, ws = harness.free_port(), harness.free_port(), harness.free_port()
        srv = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"},
                "Vistrel": {"ListenAddr": f"127.0.0.1:{ws}"},
            },
            ports=[rtmp, hdl, ws],
        )
        srv.start()
        pub = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{rtmp}/live/stop")
        rtmp_players = []
        try:
            self.assertTrue(srv.wait_log("publish set :RTMP"), srv.stdout())
            time.sleep(1)
            http_results = [None] * 50
            ws_codes, ws_ready = [], threading.Event()
            ws_thread = threading.Thread(target=ws_players, args=(ws, "live/stop", 30, ws_codes, ws_ready))
            ws_thread.start()
            threads = [
                threading.Thread(target=http_flv_player, args=(hdl, "live/stop", http_results, i))
                for i in range(len(http_results))
            ]
            for t in threads:
                t.start()
            for _ in range(20):
                rtmp_players.append(
                    subprocess.Popen(
                        [
                            "ffmpeg",
                            "-hide_banner",
                            "-loglevel",
                            "error",
                            "-i",
                            f"rtmp://127.0.0.1:{rtmp}/live/stop",
                            "-c",
                            "copy",
                            "-f",
                            "null",
                            "-",
                        ],
                        stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE,
                    )
                )
            deadline = time.time() + 20
            while srv.stdout().count("to room live/stop") < 100 and time.time() < deadline:
                time.sleep(0.1)
            self.assertEqual(srv.stdout().count("to room live/stop"), 100, srv.stdout()[-2000:])
            time.sleep(1)
            start = time.time()
            srv.proc.send_signal(signo)
            code = srv.proc.wait(5)
            took = time.time() - start
            self.assertEqual(code, 0, srv.stdout()[-2000:])
            self.assertLess(took, 2.0)
            for t in threads:
                t.join(10)
            ws_thread.join(10)
            self.assertEqual(http_results.count(True), len(http_results), http_results)
            self.assertEqual(ws_codes, [1001] * 30, ws_codes)  # a close frame: "going away"
            for p in rtmp_players:
                self.assertEqual(p.wait(10), 0, p.stderr.read().decode(errors="replace"))
            out = srv.stdout()
            self.assertIn(f"{signo.name} received, stopping", out)
            self.assertTrue(out.rstrip("\n").endswith("server stopped"), out[-500:])
        finally:
            harness.stop_process(pub)
            for p in rtmp_players:
                harness.stop_process(p)
            srv.stop()

    def test_sighup_is_logged_and_ignored(self):
        port = harness.free_port()
        with harness.Server({"RTMP": {"ListenAddr": f"127.0.0.1:{port}"}}, ports=[port]) as srv:
            srv.proc.send_signal(signal.SIGHUP)
            self.assertTrue(srv.wait_log("SIGHUP received, the server goes on"), srv.stdout())
            time.sleep(0.3)
            self.assertIsNone(srv.proc.poll())
            self.assertTrue(harness.wait_port(port, timeout=2))


if __name__ == "__main__":
    unittest.main()
