"""An installed server: cmake --install puts the binary, the dashboard and a
sample configuration under a prefix, and the installed binary serves the
installed dashboard files, wherever the source tree is."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.request

import harness

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class InstallTest(unittest.TestCase):
    def test_installed_binary_serves_installed_dashboard(self):
        build = os.path.dirname(harness.BINARY)
        with tempfile.TemporaryDirectory() as prefix:
            r = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            binary = os.path.join(prefix, "bin", "halvec")
            config = os.path.join(prefix, "etc", "halvec", "config.toml")
            index = os.path.join(prefix, "share", "halvec", "dashboard", "index.html")
            for f in (binary, config, index):
                self.assertTrue(os.path.isfile(f), f)
            # A mark only the installed copy has shows which files are served.
            with open(index, "a") as f:
                f.write("<!-- installed copy -->\n")
            r = subprocess.run([binary, "--version"], capture_output=True, timeout=10)
            self.assertEqual(r.returncode, 0)
            self.assertRegex(r.stdout.decode(), r"^halvec \d+\.\d+\.\d+ \(commit [0-9a-f]{7,}(-modified)?\)\n$")

            port = harness.free_port()
            with open(config) as f:
                shipped = f.read()
            self.assertIn('ListenAddr = "127.0.0.1:8000"', shipped)
            # The shipped configuration on a free port, with only the gateway.
            conf = os.path.join(prefix, "test.toml")
            with open(conf, "w") as f:
                f.write(f'[Plugins.GateWay]\nListenAddr = "127.0.0.1:{port}"\n')
            with tempfile.TemporaryDirectory() as elsewhere:
                p = subprocess.Popen(
                    [binary, "-c", conf],
                    cwd=elsewhere,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    stdin=subprocess.DEVNULL,
                )
                try:
                    self.assertTrue(harness.wait_port(port), "installed server did not listen")
                    page = urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10).read()
                    self.assertIn(b"<!-- installed copy -->", page)
                finally:
                    harness.stop_process(p)
                err = p.stderr.read().decode()
                self.assertIn(os.path.join(prefix, "bin", "..", "share", "halvec", "dashboard"), err)

            if shutil.which("systemd-analyze"):
                with open(os.path.join(ROOT, "contrib", "halvec.service")) as f:
                    unit = f.read().replace("/usr/local", prefix)
                path = os.path.join(prefix, "halvec.service")
                with open(path, "w") as f:
                    f.write(unit)
                r = subprocess.run(["systemd-analyze", "verify", path], capture_output=True)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                # The unit confines the server: an exposure of 2.0 or lower (threshold 20
                # on systemd's scale of 0 to 100), read from the file alone.
                r = subprocess.run(
                    ["systemd-analyze", "security", "--offline=yes", "--threshold=20", path], capture_output=True
                )
                out = r.stdout.decode()
                self.assertEqual(r.returncode, 0, out + r.stderr.decode())
                level = re.search(r"Overall exposure level for halvec.service: (\d+\.\d)", out)
                self.assertIsNotNone(level, out)
                self.assertLessEqual(float(level.group(1)), 2.0, out)


if __name__ == "__main__":
    unittest.main()
