"""The byte formats the end-to-end tests speak by hand: FLV tags, AMF0 values,
RTMP chunks with a small RTMP client, and HTTP heads and chunked bodies read
from a raw socket."""

import os
import socket
import struct
import time

# An FLV file header with audio and video, and the first PreviousTagSize.
FLV_HEADER = bytes([0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00])


# ---- FLV ----


def flv_tags(data):
    """The (type, timestamp, body) of every complete tag of an FLV file or stream, after its header."""
    out = []
    pos = 13
    while pos + 11 <= len(data):
        size = int.from_bytes(data[pos + 1 : pos + 4], "big")
        if pos + 11 + size + 4 > len(data):
            break
        ts = int.from_bytes(data[pos + 4 : pos + 7], "big") | data[pos + 7] << 24
        out.append((data[pos], ts, data[pos + 11 : pos + 11 + size]))
        pos += 11 + size + 4
    return out


def read_tag(d):
    """One FLV tag from a reader with read(n) (a Dechunker): (type, timestamp, body, PreviousTagSize)."""
    h = d.read(11)
    size = int.from_bytes(h[1:4], "big")
    ts = int.from_bytes(h[4:7], "big") | h[7] << 24
    payload = d.read(size)
    prev = struct.unpack(">I", d.read(4))[0]
    return h[0], ts, payload, prev


# ---- HTTP by hand ----


class Dechunker:
    """Reads the de-chunked body of a chunked HTTP response from a socket."""

    def __init__(self, sock, rest=b""):
        self.sock = sock
        self.raw = rest
        self.body = b""

    def _more(self):
        b = self.sock.recv(65536)
        if not b:
            raise EOFError("connection closed")
        self.raw += b

    def read(self, n):
        while len(self.body) < n:
            while b"\r\n" not in self.raw:
                self._more()
            line, _, self.raw = self.raw.partition(b"\r\n")
            size = int(line, 16)
            if size == 0:
                raise EOFError("last chunk")
            while len(self.raw) < size + 2:
                self._more()
            self.body += self.raw[:size]
            assert self.raw[size : size + 2] == b"\r\n"
            self.raw = self.raw[size + 2 :]
        out, self.body = self.body[:n], self.body[n:]
        return out


def open_player(port, path, rcvbuf=None, timeout=10):
    """A raw socket that has sent GET path."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    return s


def read_head(sock):
    """The response head as text and the bytes read after it."""
    data = b""
    while b"\r\n\r\n" not in data:
        b = sock.recv(4096)
        if not b:
            raise EOFError("closed before the head")
        data += b
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode(), rest


# ---- AMF0 ----


def amf_string(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_number(x):
    return b"\x00" + struct.pack(">d", x)


def amf_object(d):
    out = b"\x03"
    for k, v in d.items():
        kb = k.encode()
        out += struct.pack(">H", len(kb)) + kb
        out += amf_string(v) if isinstance(v, str) else amf_number(v)
    return out + b"\x00\x00\x09"


def amf_decode(b, pos=0):
    """One AMF0 value from b at pos: (value, next position)."""
    marker = b[pos]
    pos += 1
    if marker == 0x00:
        return struct.unpack(">d", b[pos : pos + 8])[0], pos + 8
    if marker == 0x01:
        return b[pos] != 0, pos + 1
    if marker == 0x02:
        n = struct.unpack(">H", b[pos : pos + 2])[0]
        return b[pos + 2 : pos + 2 + n].decode(), pos + 2 + n
    if marker in (0x03, 0x08):
        if marker == 0x08:
            pos += 4
        obj = {}
        while True:
            n = struct.unpack(">H", b[pos : pos + 2])[0]
            key = b[pos + 2 : pos + 2 + n].decode()
            pos += 2 + n
            if key == "" and b[pos] == 0x09:
                return obj, pos + 1
            obj[key], pos = amf_decode(b, pos)
    if marker == 0x05:
        return None, pos
    raise ValueError(f"marker {marker}")


def amf_decode_all(b):
    values, pos = [], 0
    while pos < len(b):
        v, pos = amf_decode(b, pos)
        values.append(v)
    return values


# ---- RTMP ----


def rtmp_message(csid, type_id, body, msid=0):
    """One message as format 0 chunk and continuations of the default 128 bytes."""
    if csid < 64:
        basic = bytes([csid])
    elif csid < 320:
        basic = bytes([0, csid - 64])
    else:
        basic = bytes([1, (csid - 64) & 0xFF, (csid - 64) >> 8])
    wire = basic + bytes(3) + len(body).to_bytes(3, "big") + bytes([type_id]) + struct.pack("<I", msid) + body[:128]
    for i in range(128, len(body), 128):
        wire += bytes([0xC0 | basic[0]]) + basic[1:] + body[i : i + 128]
    return wire


class RtmpClient:
    """Speaks just enough RTMP to connect, create streams, publish and read replies."""

    def __init__(self, port, app="live"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.in_chunk = 128
        self.headers = {}
        self.partial = {}
        self.messages = []  # (type, stream id, payload)
        self._handshake()
        self.app = app

    def _recv_exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _handshake(self):
        c1 = bytes(4) + bytes(4) + os.urandom(1528)  # version 0: the simple handshake
        self.sock.sendall(b"\x03" + c1)
        s0 = self._recv_exact(1)
        s1 = self._recv_exact(1536)
        s2 = self._recv_exact(1536)
        assert s0 == b"\x03" and s2 == c1, "simple handshake answer"
        self.sock.sendall(s1)

    def send(self, type_id, payload, stream_id=0, csid=3):
        self.sock.sendall(rtmp_message(csid, type_id, payload, stream_id))

    def command(self, name, tid, *args, stream_id=0):
        payload = amf_string(name) + amf_number(tid) + b"".join(args)
        self.send(20, payload, stream_id)

    def read_message(self):
        while True:
            b0 = self._recv_exact(1)[0]
            fmt, csid = b0 >> 6, b0 & 0x3F
            if csid == 0:
                csid = 64 + self._recv_exact(1)[0]
            elif csid == 1:
                b = self._recv_exact(2)
                csid = 64 + b[0] + 256 * b[1]
            h = self.headers.setdefault(csid, {"ts": 0, "len": 0, "type": 0, "sid": 0})
            if fmt <= 2:
                ts = int.from_bytes(self._recv_exact(3), "big")
                h["ts"] = ts
            if fmt <= 1:
                h["len"] = int.from_bytes(self._recv_exact(3), "big")
                h["type"] = self._recv_exact(1)[0]
            if fmt == 0:
                h["sid"] = struct.unpack("<I", self._recv_exact(4))[0]
            if fmt <= 2 and h["ts"] == 0xFFFFFF:
                self._recv_exact(4)
            body = self.partial.get(csid, b"")
            n = min(self.in_chunk, h["len"] - len(body))
            body += self._recv_exact(n)
            if len(body) < h["len"]:
                self.partial[csid] = body
                continue
            self.partial.pop(csid, None)
            if h["type"] == 1:
                self.in_chunk = struct.unpack(">I", body[:4])[0]
            return h["type"], h["sid"], body

    def wait_command(self, name, timeout=10):
        """Reads until a command message whose first value is name (or an onStatus with that code)."""
        deadline = time.time() + timeout
        self.sock.settimeout(timeout)
        while time.time() < deadline:
            t, sid, body = self.read_message()
            self.messages.append((t, sid, body))
            if t == 20:
                values = amf_decode_all(body)
                if values and values[0] == name:
                    return sid, values
                for v in values:
                    if isinstance(v, dict) and v.get("code") == name:
                        return sid, values
        raise TimeoutError(name)

    def connect(self):
        self.command("connect", 1, amf_object({"app": self.app, "tcUrl": f"rtmp://127.0.0.1/{self.app}"}))
        return self.wait_command("_result")

    def create_stream(self, tid=2):
        self.command("createStream", tid, b"\x05")
        _, values = self.wait_command("_result")
        return int(values[3])

    def publish(self, name, stream_id):
        self.command("publish", 0, b"\x05", amf_string(name), amf_string("live"), stream_id=stream_id)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
