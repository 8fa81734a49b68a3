"""A playlist checker for HLS and low-latency HLS, and a reader of fragmented
MP4 timing, for the end-to-end tests and the load tool's comparisons.

It follows a media playlist with blocking reloads, checks the rules a
validator applies at every reload, fetches each part and segment as it
appears and records when it could be fetched."""

import http.client
import math
import re
import struct
import time
import urllib.parse


def get(port, target, method="GET", headers=None, conn=None, timeout=10):
    own = conn is None
    if own:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, target, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict((k.lower(), v) for k, v in resp.getheaders()), resp.read()
    finally:
        if own:
            conn.close()


def attrs(text):
    out = {}
    for m in re.finditer(r'([A-Z0-9-]+)=("[^"]*"|[^,]*)', text):
        out[m.group(1)] = m.group(2).strip('"')
    return out


class Playlist:
    """A media playlist parsed into its tags, segments and parts."""

    def __init__(self, text):
        self.text = text
        self.lines = text.splitlines()
        self.target = None
        self.part_target = None
        self.msn = None
        self.server_control = {}
        self.segments = []  # (msn, duration, uri, [parts], program_date)
        self.hint = None
        self.map = None
        parts, date = [], None
        msn = None
        for i, line in enumerate(self.lines):
            if line.startswith("#EXT-X-TARGETDURATION:"):
                self.target = int(line.split(":", 1)[1])
            elif line.startswith("#EXT-X-PART-INF:"):
                self.part_target = float(attrs(line.split(":", 1)[1])["PART-TARGET"])
            elif line.startswith("#EXT-X-SERVER-CONTROL:"):
                self.server_control = attrs(line.split(":", 1)[1])
            elif line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
                self.msn = msn = int(line.split(":", 1)[1])
            elif line.startswith("#EXT-X-MAP:"):
                self.map = attrs(line.split(":", 1)[1])["URI"]
            elif line.startswith("#EXT-X-PROGRAM-DATE-TIME:"):
                date = line.split(":", 1)[1]
            elif line.startswith("#EXT-X-PART:"):
                a = attrs(line.split(":", 1)[1])
                parts.append((float(a["DURATION"]), a["URI"], a.get("INDEPENDENT") == "YES"))
            elif line.startswith("#EXTINF:"):
                dur = float(line.split(":", 1)[1].rstrip(","))
                self.segments.append((msn, dur, self.lines[i + 1], parts, date))
                msn += 1
                parts, date = [], None
            elif line.startswith("#EXT-X-PRELOAD-HINT:"):
                self.hint = attrs(line.split(":", 1)[1])
        self.open_msn = msn
        self.open_parts = parts
        self.open_date = date

    def next_part(self):
        """The (msn, part) a blocking reload asks for next."""
        if self.open_parts:
            return self.open_msn, len(self.open_parts)
        return self.open_msn, 0


def check_playlist(pl, segment_count=None, ll=True):
    """The rules every reload must keep; returns a list of faults."""
    faults = []
    if pl.target is None or pl.msn is None:
        return ["TARGETDURATION or MEDIA-SEQUENCE missing"]
    for msn, dur, uri, parts, _ in pl.segments:
        if math.ceil(dur - 1e-9) > pl.target:
            faults.append(f"segment {msn} of {dur} s exceeds the target duration {pl.target}")
    if ll:
        if pl.part_target is None:
            faults.append("PART-INF missing")
            return faults
        hold = float(pl.server_control.get("PART-HOLD-BACK", "0"))
        if pl.server_control.get("CAN-BLOCK-RELOAD") != "YES" or hold < 2 * pl.part_target:
            faults.append(f"SERVER-CONTROL {pl.server_control}")
        all_parts = [(msn, parts) for msn, _, _, parts, _ in pl.segments] + [(pl.open_msn, pl.open_parts)]
        for msn, parts in all_parts:
            for i, (d, uri, indep) in enumerate(parts):
                if d > pl.part_target + 1e-9:
                    faults.append(f"part {msn}.{i} of {d} s exceeds PART-TARGET {pl.part_target}")
                if not uri.split("?")[0].endswith(f"-{msn}.{i}.m4s"):
                    faults.append(f"part {msn}.{i} out of order: {uri}")
                if i == 0 and not indep:
                    faults.append(f"part {msn}.0 does not start with a key frame")
        want = pl.next_part()
        if not pl.hint or not pl.hint.get("URI", "").split("?")[0].endswith(f"-{want[0]}.{want[1]}.m4s"):
            faults.append(f"PRELOAD-HINT {pl.hint} is not part {want}")
    if segment_count is not None and len(pl.segments) != segment_count:
        faults.append(f"{len(pl.segments)} segments in the window, not {segment_count}")
    return faults


def boxes(data, start=0, end=None):
    end = len(data) if end is None else end
    while start + 8 <= end:
        size, kind = struct.unpack(">I4s", data[start : start + 8])
        if size < 8 or start + size > end:
            raise ValueError(f"bad box at {start}")
        yield kind.decode("latin-1"), start, size
        start += size


def fragment_timing(data):
    """{track id: [(tfdt, [durations], [flags])]} of every moof in data."""
    out = {}
    for kind, at, size in boxes(data):
        if kind != "moof":
            continue
        for k2, a2, s2 in boxes(data, at + 8, at + size):
            if k2 != "traf":
                continue
            track, tfdt, durs, flags = None, None, [], []
            for k3, a3, s3 in boxes(data, a2 + 8, a2 + s2):
                body = data[a3 + 8 : a3 + s3]
                if k3 == "tfhd":
                    track = struct.unpack(">I", body[4:8])[0]
                elif k3 == "tfdt":
                    tfdt = struct.unpack(">Q", body[4:12])[0] if body[0] == 1 else struct.unpack(">I", body[4:8])[0]
                elif k3 == "trun":
                    tr_flags = struct.unpack(">I", body[0:4])[0] & 0xFFFFFF
                    n = struct.unpack(">I", body[4:8])[0]
                    p = 8 + (4 if tr_flags & 1 else 0) + (4 if tr_flags & 4 else 0)
                    for _ in range(n):
                        d = None
                        if tr_flags & 0x100:
                            d = struct.unpack(">I", body[p : p + 4])[0]
                            p += 4
                        if tr_flags & 0x200:
                            p += 4
                        if tr_flags & 0x400:
                            flags.append(struct.unpack(">I", body[p : p + 4])[0])
                            p += 4
                        if tr_flags & 0x800:
                            p += 4
                        durs.append(d)
            out.setdefault(track, []).append((tfdt, durs, flags))
    return out


def init_timescales(init):
    """{track id: timescale} from an init segment."""
    out = {}

    def walk(s, e, track):
        for kind, at, size in boxes(init, s, e):
            if kind in ("moov", "trak", "mdia"):
                track = walk(at + 8, at + size, track)
            elif kind == "tkhd":
                track = struct.unpack(">I", init[at + 20 : at + 24])[0]
            elif kind == "mdhd":
                out[track] = struct.unpack(">I", init[at + 20 : at + 24])[0]
        return track

    walk(0, len(init), None)
    return out


def follow(port, path, seconds, query=""):
    """Follows path's media playlist with blocking reloads for `seconds`.

    Returns (faults, parts, segments, init): parts as {(msn, i): (bytes, fetched
    at, playlist)} and segments as {msn: (bytes, duration)}; every part of the
    playlist is fetched once, each complete segment once."""
    faults = []
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    base = f"/{path}/"
    sep = "&" if query else "?"
    status, _, body = get(port, base + "media.m3u8" + query, conn=conn)
    if status != 200:
        return [f"media playlist: {status}"], {}, {}, b""
    pl = Playlist(body.decode())
    init = b""
    if pl.map:
        status, _, init = get(port, base + pl.map, conn=conn)
    parts, segments, reloads = {}, {}, []
    last_msn = pl.msn
    target = pl.target
    deadline = time.time() + seconds
    while time.time() < deadline:
        msn, idx = pl.next_part()
        asked = time.time()
        status, _, body = get(port, f"{base}media.m3u8{query}{sep}_HLS_msn={msn}&_HLS_part={idx}", conn=conn)
        answered = time.time()
        if status != 200:
            faults.append(f"blocking reload {msn}.{idx}: {status}")
            break
        pl = Playlist(body.decode())
        reloads.append((msn, idx, asked, answered))
        if pl.msn < last_msn:
            faults.append(f"media sequence went back from {last_msn} to {pl.msn}")
        last_msn = pl.msn
        if pl.target != target:
            faults.append(f"target duration changed from {target} to {pl.target}")
            target = pl.target
        have = {m for m, *_ in pl.segments}
        if pl.open_msn != max(have | {pl.msn - 1}) + 1:
            faults.append("segments out of order")
        faults += [f"{msn}.{idx}: {f}" for f in check_playlist(pl)]
        listed = [(m, parts_) for m, _, _, parts_, _ in pl.segments] + [(pl.open_msn, pl.open_parts)]
        for m, ps in listed:
            for i, (_, uri, _) in enumerate(ps):
                if (m, i) not in parts:
                    st, _, data = get(port, base + uri, conn=conn)
                    if st != 200:
                        faults.append(f"part {m}.{i}: {st}")
                    parts[(m, i)] = (data, time.time(), pl)
        for m, dur, uri, _, _ in pl.segments:
            if m not in segments:
                st, _, data = get(port, base + uri, conn=conn)
                if st != 200:
                    faults.append(f"segment {m}: {st}")
                segments[m] = (data, dur)
    conn.close()
    return faults, parts, segments, init, reloads


def timeline_faults(segments, init, frame_ms=40):
    """Checks that the segments, in order, carry each frame once with no gap:
    per track, each fragment's tfdt is where the one before it ended, video
    samples all last one frame, and the number of video frames fills the time."""
    faults = []
    scales = init_timescales(init)
    ends = {}
    frames = 0
    first_video = None
    msns = sorted(segments)
    for a, b in zip(msns, msns[1:]):
        if b != a + 1:
            faults.append(f"segment {a + 1} missing")
    for m in msns:
        data, dur = segments[m]
        timing = fragment_timing(data)
        for track, frags in timing.items():
            scale = scales.get(track, 90000)
            tolerance = scale // 1000 + 1  # the last audio frame's length is known only roughly
            for tfdt, durs, flags in frags:
                if track in ends and abs(tfdt - ends[track]) > (0 if track == 1 else tolerance):
                    faults.append(f"track {track} segment {m}: starts at {tfdt}, the one before ended at {ends[track]}")
                ends[track] = tfdt + sum(durs)
                if track == 1:
                    if first_video is None:
                        first_video = tfdt
                    frames += len(durs)
                    bad = [d for d in durs if d != frame_ms * 90]
                    # The first segment starts the subscriber's timeline from
                    # the room's cache; the last sample of the newest is open.
                    if bad and m not in (msns[0], msns[-1]):
                        faults.append(f"video segment {m}: sample durations {bad[:3]}")
    if first_video is not None and 1 in ends:
        span_ms = (ends[1] - first_video) / 90
        if frames != round(span_ms / frame_ms):
            faults.append(f"{frames} video frames over {span_ms} ms")
    return faults, frames


def parse_query(uri):
    return urllib.parse.parse_qs(urllib.parse.urlparse(uri).query)
