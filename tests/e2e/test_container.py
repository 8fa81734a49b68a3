"""The container's entrypoint: the configuration it writes from the environment,
and the environments it refuses. A stand-in binary shows what the server would get."""

import os
import subprocess
import tempfile
import tomllib
import unittest

import yaml

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
ENTRYPOINT = os.path.join(ROOT, "contrib", "docker", "entrypoint.sh")
TOKEN = "a-token-of-24-characters"


class EntrypointTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory(prefix="halvec-entry-")
        self.addCleanup(self.home.cleanup)
        # Prints its arguments and the file after -c, as the server would read it.
        self.stub = os.path.join(self.home.name, "halvec")
        with open(self.stub, "w") as f:
            f.write('#!/bin/sh\necho "args: $*"\nstat -c "mode: %a" "$2"\ncat "$2"\n')
        os.chmod(self.stub, 0o755)

    def run_entry(self, **env):
        base = {"PATH": "/usr/bin:/bin", "HOME": self.home.name, "HALVEC_BIN": self.stub}
        return subprocess.run(["/bin/sh", ENTRYPOINT], env={**base, **env}, capture_output=True, text=True, timeout=10)

    def config(self, **env):
        r = self.run_entry(**env)
        self.assertEqual(r.returncode, 0, r.stderr)
        args, mode, text = r.stdout.split("\n", 2)
        self.assertEqual(args, f"args: -c {self.home.name}/config.toml")
        self.assertEqual(mode, "mode: 600")  # it holds the token
        return tomllib.loads(text)

    def test_roles(self):
        cases = [
            ({}, None),
            ({"HALVEC_ROLE": "single"}, None),
            (
                {"HALVEC_ROLE": "origin", "HALVEC_PEERS": "172.28.0.21,172.28.0.22"},
                {"ListenAddr": ":2019", "Peers": ["172.28.0.21", "172.28.0.22"]},
            ),
            ({"HALVEC_ROLE": "origin", "HALVEC_PEERS": "10.0.0.5,"}, {"ListenAddr": ":2019", "Peers": ["10.0.0.5"]}),
            ({"HALVEC_ROLE": "edge", "HALVEC_MASTER": "origin:2019"}, {"Master": "origin:2019"}),
        ]
        for env, cluster in cases:
            with self.subTest(env=env):
                c = self.config(HALVEC_TOKEN=TOKEN, **env)["Plugins"]
                # Every interface for the players; the gateway too, with its token.
                self.assertEqual(c["RTMP"]["ListenAddr"], ":1935")
                self.assertEqual(c["HDL"]["ListenAddr"], ":8080")
                self.assertEqual(c["Vistrel"]["ListenAddr"], ":8081")
                self.assertEqual(c["GateWay"], {"ListenAddr": ":8000", "Token": TOKEN})
                self.assertEqual(c["RecordFlv"], {"Path": "resource"})
                self.assertEqual(c.get("Cluster"), cluster)

    def test_refusals(self):
        cases = [
            ({}, "set HALVEC_TOKEN"),
            ({"HALVEC_TOKEN": "short"}, "shorter than 16"),
            # A value that would close its TOML string and add settings of its own.
            ({"HALVEC_TOKEN": TOKEN + '"\n[Plugins.Auth]\nKey = "x'}, "HALVEC_TOKEN holds a quote"),
            ({"HALVEC_TOKEN": TOKEN + "\\"}, "HALVEC_TOKEN holds a quote"),
            ({"HALVEC_TOKEN": TOKEN, "HALVEC_ROLE": "edge"}, "needs HALVEC_MASTER"),
            ({"HALVEC_TOKEN": TOKEN, "HALVEC_ROLE": "edge", "HALVEC_MASTER": 'o:1"\nx = "'}, "HALVEC_MASTER holds"),
            ({"HALVEC_TOKEN": TOKEN, "HALVEC_ROLE": "origin"}, "needs HALVEC_PEERS"),
            ({"HALVEC_TOKEN": TOKEN, "HALVEC_ROLE": "origin", "HALVEC_PEERS": 'a",b'}, "HALVEC_PEERS holds"),
            ({"HALVEC_TOKEN": TOKEN, "HALVEC_ROLE": "middle"}, "single, origin or edge"),
        ]
        for env, why in cases:
            with self.subTest(env=env):
                r = self.run_entry(**env)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(why, r.stderr)
                self.assertNotIn("args:", r.stdout)  # the server never started

    def test_own_configuration(self):
        mine = os.path.join(self.home.name, "mine.toml")
        with open(mine, "w") as f:
            f.write("[Plugins.RTMP]\n")
        # No token asked for: the file is the operator's own.
        r = self.run_entry(HALVEC_CONFIG=mine)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(f"args: -c {mine}\n"), r.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.home.name, "config.toml")))

    def test_compose_names_an_origin_and_two_edges(self):
        with open(os.path.join(ROOT, "compose.yaml")) as f:
            compose = yaml.safe_load(f)
        services = compose["services"]
        self.assertEqual(sorted(services), ["edge1", "edge2", "origin"])
        origin = services["origin"]
        peers = origin["environment"]["HALVEC_PEERS"].split(",")
        edges = [services["edge1"], services["edge2"]]
        # The origin lets exactly its edges in, by the addresses they have.
        self.assertEqual(sorted(peers), sorted(e["networks"]["cluster"]["ipv4_address"] for e in edges))
        for e in edges:
            self.assertEqual(e["environment"], {"HALVEC_ROLE": "edge", "HALVEC_MASTER": "origin:2019"})
        host_ports = [p.split(":")[0] for s in services.values() for p in s["ports"]]
        self.assertEqual(len(host_ports), len(set(host_ports)), "two services on one host port")
        for s in services.values():
            self.assertNotIn("HALVEC_TOKEN", s["environment"])  # from the secret, not the file


if __name__ == "__main__":
    unittest.main()
