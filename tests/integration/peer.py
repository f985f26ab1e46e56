"""A sender that speaks the KESTO transfer protocol, written from the wire format alone.

It shares no code with the receiver, so a fault in the receiver's framing or JSON cannot
hide itself by being mirrored here. Frames are a 4-byte big-endian length followed by a
compact JSON body; file content travels raw between READY and VERIFY.
"""

import hashlib
import json
import socket
import struct

PORT = 5960
IO_TIMEOUT_SECONDS = 10


def sha256_hex(content: bytes) -> str:
    return hashlib.sha256(content).hexdigest()


def result_ok(content: bytes) -> bytes:
    """The receiver's RESULT for a file stored whole."""
    return b'{"ok":true,"sha256":"%s","t":"RESULT"}' % sha256_hex(content).encode()


def encode_json(value) -> bytes:
    # Non-ASCII text travels as raw UTF-8, as the phone sends it.
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def frame(body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + body


def length_prefix(length: int) -> bytes:
    return struct.pack(">I", length)


class ConnectionEnded(Exception):
    """The receiver closed the connection before the expected bytes arrived."""


class Peer:
    """One sender connection to the receiver on the loopback interface."""

    def __init__(self, host: str = "127.0.0.1", port: int = PORT, source: str | None = None):
        """source: the local address to connect from (any address of 127/8 in the tests'
        namespace), so that many connections can come from many addresses."""
        self.sock = socket.create_connection(
            (host, port), timeout=IO_TIMEOUT_SECONDS, source_address=(source, 0) if source else None
        )

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        self.sock.close()

    @property
    def local_address(self) -> str:
        """The address the receiver sees as its peer, "127.0.0.1:{port}"."""
        host, port = self.sock.getsockname()
        return f"{host}:{port}"

    # Raw bytes, for malformed traffic and for file content.

    def send_raw(self, data: bytes):
        self.sock.sendall(data)

    def finish_sending(self):
        """Ends our side of the stream while still reading what the receiver sends."""
        self.sock.shutdown(socket.SHUT_WR)

    def receive_exactly(self, count: int) -> bytes:
        data = bytearray()
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionEnded(f"stream ended after {len(data)} of {count} bytes")
            data += chunk
        return bytes(data)

    def receive_until_closed(self) -> bytes:
        """Everything the receiver still sends until it closes the connection."""
        data = bytearray()
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        return bytes(data)

    # Frames.

    def send_frame_body(self, body: bytes):
        self.send_raw(frame(body))

    def send(self, message: dict):
        self.send_frame_body(encode_json(message))

    def receive_frame_body(self) -> bytes:
        (length,) = struct.unpack(">I", self.receive_exactly(4))
        return self.receive_exactly(length)

    def receive(self) -> dict:
        return json.loads(self.receive_frame_body())

    # Conversation steps; each returns the receiver's answer as raw bytes.

    def hello(self, device: str = "iPhone", files: int = 0, total_bytes: int = 0) -> bytes:
        self.send({"t": "HELLO", "device": device, "files": files, "bytes": total_bytes})
        return self.receive_frame_body()

    def announce_file(self, name: str, size: int, kind: str = "photo") -> bytes:
        """Sends FILE and returns the answer (READY)."""
        self.send({"t": "FILE", "name": name, "size": size, "kind": kind})
        return self.receive_frame_body()

    def verify(self, sha256: str) -> bytes:
        """Sends VERIFY and returns the answer (RESULT)."""
        self.send({"t": "VERIFY", "sha256": sha256})
        return self.receive_frame_body()

    def send_file(self, name: str, content: bytes, kind: str = "photo", sha256: str | None = None) -> bytes:
        """FILE, content and VERIFY (with the true hash unless one is given); returns RESULT."""
        ready = self.announce_file(name, len(content), kind)
        if ready != b'{"t":"READY"}':
            raise AssertionError(f"expected READY, got {ready!r}")
        self.send_raw(content)
        return self.verify(sha256_hex(content) if sha256 is None else sha256)

    def summary(self, entries: list[tuple[str, str]]) -> bytes:
        """Sends SUMMARY for (name, sha256) pairs and returns SUMMARY_ACK."""
        self.send({"t": "SUMMARY", "files": [{"name": n, "sha256": h} for n, h in entries]})
        return self.receive_frame_body()

    def bye(self):
        self.send({"t": "BYE"})
