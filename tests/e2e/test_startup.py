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

    def test_wrong_kind_ends_the_start_up_with_nothing_listening(self):
        hdl = harness.free_port()
        rtmp = harness.free_port()
        extra = f'[Plugins.RTMP]\nListenAddr = {rtmp}\n[Plugins.Unknown]\nListenAddr = ":1"\n'
        srv = harness.Server({"HDL": {"ListenAddr": f"127.0.0.1:{hdl}"}}, extra_toml=extra)
        srv.start()
        try:
            self.assertEqual(srv.proc.wait(10), 1)
            out = srv.stdout()
            self.assertRegex(
                out,
                LOG_LINE
                + re.escape(
                    'toml: line 4 (last key "Plugins.RTMP.ListenAddr"): incompatible types: TOML value has type '
                    "integer; destination has type string\n"
                ),
            )
            self.assertRegex(out, LOG_LINE + re.escape(f"Plugins.RTMP: setting ListenAddr {rtmp}: it must be a text\n"))
            # The section that fitted did not start either.
            self.assertNotIn("start at", out)
            self.assertFalse(harness.wait_port(hdl, timeout=0.5))
        finally:
            srv.stop()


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
            (
                "misspelt key leaves the gateway without an address",
                '[Plugins.GateWay]\nListenAdr = "127.0.0.1:8000"\n',
                "Plugins.GateWay: setting ListenAddr is empty: it needs a host:port to listen on",
            ),
            (
                "empty HDL section",
                "[Plugins.HDL]\n",
                "Plugins.HDL: setting ListenAddr is empty: it needs a host:port to listen on",
            ),
            (
                "empty Vistrel address",
                '[Plugins.Vistrel]\nListenAddr = ""\n',
                "Plugins.Vistrel: setting ListenAddr is empty: it needs a host:port to listen on",
            ),
            (
                "cluster listener port past 65535",
                '[Plugins.Cluster]\nListenAddr = ":70000"\n',
                'Plugins.Cluster: setting ListenAddr ":70000": port 70000 is not a number from 1 to 65535',
            ),
            (
                "master port past 65535",
                '[Plugins.Cluster]\nMaster = "127.0.0.1:99999"\n',
                'Plugins.Cluster: setting Master "127.0.0.1:99999": port 99999 is not a number from 1 to 65535',
            ),
            (
                "master without port",
                '[Plugins.Cluster]\nMaster = "origin.example"\n',
                'Plugins.Cluster: setting Master "origin.example": missing port in address',
            ),
            (
                "master without host",
                '[Plugins.Cluster]\nMaster = ":2019"\n',
                'Plugins.Cluster: setting Master ":2019": missing host in address',
            ),
            (
                "cluster with neither role",
                '[Plugins.Cluster]\nMastr = "127.0.0.1:2019"\n',
                "Plugins.Cluster: setting Master is empty: so is ListenAddr: set Master (the origin's host:port) "
                "for an edge, ListenAddr for an origin",
            ),
        ]
        for name, text, line in cases:
            with self.subTest(name):
                r = self.run_config(text)
                self.assertEqual(r.returncode, 1, r)
                out = r.stdout.decode()
                self.assertRegex(out, LOG_LINE + re.escape(line) + "\n")
                self.assertNotIn("start at", out)

    def test_settings_out_of_range_end_the_process(self):
        with tempfile.TemporaryDirectory() as d:
            a_file = os.path.join(d, "a-file")
            with open(a_file, "w") as f:
                f.write("x")
            listen = 'ListenAddr = "127.0.0.1:1"\n'
            cases = [
                (
                    "negative WriteInterval",
                    "[Plugins.HDL]\n" + listen + "WriteInterval = -1\n",
                    "Plugins.HDL: setting WriteInterval -1: it must be a number of milliseconds from 0 to 60000",
                ),
                (
                    "WriteInterval past a minute",
                    "[Plugins.RTMP]\n" + listen + "writeinterval = 60001\n",
                    "Plugins.RTMP: setting WriteInterval 60001: it must be a number of milliseconds from 0 to 60000",
                ),
                (
                    "WriteInterval as text",
                    "[Plugins.Vistrel]\n" + listen + 'WriteInterval = "100"\n',
                    'Plugins.Vistrel: setting WriteInterval "100": it must be a whole number',
                ),
                (
                    "Suffix that is no list",
                    '[Plugins.QoS]\nSuffix = "low"\n',
                    'Plugins.QoS: setting Suffix "low": it must be a list of texts',
                ),
                (
                    "Suffix with a number",
                    "[Plugins.QoS]\nSuffix = ['low', 2]\n",
                    "Plugins.QoS: setting Suffix [ 'low', 2 ]: it must be a list of texts",
                ),
                (
                    "negative HLS segment count",
                    "[Plugins.HLS]\n" + listen + "SegmentCount = -1\n",
                    "Plugins.HLS: setting SegmentCount -1: it must be a number from 0 to 100",
                ),
                (
                    "HLS segments past a minute",
                    "[Plugins.HLS]\n" + listen + "SegmentDuration = 60001\n",
                    "Plugins.HLS: setting SegmentDuration 60001: it must be a number of milliseconds from 0 to 60000",
                ),
                (
                    "HLS without an address",
                    "[Plugins.HLS]\n",
                    "Plugins.HLS: setting ListenAddr is empty: it needs a host:port to listen on",
                ),
                (
                    "Hosts with a port",
                    "[Plugins.GateWay]\n" + listen + 'Hosts = ["media.example:8000"]\n',
                    'Plugins.GateWay: setting Hosts ["media.example:8000"]: "media.example:8000" is no host name: '
                    "write the name alone, without scheme or port",
                ),
                (
                    "Hosts that is no list",
                    "[Plugins.GateWay]\n" + listen + 'Hosts = "media.example"\n',
                    'Plugins.GateWay: setting Hosts "media.example": it must be a list of texts',
                ),
                (
                    "recordings without Path",
                    "[Plugins.RecordFlv]\n",
                    "Plugins.RecordFlv: setting Path is empty: it needs the directory that recordings go to",
                ),
                (
                    "recordings with Path misspelt",
                    '[Plugins.RecordFlv]\nPaht = "rec"\n',
                    "Plugins.RecordFlv: setting Path is empty: it needs the directory that recordings go to",
                ),
                (
                    "recording Path that is a file",
                    f'[Plugins.RecordFlv]\nPath = "{a_file}"\n',
                    f'Plugins.RecordFlv: setting Path "{a_file}": it is not a directory',
                ),
                (
                    "recording Path below a file",
                    f'[Plugins.RecordFlv]\nPath = "{a_file}/rec"\n',
                    f'Plugins.RecordFlv: setting Path "{a_file}/rec": mkdir {a_file}/rec: Not a directory',
                ),
                (
                    "segment duration without a unit",
                    f'[Plugins.RecordFlv]\nPath = "{d}/rec"\nSegmentDuration = "20"\n',
                    'Plugins.RecordFlv: setting SegmentDuration "20": it must be a whole number with ms, s, m, h or d, '
                    "such as 20s",
                ),
                (
                    "segments shorter than a second",
                    f'[Plugins.RecordFlv]\nPath = "{d}/rec"\nSegmentDuration = "500ms"\n',
                    'Plugins.RecordFlv: setting SegmentDuration "500ms": it must be from 1s to 24h',
                ),
                (
                    "segment duration as a number",
                    f'[Plugins.RecordFlv]\nPath = "{d}/rec"\nSegmentDuration = 20\n',
                    "Plugins.RecordFlv: setting SegmentDuration 20: it must be a text",
                ),
                (
                    "expiry without segments",
                    f'[Plugins.RecordFlv]\nPath = "{d}/rec"\nDeleteAfter = "1h"\n',
                    'Plugins.RecordFlv: setting DeleteAfter "1h": it removes segments: set SegmentDuration too',
                ),
                (
                    "a size with a unit of no kind",
                    f'[Plugins.RecordFlv]\nPath = "{d}/rec"\nSegmentDuration = "20s"\nMaxBytes = "10 GB"\n',
                    'Plugins.RecordFlv: setting MaxBytes "10 GB": it must be a whole number of bytes, with B, kB, MB, '
                    "GB, TB, KiB, MiB, GiB or TiB",
                ),
                (
                    "a size of nothing",
                    f'[Plugins.RecordFlv]\nPath = "{d}/rec"\nSegmentDuration = "20s"\nMaxBytes = "0"\n',
                    'Plugins.RecordFlv: setting MaxBytes "0": it must be more than 0',
                ),
            ]
            for name, text, line in cases:
                with self.subTest(name):
                    r = self.run_config(text)
                    self.assertEqual(r.returncode, 1, r)
                    out = r.stdout.decode()
                    self.assertRegex(out, LOG_LINE + re.escape(line) + "\n")
                    self.assertNotIn("start at", out)

    def test_a_refused_setting_leaves_nothing_listening(self):
        """A misspelt gateway address once served the API on *:80; now nothing starts at all."""
        rtmp = harness.free_port()
        srv = harness.Server({"RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"}, "GateWay": {"ListenAdr": "127.0.0.1:8000"}})
        srv.start()
        try:
            self.assertEqual(srv.proc.wait(10), 1)
            out = srv.stdout()
            self.assertIn("unknown setting ListenAdr in Plugins.GateWay", out)
            self.assertIn("Plugins.GateWay: setting ListenAddr is empty", out)
            self.assertNotIn("start at", out)
            self.assertFalse(harness.wait_port(rtmp, timeout=0.5))
        finally:
            srv.stop()

    def test_recording_directory_is_made_at_start(self):
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "new", "rec")
            gw = harness.free_port()
            with harness.Server({"GateWay": {"ListenAddr": f"127.0.0.1:{gw}"}, "RecordFlv": {"Path": rec}}, ports=[gw]):
                self.assertTrue(os.path.isdir(rec))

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
