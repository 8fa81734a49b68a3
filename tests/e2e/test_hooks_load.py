"""A thousand players joining one stream at once while OnPlay answers each in
50 ms: every one is decided, a steady player of another stream loses nothing
and its arrival times do not move beyond the noise, and the server's memory
comes back to where it was once the crowd has gone."""

import asyncio
import os
import socket
import subprocess
import sys
import time
import unittest

import harness
import hookserver
import wire

CROWD = 1000
HOOK_DELAY = 0.05


def read_steady(port, path, out_path, seconds):
    """Run in a process of its own: reads an HTTP-FLV stream and writes one line per video
    tag, its arrival time and its timestamp."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    _, rest = wire.read_head(s)
    d = wire.Dechunker(s, rest)
    d.read(13)
    end = time.time() + seconds
    with open(out_path, "w") as out:
        while time.time() < end:
            kind, ts, _, _ = wire.read_tag(d)
            if kind == 9:
                out.write(f"{time.monotonic()} {ts}\n")
                out.flush()


def p99(values):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * 0.99))] if v else 0.0


async def crowd(port, count, tag):
    """count players asking for live/crowd at once: their statuses, and how long until all were decided."""
    started = time.monotonic()

    async def one(i):
        r, w = await asyncio.open_connection("127.0.0.1", port)
        w.write(f"GET /live/crowd.flv?who={tag}{i} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        await w.drain()
        head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 30)
        return int(head.split()[1]), w

    results = await asyncio.gather(*(one(i) for i in range(count)), return_exceptions=True)
    took = time.monotonic() - started
    statuses = [r[0] if isinstance(r, tuple) else repr(r) for r in results]
    await asyncio.sleep(1)
    for r in results:
        if isinstance(r, tuple):
            r[1].close()
    return statuses, took


class CrowdTest(unittest.TestCase):
    def test_a_thousand_players_at_once_with_a_50_ms_hook(self):
        hook = hookserver.HookServer(delay=HOOK_DELAY)
        self.addCleanup(hook.close)
        rtmp, hdl = harness.free_port(), harness.free_port()
        server = harness.Server(
            {
                "RTMP": {"ListenAddr": f"127.0.0.1:{rtmp}"},
                "HDL": {"ListenAddr": f"127.0.0.1:{hdl}"},
                "Hooks": {"OnPlay": hook.url("/play"), "Timeout": "10s"},
            },
            ports=(rtmp, hdl),
        )
        self.addCleanup(server.dir.cleanup)
        with server:
            # A small picture, so that the encoders weigh little on the timings.
            pubs = [
                harness.ffmpeg_publish(f"rtmp://127.0.0.1:{rtmp}/live/{n}", size="320x240", audio=False)
                for n in ("steady", "crowd")
            ]
            self.addCleanup(lambda: [harness.stop_and_close(p) for p in pubs])
            deadline = time.time() + 20
            while server.stdout().count("publish set :RTMP") < 2 and time.time() < deadline:
                time.sleep(0.1)
            arrivals = os.path.join(server.dir.name, "steady.txt")
            reader = subprocess.Popen([sys.executable, __file__, "--read", str(hdl), arrivals, "60"])
            self.addCleanup(harness.stop_process, reader)
            time.sleep(6)  # the reader is in and warm, and the baseline is taken meanwhile
            base_end = time.monotonic()

            def settled_rss():
                time.sleep(3)
                return harness.rss_kib(server.proc.pid)

            # The first crowd warms the server's pools and its allocator up;
            # the second must leave the memory where the first left it.
            rss_start = harness.rss_kib(server.proc.pid)
            statuses, _ = asyncio.run(crowd(hdl, CROWD, "warm"))
            self.assertEqual(statuses.count(200), CROWD, sorted(set(map(str, statuses))))
            rss_warm = settled_rss()
            crowd_start = time.monotonic()
            statuses, took = asyncio.run(crowd(hdl, CROWD, "measured"))
            crowd_end = time.monotonic()
            rss_after = settled_rss()
            harness.stop_process(reader)

            self.assertEqual(statuses.count(200), CROWD, sorted(set(map(str, statuses))))
            asked = [b for b in hook.received("/play") if b["stream"] == "live/crowd"]
            self.assertEqual(len(asked), 2 * CROWD)
            print(f"\n{CROWD} players decided in {took:.2f} s (the hook takes {HOOK_DELAY * 1000:.0f} ms each)")
            self.assertLess(took, 10)

            rows = [tuple(map(float, l.split())) for l in open(arrivals) if len(l.split()) == 2]
            before = [(t, ts) for t, ts in rows if t < base_end]
            while_joining = [(t, ts) for t, ts in rows if crowd_start <= t <= crowd_end]
            gaps = lambda rs: [(b[0] - a[0]) * 1000 for a, b in zip(rs, rs[1:])]
            steps = [b[1] - a[1] for a, b in zip(rows, rows[1:])]
            p_before, p_during = p99(gaps(before)), p99(gaps(while_joining))
            print(
                f"steady player, video arrival gaps p99: {p_before:.1f} ms before, {p_during:.1f} ms while the "
                f"crowd joined ({len(before)} and {len(while_joining)} frames); largest step of its timestamps "
                f"{max(steps):.0f} ms over {len(rows)} frames"
            )
            self.assertGreater(len(while_joining), 25)
            # Nothing lost: every frame of 25 fps follows the one before by 40 ms of stream time.
            self.assertLessEqual(max(steps), 80, "the steady player lost frames")
            self.assertLess(p_during, max(2 * p_before, p_before + 40))

            print(
                f"server RSS: {rss_start} KiB at start, {rss_warm} KiB after a first crowd, "
                f"{rss_after} KiB after the second"
            )
            self.assertLess(rss_after, rss_warm + 4096)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--read":
        read_steady(int(sys.argv[2]), "/live/steady.flv", sys.argv[3], float(sys.argv[4]))
    else:
        unittest.main()
