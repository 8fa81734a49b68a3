"""Lines an operator acts on: each cause gets a clear line of its own, next to
the lines the server has always written."""

import re
import socket
import unittest

import harness

LOG_LINE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


class LogLinesTest(unittest.TestCase):
    def test_refused_publishers_and_bad_handshakes_are_explained(self):
        port = harness.free_port()
        with harness.Server({"RTMP": {"ListenAddr": f"127.0.0.1:{port}"}}, ports=[port]) as srv:
            first = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{port}/live/taken")
            second = None
            try:
                self.assertTrue(srv.wait_log("publish set :RTMP"), srv.stdout())
                second = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{port}/live/taken", seconds=3)
                self.assertTrue(
                    srv.wait_log("publish live/taken refused: the stream already has a publisher"), srv.stdout()
                )
                nameless = harness.ffmpeg_publish(f"rtmp://127.0.0.1:{port}/live/", seconds=3)
                self.assertTrue(srv.wait_log("refused: no stream name"), srv.stdout())
                harness.stop_process(nameless)
                self.assertRegex(
                    srv.stdout(), LOG_LINE + r"rtmp publish from 127\.0\.0\.1:\d+ refused: no stream name\n"
                )
            finally:
                harness.stop_process(first)
                if second:
                    harness.stop_process(second)
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"\x05" + bytes(1536))  # no RTMP version
            local = s.getsockname()[1]
            s.settimeout(5)
            try:
                s.recv(10)
            except OSError:
                pass
            s.close()
            self.assertTrue(srv.wait_log(f"C0 Error from 127.0.0.1:{local}"), srv.stdout()[-500:])

    def test_listener_that_cannot_bind_names_the_setting(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        try:
            for plugin in ("GateWay", "HDL", "Vistrel", "RTMP"):
                with self.subTest(plugin):
                    srv = harness.Server({plugin: {"ListenAddr": f"127.0.0.1:{port}"}})
                    srv.start()
                    try:
                        self.assertEqual(srv.proc.wait(10), 1)
                        lines = srv.stdout().strip().splitlines()
                        self.assertRegex(
                            lines[-2],
                            "^"
                            + LOG_LINE
                            + re.escape(
                                f"{plugin} cannot listen on 127.0.0.1:{port}: change ListenAddr in Plugins.{plugin}"
                            ),
                        )
                        self.assertRegex(lines[-1], "[Aa]ddress already in use")
                    finally:
                        srv.stop()
        finally:
            blocker.close()


if __name__ == "__main__":
    unittest.main()
