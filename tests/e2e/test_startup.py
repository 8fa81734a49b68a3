"""Start-up of the real binary: which configuration errors end the process,
which only leave a plugin idle, and where the start-up lines go."""

import os
import re
import subprocess
import tempfile
import unittest

import harness

LOG_LINE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
PLUGINS = ["RTMP", "HDL", "Vistrel", "GateWay", "QoS"]


def run_once(args, cwd=None, timeout=10):
    return subprocess.run(
        [harness.BINARY] + args, capture_output=True, timeout=timeout, cwd=cwd, stdin=subprocess.DEVNULL
    )


class ConfigurationFileTest(unittest.TestCase):
    def test_unusable_file_ends_the_process(self):
        with tempfile.TemporaryDirectory() as d:
            bad = os.path.join(d, "bad.toml")
            with open(bad, "w") as f:
                f.write('[Plugins.RTMP]\nListenAddr = ":1935\n')
            cases = [
                (
                    "missing",
                    ["-c", os.path.join(d, "none.toml")],
                    "open " + os.path.join(d, "none.toml") + ": No such file or directory",
                ),
                ("directory", ["-c", d], f"read {d}: Is a directory"),
                ("not toml", ["-c", bad], "toml: line 2"),
                ("default name missing", [], "open config.toml: No such file or directory"),
            ]
            for name, args, text in cases:
                with self.subTest(name):
                    r = run_once(args, cwd=d)
                    self.assertEqual(r.returncode, 1, r)
                    out = r.stdout.decode()
                    self.assertRegex(out, "^" + LOG_LINE + re.escape(text))
                    self.assertEqual(out.count("\n"), 1, out)

    def test_flags(self):
        cases = [
            ("help", ["-h"], 0, "Usage of "),
            ("unknown flag", ["-x"], 2, "flag provided but not defined: -x"),
            ("missing value", ["-c"], 2, "flag needs an argument: -c"),
        ]
        for name, args, code, text in cases:
            with self.subTest(name):
                r = run_once(args)
                self.assertEqual(r.returncode, code, r)
                err = r.stderr.decode()
                self.assertIn(text, err)
                self.assertIn('configFile (default "config.toml")', err)


class PluginStartTest(unittest.TestCase):
    def test_only_configured_plugins_start_and_install_lines_go_to_stderr(self):
        port = harness.free_port()
        with harness.Server({"RTMP": {"listenaddr": f"127.0.0.1:{port}"}}, ports=[port]) as srv:
            self.assertTrue(srv.wait_log(f"server rtmp start at 127.0.0.1:{port}"))
            err = srv.stderr()
            for p in PLUGINS:
                self.assertRegex(err, LOG_LINE + f"install plugin {p}\n")
            out = srv.stdout()
            self.assertNotIn("install plugin", out)
            for other in ("HDL start at", "server Vistrel start at", "server gateway start at"):
                self.assertNotIn(other, out)

    def test_wrong_kind_leaves_that_plugin_idle(self):
        hdl = harness.free_port()
        rtmp = harness.free_port()
        extra = f'[Plugins.RTMP]\nListenAddr = {rtmp}\n[Plugins.Unknown]\nListenAddr = ":1"\n'
        with harness.Server({"HDL": {"ListenAddr": f"127.0.0.1:{hdl}"}}, ports=[hdl], extra_toml=extra) as srv:
            self.assertTrue(srv.wait_log("HDL start at"))
            self.assertTrue(
                srv.wait_log(
                    'toml: line 4 (last key "Plugins.RTMP.ListenAddr"): incompatible types: TOML value has type '
                    "integer; destination has type string\n"
                ),
                srv.stdout(),
            )
            self.assertNotIn("server rtmp start", srv.stdout())
            self.assertFalse(harness.wait_port(rtmp, timeout=0.5))
            self.assertIsNone(srv.proc.poll(), "the process must keep running")


class ConfigurationFaultTest(unittest.TestCase):
    """Settings that cannot be meant are named at start, never passed over in silence."""

    def run_config(self, toml_text):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "config.toml")
            with open(path, "w") as f:
                f.write(toml_text)
            return run_once(["-c", path], cwd=d)

    def test_unusable_listen_address_ends_the_process(self):
        cases = [
            (
                "port past 65535",
                '[Plugins.HDL]\nListenAddr = "127.0.0.1:68080"\n',
                'Plugins.HDL: setting ListenAddr "127.0.0.1:68080": port 68080 is not a number from 1 to 65535',
            ),
            (
                "port 0",
                '[Plugins.GateWay]\nListenAddr = ":0"\n',
                'Plugins.GateWay: setting ListenAddr ":0": port 0 is not a number from 1 to 65535',
            ),
            (
                "no port",
                '[Plugins.Vistrel]\nListenAddr = "127.0.0.1"\n',
                'Plugins.Vistrel: setting ListenAddr "127.0.0.1": missing port in address',
            ),
            (
                "misspelt key leaves RTMP without an address",
                '[Plugins.RTMP]\nListenAdr = "127.0.0.1:1935"\n',
                "Plugins.RTMP: setting ListenAddr is empty: it needs a host:port to listen on",
            ),
            (
                "empty RTMP section",
                "[Plugins.RTMP]\n",
                "Plugins.RTMP: setting ListenAddr is empty: it needs a host:port to listen on",
            ),
        ]
        for name, text, line in cases:
            with self.subTest(name):
                r = self.run_config(text)
                self.assertEqual(r.returncode, 1, r)
                out = r.stdout.decode()
                self.assertRegex(out, LOG_LINE + re.escape(line) + "\n")
                self.assertNotIn("start at", out)

    def test_unknown_keys_and_sections_are_logged_and_ignored(self):
        port = harness.free_port()
        extra = '[Plugins.HLD]\nListenAddr = ":1"\n'
        with harness.Server(
            {"RTMP": {"ListenAddr": f"127.0.0.1:{port}", "Backlog": "5"}}, ports=[port], extra_toml=extra
        ) as srv:
            self.assertTrue(srv.wait_log(f"server rtmp start at 127.0.0.1:{port}"))
            out = srv.stdout()
            self.assertRegex(out, LOG_LINE + "unknown plugin HLD in Plugins\n")
            self.assertRegex(out, LOG_LINE + "unknown setting Backlog in Plugins.RTMP\n")
            self.assertEqual(srv.proc.poll(), None)


if __name__ == "__main__":
    unittest.main()
