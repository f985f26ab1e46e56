"""Many senders at once, idle connections, and a watch over the receiver's memory and threads;
shared by the load tests and bench/load_bench.py.

Every file a sender sends is unique: it starts with its sender's and its own number, so a file
stored under another file's name, or with another file's bytes, fails the check on disk."""

import hashlib
import os
import socket
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from peer import ConnectionEnded, Peer, sha256_hex

LISTEN_ADDRESS = ("127.0.0.1", 5960)
# The receiver lets one address hold only a few of its connections (16): the many
# connections of a load test come from addresses of their own, as from many phones.
PER_ADDRESS_LIMIT = 16
IDLE_TIMEOUT_SECONDS = 10
# A try turned away is repeated until this long after the first: a slot held by a session
# frees when it ends, one held by a connection that never says HELLO within the receiver's
# HELLO timeout (30 s) at the latest.
ADMISSION_SECONDS = 45
HEADER_BYTES = 32


def source_address(number: int) -> str:
    """A loopback address of its own for connection `number`, never 127.0.0.1 (the tests'
    own senders)."""
    return f"127.1.{number // 250}.{number % 250 + 1}"


def file_name(sender: int, index: int) -> str:
    return f"s{sender:04d}-f{index:03d}.bin"


def file_content(base: bytes, sender: int, index: int) -> bytes:
    header = f"sender {sender} file {index} ".encode().ljust(HEADER_BYTES, b"#")
    return header + base[HEADER_BYTES:]


@dataclass
class LoadReport:
    expected: dict = field(default_factory=dict)  # file name -> sha256
    results_ok: int = 0
    seconds: float = 0.0
    total_bytes: int = 0
    errors: list = field(default_factory=list)

    @property
    def megabytes_per_second(self) -> float:
        return self.total_bytes / 1e6 / self.seconds


def run_senders(senders: int, files_per_sender: int, file_bytes: int) -> LoadReport:
    """Connects every sender and lets all of them send at the same moment; each sends its batch
    on one connection (HELLO, FILE/content/VERIFY for each file, SUMMARY, BYE). Returns when all are done; raises on the
    first sender that failed, after all have ended."""
    assert file_bytes >= HEADER_BYTES
    base = os.urandom(file_bytes)
    report = LoadReport(total_bytes=senders * files_per_sender * file_bytes)
    lock = threading.Lock()
    start = threading.Barrier(senders + 1)

    def sender(number: int):
        # Every sender is connected and greeted before the clock starts, so that all of them
        # are sessions of the receiver at the same time.
        peer = None
        try:
            hashes = [sha256_hex(file_content(base, number, i)) for i in range(files_per_sender)]
            with lock:
                for i, digest in enumerate(hashes):
                    report.expected[file_name(number, i)] = digest
            peer = Peer(source=source_address(number))
            peer.hello(f"load {number}", files_per_sender, files_per_sender * file_bytes)
        except Exception as error:  # noqa: BLE001 - every failure is reported with its sender
            with lock:
                report.errors.append(f"sender {number}: {error!r}")
        finally:
            start.wait()
        if peer is None:
            return
        try:
            ok = 0
            with peer:
                for i in range(files_per_sender):
                    result = peer.send_file(file_name(number, i), file_content(base, number, i))
                    if result == b'{"ok":true,"sha256":"%s","t":"RESULT"}' % hashes[i].encode():
                        ok += 1
                ack = peer.summary([(file_name(number, i), hashes[i]) for i in range(files_per_sender)])
                expected_ack = b'{"failed":0,"mismatch":[],"ok":true,"t":"SUMMARY_ACK","verified":%d}' % files_per_sender
                if ack != expected_ack:
                    raise AssertionError(f"sender {number}: {ack!r}")
                peer.bye()
                peer.finish_sending()
                if peer.receive_until_closed() != b"":
                    raise AssertionError(f"sender {number}: bytes after BYE")
            with lock:
                report.results_ok += ok
        except Exception as error:  # noqa: BLE001 - every failure is reported with its sender
            with lock:
                report.errors.append(f"sender {number}: {error!r}")

    threads = [threading.Thread(target=sender, args=(n,)) for n in range(senders)]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join()
    report.seconds = time.perf_counter() - began
    if report.errors:
        raise AssertionError(f"{len(report.errors)} senders failed: {report.errors[:5]}")
    return report


def send_batch(prefix: str, count: int, size: int) -> dict:
    """Sends count files on one connection; returns the expected name -> sha256. Raises
    ConnectionEnded (or a reset) when the receiver turns the connection away."""
    with Peer() as peer:
        peer.hello(prefix)
        expected = {}
        for i in range(count):
            content = f"{prefix} {i} ".encode() + os.urandom(size)
            name = f"{prefix}-{i}.bin"
            result = peer.send_file(name, content)
            assert result.startswith(b'{"ok":true'), result
            expected[name] = sha256_hex(content)
        peer.bye()
        return expected


def send_batch_when_admitted(prefix: str, count: int, size: int) -> dict:
    """send_batch, trying again while the receiver turns the connection away."""
    deadline = time.monotonic() + ADMISSION_SECONDS
    while True:
        try:
            return send_batch(prefix, count, size)
        except (ConnectionEnded, ConnectionResetError, BrokenPipeError):
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)


def open_idle_connections(count: int, first: int = 0) -> list[socket.socket]:
    """Connections that never send anything, each from an address of its own (numbered from
    `first`)."""
    return [
        socket.create_connection(
            LISTEN_ADDRESS, timeout=IDLE_TIMEOUT_SECONDS, source_address=(source_address(first + n), 0)
        )
        for n in range(count)
    ]


def open_sessions(count: int, first: int = 0) -> list[Peer]:
    """Connections that say HELLO, are welcomed, and then send nothing more, each from an
    address of its own (numbered from `first`)."""
    sessions = []
    try:
        for number in range(count):
            sessions.append(Peer(source=source_address(first + number)))
            sessions[-1].hello(f"session {number}")
    except BaseException:
        for session in sessions:
            session.close()
        raise
    return sessions


def closed_by_receiver(connection: socket.socket, timeout: float = IDLE_TIMEOUT_SECONDS) -> bool:
    """Whether the receiver ends the connection (at once, or within the timeout)."""
    connection.settimeout(timeout)
    try:
        return connection.recv(1) == b""
    except ConnectionResetError:
        return True
    except TimeoutError:
        return False


def still_open(connection: socket.socket) -> bool:
    """Whether the receiver has neither closed nor written to the connection yet (no waiting)."""
    connection.setblocking(False)
    try:
        connection.recv(1)  # the end of the stream, or bytes nobody asked for
        return False
    except BlockingIOError:
        return True
    except ConnectionResetError:
        return False
    finally:
        connection.settimeout(IDLE_TIMEOUT_SECONDS)


def check_received(dest: Path, expected: dict):
    """The folder holds exactly the expected files (no leftovers), each with its content."""
    found = sorted(p.name for p in dest.iterdir())
    missing = sorted(set(expected) - set(found))
    extra = sorted(set(found) - set(expected))
    assert not missing and not extra, f"missing {missing[:5]}, extra {extra[:5]}"
    wrong = []
    for name, digest in expected.items():
        with open(dest / name, "rb") as stored:
            if hashlib.file_digest(stored, "sha256").hexdigest() != digest:
                wrong.append(name)
    assert not wrong, f"{len(wrong)} files differ from what was sent: {wrong[:5]}"


class ProcessWatch:
    """Follows a process's thread count and peak memory from /proc while a test runs."""

    def __init__(self, pid: int, interval: float = 0.01):
        self.pid = pid
        self.interval = interval
        self.first_threads = 0
        self.peak_threads = 0
        self.peak_rss_kib = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._follow, daemon=True)

    def status(self) -> dict:
        values = {}
        try:
            with open(f"/proc/{self.pid}/status") as status:
                for line in status:
                    key, _, value = line.partition(":")
                    values[key] = value.split()
        except OSError:
            pass
        return values

    def sample(self):
        values = self.status()
        if "Threads" in values:
            threads = int(values["Threads"][0])
            self.first_threads = self.first_threads or threads
            self.peak_threads = max(self.peak_threads, threads)
        if "VmHWM" in values:
            self.peak_rss_kib = max(self.peak_rss_kib, int(values["VmHWM"][0]))

    def start(self) -> "ProcessWatch":
        self.sample()
        self._thread.start()
        return self

    def _follow(self):
        while not self._done.wait(self.interval):
            self.sample()

    def stop(self):
        if not self._done.is_set():
            self._done.set()
            self._thread.join()
            self.sample()

    @property
    def peak_rss_mib(self) -> float:
        return self.peak_rss_kib / 1024

    def describe_rss(self, sanitized: bool = False) -> str:
        if sanitized:
            return f"{self.peak_rss_mib:.0f} MiB (under AddressSanitizer, not a real figure)"
        return f"{self.peak_rss_mib:.1f} MiB"
