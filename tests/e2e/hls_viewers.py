"""Simulated low-latency HLS viewers: each follows a media playlist with
blocking reloads on one kept-alive connection and fetches every part as the
playlist names it, as hls.js in low-latency mode does. Many viewers run as
asyncio tasks in a few processes.

Run alone: hls_viewers.py PORT STREAM_PATH VIEWERS SECONDS [PROCESSES]
prints one JSON object: parts fetched per viewer, failures and request counts."""

import asyncio
import json
import multiprocessing
import re
import sys
import time

PART = re.compile(r'#EXT-X-PART:DURATION=[0-9.]+,URI="([^"]+)"')
HINT = re.compile(r'#EXT-X-PRELOAD-HINT:TYPE=PART,URI="[^"]*?-(\d+)\.(\d+)\.m4s')
NAME = re.compile(r"-(\d+)\.(\d+)\.m4s")


class Conn:
    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None

    async def get(self, target):
        for attempt in range(2):
            try:
                if self.writer is None:
                    self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)
                self.writer.write(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                head = await self.reader.readuntil(b"\r\n\r\n")
                status = int(head[9:12])
                m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
                body = await self.reader.readexactly(int(m.group(1))) if m else b""
                if re.search(rb"\r\nconnection: *close", head, re.I):
                    self.close()
                return status, body
            except (OSError, asyncio.IncompleteReadError, ValueError):
                self.close()
                if attempt:
                    raise
        return 0, b""

    def close(self):
        if self.writer:
            self.writer.close()
        self.reader = self.writer = None


async def viewer(port, path, until, out):
    c = Conn(port)
    got, fails, requests = [], [], 0
    try:
        status, body = await c.get(f"/{path}/media.m3u8")
        requests += 1
        if status != 200:
            fails.append(f"playlist {status}")
            return
        text = body.decode()
        seen = set()
        while time.time() < until:
            for uri in PART.findall(text):
                m = NAME.search(uri)
                key = (int(m.group(1)), int(m.group(2)))
                if key in seen:
                    continue
                status, data = await c.get(f"/{path}/{uri}")
                requests += 1
                if status != 200 or not data:
                    fails.append(f"part {key}: {status}")
                seen.add(key)
                got.append(key)
            hint = HINT.search(text)
            if not hint:
                fails.append("no preload hint")
                break
            msn, part = hint.group(1), hint.group(2)
            status, body = await c.get(f"/{path}/media.m3u8?_HLS_msn={msn}&_HLS_part={part}")
            requests += 1
            if status != 200:
                fails.append(f"reload {msn}.{part}: {status}")
                await asyncio.sleep(0.1)
                continue
            text = body.decode()
    except Exception as e:  # noqa: BLE001 - every failure is reported, none ends the run
        fails.append(repr(e))
    finally:
        c.close()
        out.append({"parts": got, "fails": fails, "requests": requests})


async def run_some(port, path, n, seconds, ramp):
    out = []
    until = time.time() + seconds
    tasks = []
    for i in range(n):
        tasks.append(asyncio.create_task(viewer(port, path, until, out)))
        await asyncio.sleep(ramp / max(n, 1))
    await asyncio.gather(*tasks)
    return out


def _proc(args):
    port, path, n, seconds, ramp = args
    return asyncio.run(run_some(port, path, n, seconds, ramp))


def run_viewers(port, path, viewers, seconds, processes=4, ramp=2.0):
    """Runs `viewers` viewers for `seconds`; returns one record per viewer."""
    processes = max(1, min(processes, viewers))
    share = [viewers // processes + (1 if i < viewers % processes else 0) for i in range(processes)]
    with multiprocessing.Pool(processes) as pool:
        parts = pool.map(_proc, [(port, path, n, seconds, ramp) for n in share])
    return [v for p in parts for v in p]


def gaps(parts):
    """Parts a viewer skipped between its first and last: it must get every one.
    A part index restarts at 0 with each segment, so the order is checked."""
    faults = []
    for a, b in zip(parts, parts[1:]):
        if not (b == (a[0], a[1] + 1) or (b[0] == a[0] + 1 and b[1] == 0)):
            faults.append((a, b))
    return faults


if __name__ == "__main__":
    port, path, n, secs = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    procs = int(sys.argv[5]) if len(sys.argv) > 5 else 4
    res = run_viewers(port, path, n, secs, procs)
    print(
        json.dumps(
            {
                "viewers": len(res),
                "parts": sum(len(v["parts"]) for v in res),
                "requests": sum(v["requests"] for v in res),
                "failed": sum(1 for v in res if v["fails"]),
                "gaps": sum(len(gaps(v["parts"])) for v in res),
                "fails": [f for v in res for f in v["fails"]][:10],
            }
        )
    )
