"""A test sender that speaks the phone's side of the transfer protocol:
length-prefixed JSON frames with raw file content between READY and VERIFY."""
import hashlib
import json
import socket
import struct
import time


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class Sender:
    def __init__(self, host="127.0.0.1", port=5960, timeout=30):
        self.sock = socket.create_connection((host, port), timeout=timeout)

    def close(self):
        self.sock.close()

    def send(self, message: dict):
        body = json.dumps(message, separators=(",", ":")).encode()
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def receive(self) -> dict:
        (length,) = struct.unpack(">I", self._exactly(4))
        return json.loads(self._exactly(length))

    def _exactly(self, count: int) -> bytes:
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("receiver closed the connection")
            data += chunk
        return data

    def hello(self, device: str, files: int, total: int) -> dict:
        self.send({"t": "HELLO", "device": device, "files": files, "bytes": total})
        return self.receive()

    def announce(self, name: str, kind: str, size: int) -> dict:
        self.send({"t": "FILE", "name": name, "kind": kind, "size": size})
        return self.receive()

    def content(self, data: bytes):
        self.sock.sendall(data)

    def verify(self, digest: str) -> dict:
        self.send({"t": "VERIFY", "sha256": digest})
        return self.receive()

    def send_file(self, name: str, kind: str, data: bytes, digest: str | None = None) -> dict:
        assert self.announce(name, kind, len(data))["t"] == "READY"
        self.content(data)
        return self.verify(digest or sha256(data))

    def send_half(self, name: str, kind: str, data: bytes) -> int:
        """Announces a file and sends the first half of it, so that its row is
        seen mid-way; returns how many bytes went."""
        assert self.announce(name, kind, len(data))["t"] == "READY"
        half = len(data) // 2
        self.content(data[:half])
        time.sleep(0.3)  # progress is reported at most every 100 ms, on the next piece
        self.content(data[half:half + 1])
        return half + 1

    def summary(self, entries: list[tuple[str, str]]) -> dict:
        self.send({"t": "SUMMARY", "files": [{"name": n, "sha256": h} for n, h in entries]})
        return self.receive()

    def bye(self):
        self.send({"t": "BYE"})


def connect_when_listening(deadline_seconds=20) -> Sender:
    deadline = time.monotonic() + deadline_seconds
    while True:
        try:
            return Sender()
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
