"""nginx with proxy_cache (contrib/nginx-hls-cache.conf) between halvec and many
simulated low-latency HLS viewers: every viewer gets every part, and halvec
answers each part only a few times whatever the number of viewers."""

import collections
import os
import re
import subprocess
import tempfile
import unittest

import harness
import hls_viewers
from hls_check import get
from test_hls import Stack

VIEWERS = int(os.environ.get("HLS_CACHE_VIEWERS", "1000"))
SECONDS = float(os.environ.get("HLS_CACHE_SECONDS", "15"))
CONTRIB = os.path.join(os.path.dirname(__file__), "../../contrib/nginx-hls-cache.conf")


class Nginx:
    """Debian's nginx as an unprivileged cache in a directory of its own."""

    def __init__(self, upstream, port):
        self.dir = tempfile.TemporaryDirectory(prefix="halvec-nginx-")
        d = self.dir.name
        # Run as root, nginx's workers are another user: they must reach the
        # cache and the temporary files.
        os.chmod(d, 0o755)
        for sub in ("cache", "proxy", "body"):
            os.mkdir(os.path.join(d, sub))
            os.chmod(os.path.join(d, sub), 0o777)
        with open(CONTRIB) as f:
            site = f.read()
        site = site.replace("127.0.0.1:8090", f"127.0.0.1:{upstream}")
        site = site.replace("listen 8091;", f"listen 127.0.0.1:{port};")
        site = site.replace("/var/cache/nginx/halvec-hls", os.path.join(d, "cache"))
        self.log = os.path.join(d, "access.log")
        conf = f"""
daemon off;
worker_processes 2;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    log_format up '$request_uri $status $upstream_cache_status $upstream_addr';
    access_log {self.log} up;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
{site}
}}
"""
        self.conf = os.path.join(d, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.port = port
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(
            ["nginx", "-p", self.dir.name, "-c", self.conf, "-e", "stderr"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        if not harness.wait_port(self.port):
            self.__exit__()
            raise RuntimeError("nginx did not listen")
        return self

    def __exit__(self, *exc):
        if self.proc:
            harness.stop_process(self.proc)
        self.dir.cleanup()

    def upstream_answers(self):
        """How often each URL went to halvec."""
        counts = collections.Counter()
        with open(self.log) as f:
            for line in f:
                uri, status, cache, addr = line.split()
                if addr != "-":
                    counts[uri] += 1
        return counts


class CacheTest(unittest.TestCase):
    def test_many_viewers_behind_nginx(self):
        with Stack() as s, Nginx(s.http, harness.free_port()) as ng:
            status, headers, _ = get(ng.port, "/live/test/index.m3u8")
            self.assertEqual(status, 200)
            res = hls_viewers.run_viewers(ng.port, "live/test", VIEWERS, SECONDS, processes=4)
            fails = [f for v in res for f in v["fails"]]
            self.assertEqual(fails[:10], [])
            self.assertEqual(len(res), VIEWERS)
            # Every viewer has every part that any viewer saw between its own first and last.
            every = sorted({p for v in res for p in v["parts"]})
            missing = 0
            for v in res:
                self.assertTrue(v["parts"], "a viewer got no part")
                first, last = v["parts"][0], v["parts"][-1]
                want = [p for p in every if first <= p <= last]
                missing += len(set(want) - set(v["parts"]))
            self.assertEqual(missing, 0)
            counts = ng.upstream_answers()
            parts = {u: n for u, n in counts.items() if re.search(r"-\d+\.\d+\.m4s$", u)}
            reloads = {u: n for u, n in counts.items() if "_HLS_msn" in u}
            self.assertTrue(parts)
            worst = max(parts.values())
            total = sum(v["requests"] for v in res)
            print(
                f"\n{VIEWERS} viewers for {SECONDS} s behind nginx: {total} requests, {len(every)} parts; "
                f"halvec answered each part at most {worst} times "
                f"(mean {sum(parts.values()) / len(parts):.2f}), each blocking reload at most "
                f"{max(reloads.values()) if reloads else 0} times",
                flush=True,
            )
            self.assertLessEqual(worst, 3)


if __name__ == "__main__":
    unittest.main()
