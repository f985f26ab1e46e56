#!/usr/bin/python3
"""Load benchmark: kesto-receiver with many senders, one very big file, and connections that
hold threads without sending.

    bench/load_bench.py [--build-dir build-ci] [--receiver PATH] [--cases load,big,idle,stalled]
                        [--senders 200] [--files 10] [--file-mib 1] [--big-gib 8] [--reference-gib 1]
                        [--runs 2] [--idle 1000] [--stalled 250] [--stalled-kib 2048]
                        [--names 10000] [--name-kib 60]
                        [--work-dir /tmp] [--record FILE]

Needs root: it re-executes itself under `unshare --net` and brings up lo, so the receiver's
port and its multicast never leave the namespace. Keep it out of CI (the whole run takes a few
minutes; the big file needs its size free twice over in the work folder's page cache and once
on disk).

Cases, each against a fresh `kesto-receiver --headless --json` (its output goes to a file):

- load: SENDERS senders connect at the same moment, each sends FILES files of FILE-MIB MiB
  (every file unique) on one connection with a SUMMARY; every file is then checked on disk.
  Prints the total MB/s (1 MB = 1,000,000 bytes, all bytes over the wall-clock span from the
  moment all senders start to the last one's end), the receiver's peak RSS (VmHWM) and peak
  thread count.
- big: one file of BIG-GIB GiB and one of REFERENCE-GIB GiB, RUNS times each, alternating
  which goes first; the content is a random block repeated, hashed before the clock starts and
  streamed from memory. Prints each MB/s, the median of each, their ratio and the receiver's
  peak RSS for each size; the target is a peak under 64 MiB.
- big-ideal: the big case against bench/ideal_receiver (socket -> SHA-256 -> file, nothing
  else; build it with the ideal_receiver target): shows how much of a difference between the
  two sizes the disk and the page cache make.
- idle: IDLE connections that never send anything. Prints how many the receiver accepted,
  refused, closed to make room for newer ones and holds, its threads and RSS once they are all
  in, and how long a normal batch (10 files of 1 MiB) sent then takes to be stored, from its
  first try (a refused try is retried at once).
- stalled: STALLED senders each say HELLO, announce a 100 MiB file, send STALLED-KIB KiB of it
  (2 MiB: more than the receiver's 1 MiB chunk, so every buffer is in use) and go quiet. Prints the receiver's threads, current and peak RSS.
- silent: 256 connections (the receiver's cap), each from an address of its own, say HELLO and
  go quiet; a batch of 10 files of 1 MiB is then tried until it is let in. Prints how long the
  batch was held out, and when the silent sessions were closed, counted from their HELLO.
- names: one sender stores NAMES empty files whose names are NAME-KIB KiB long (each its own
  name, a whole frame nearly), then checks one of them in a SUMMARY. Prints the receiver's peak
  RSS beside what the names alone weigh.

--receiver runs another build of the receiver (for a before-and-after comparison). --record
appends the figures as one JSON object per case to FILE.
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import traceback
import hashlib
import shutil
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "integration"))

from load_peers import (  # noqa: E402
    ProcessWatch,
    check_received,
    closed_by_receiver,
    open_idle_connections,
    open_sessions,
    source_address,
    run_senders,
    send_batch_when_admitted,
)
from peer import Peer  # noqa: E402

from network_namespace import enter_network_namespace  # noqa: E402

READY_TIMEOUT_S = 10
MIB = 1 << 20
GIB = 1 << 30
BLOCK = 64 * MIB
RSS_TARGET_MIB = 64
LISTEN_PORT = 5960
IDEAL_PORT = 5961


class BenchError(Exception):
    pass


def parse_args():
    parser = argparse.ArgumentParser(description="kesto-receiver under load, on loopback.")
    parser.add_argument("--build-dir", type=Path, default=REPO / "build-ci")
    parser.add_argument("--receiver", type=Path, default=None, help="receiver program (default BUILD_DIR/kesto-receiver)")
    parser.add_argument("--cases", default="load,big,idle,stalled,silent,names",
                        help="any of load, big, big-ideal, idle, stalled, silent, names")
    parser.add_argument("--senders", type=int, default=200)
    parser.add_argument("--files", type=int, default=10)
    parser.add_argument("--file-mib", type=int, default=1)
    parser.add_argument("--big-gib", type=int, default=8)
    parser.add_argument("--reference-gib", type=int, default=1)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--stalled", type=int, default=250)
    parser.add_argument("--stalled-kib", type=int, default=2048, help="what each stalled sender sends first")
    parser.add_argument("--names", type=int, default=10_000)
    parser.add_argument("--name-kib", type=int, default=60)
    parser.add_argument("--work-dir", type=Path, default=None)
    parser.add_argument("--record", type=Path, default=None)
    return parser.parse_args()


class Receiver:
    """One receiver process, its output in a file."""

    def __init__(self, program: Path, dest: Path, log_path: Path, ideal_port: int | None = None):
        self.out_path = log_path
        if ideal_port is None:
            command = [str(program), "--headless", "--json", "--dest", str(dest)]
            ready = '"event":"Listening"'
        else:  # bench/ideal_receiver.cpp: socket -> SHA-256 -> file and nothing else
            dest.mkdir(parents=True, exist_ok=True)
            command = [str(program), str(ideal_port), str(dest)]
            ready = "listening on"
        with open(self.out_path, "wb") as out:
            self.process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + READY_TIMEOUT_S
        while ready not in self.text():
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise BenchError(f"the receiver did not start listening: {self.text()[-300:]}")
            time.sleep(0.01)
        self.watch = ProcessWatch(self.process.pid, interval=0.02).start()

    def text(self) -> str:
        return self.out_path.read_text("utf-8", "replace")

    def logs(self) -> list[str]:
        lines = []
        for line in self.text().splitlines():
            try:
                event = json.loads(line)
            except json.JSONDecodeError:
                continue
            if event.get("event") == "Log":
                lines.append(event["line"])
        return lines

    def status(self) -> dict:
        return self.watch.status()

    def stop(self):
        if hasattr(self, "watch"):
            self.watch.stop()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def kib(values: dict, key: str) -> float:
    return int(values[key][0]) / 1024 if key in values else float("nan")


def wait_until(predicate, timeout: float, interval: float = 0.05):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True


# How the session of an idle connection ends when a newer connection takes its place.
EVICTION_LINE = "Session error: closed to make room for a new connection"


def accepted_and_refused(receiver: Receiver) -> tuple[int, int]:
    logs = receiver.logs()
    refused = sum(" refused: " in line for line in logs if line.startswith("Connection from "))
    accepted = sum(line.startswith("Connection from ") for line in logs) - refused
    return accepted, refused


def case_load(args, program, work):
    dest = work / "dest-load"
    receiver = Receiver(program, dest, work / "load.out")
    try:
        report = run_senders(args.senders, args.files, args.file_mib * MIB)
        receiver.watch.stop()
        check_received(dest, report.expected)
    finally:
        receiver.stop()
    shutil.rmtree(dest, ignore_errors=True)
    figures = {
        "case": "load", "senders": args.senders, "files_per_sender": args.files, "file_mib": args.file_mib,
        "mb_per_s": round(report.megabytes_per_second, 1), "seconds": round(report.seconds, 2),
        "peak_rss_mib": round(receiver.watch.peak_rss_mib, 1), "peak_threads": receiver.watch.peak_threads,
        "files_verified": len(report.expected),
    }
    print(f"load: {args.senders} senders x {args.files} files x {args.file_mib} MiB, all {len(report.expected)} "
          f"verified on disk: {figures['mb_per_s']} MB/s ({figures['seconds']} s), receiver peak RSS "
          f"{figures['peak_rss_mib']} MiB, peak threads {figures['peak_threads']}", flush=True)
    return figures


def send_big(size: int, block: bytes, digest: str, port: int) -> float:
    """Sends one file of `size` bytes (the block repeated); returns the seconds it took from
    FILE to RESULT."""
    view = memoryview(block)
    with Peer(port=port) as peer:
        peer.sock.settimeout(600)
        peer.hello("big", 1, size)
        started = time.perf_counter()
        ready = peer.announce_file("big.bin", size)
        if ready != b'{"t":"READY"}':
            raise BenchError(f"expected READY, got {ready!r}")
        left = size
        while left > 0:
            part = view[: min(left, len(view))]
            peer.sock.sendall(part)
            left -= len(part)
        result = peer.verify(digest)
        seconds = time.perf_counter() - started
        if not result.startswith(b'{"ok":true'):
            raise BenchError(f"big file not stored: {result!r}")
        peer.bye()
    return seconds


def repeated_digest(block: bytes, size: int) -> str:
    hasher = hashlib.sha256()
    view = memoryview(block)
    left = size
    while left > 0:
        part = view[: min(left, len(view))]
        hasher.update(part)
        left -= len(part)
    return hasher.hexdigest()


def case_big(args, program, work, ideal=False):
    label = "big-ideal" if ideal else "big"
    block = os.urandom(BLOCK)
    sizes = {"big": args.big_gib * GIB, "reference": args.reference_gib * GIB}
    digests = {key: repeated_digest(block, size) for key, size in sizes.items()}
    rates = {key: [] for key in sizes}
    peaks = {key: [] for key in sizes}
    for run in range(args.runs):
        order = ["big", "reference"] if run % 2 == 0 else ["reference", "big"]
        for key in order:
            dest = work / f"dest-{key}"
            os.sync()
            if ideal:
                receiver = Receiver(program, dest, work / f"{key}.out", ideal_port=IDEAL_PORT)
            else:
                receiver = Receiver(program, dest, work / f"{key}.out")
            try:
                seconds = send_big(sizes[key], block, digests[key], IDEAL_PORT if ideal else LISTEN_PORT)
                receiver.watch.stop()
            finally:
                receiver.stop()
            stored = dest / "big.bin"
            if stored.stat().st_size != sizes[key]:
                raise BenchError(f"{key}: {stored.stat().st_size} bytes stored, {sizes[key]} sent")
            if run == 0:  # the disk check once per size: hashing 8 GiB again takes a while
                with open(stored, "rb") as content:
                    if hashlib.file_digest(content, "sha256").hexdigest() != digests[key]:
                        raise BenchError(f"{key}: the stored file differs from what was sent")
            shutil.rmtree(dest)
            rates[key].append(sizes[key] / 1e6 / seconds)
            peaks[key].append(receiver.watch.peak_rss_mib)
            print(f"{label}: run {run + 1} {sizes[key] >> 30} GiB: {rates[key][-1]:.0f} MB/s, "
                  f"receiver peak RSS {peaks[key][-1]:.1f} MiB", flush=True)
    median = {key: statistics.median(values) for key, values in rates.items()}
    figures = {
        "case": "big", "big_gib": args.big_gib, "reference_gib": args.reference_gib, "runs": args.runs,
        "big_mb_per_s": [round(r, 1) for r in rates["big"]],
        "reference_mb_per_s": [round(r, 1) for r in rates["reference"]],
        "ratio_big_to_reference": round(median["big"] / median["reference"], 2),
        "big_peak_rss_mib": round(max(peaks["big"]), 1), "reference_peak_rss_mib": round(max(peaks["reference"]), 1),
    }
    print(f"{label}: {args.big_gib} GiB median {median['big']:.0f} MB/s, {args.reference_gib} GiB median "
          f"{median['reference']:.0f} MB/s, ratio {figures['ratio_big_to_reference']}; peak RSS "
          f"{figures['big_peak_rss_mib']} MiB ({args.big_gib} GiB) and {figures['reference_peak_rss_mib']} MiB "
          f"({args.reference_gib} GiB); {'PASS' if figures['big_peak_rss_mib'] < RSS_TARGET_MIB else 'FAIL'} "
          f"peak RSS < {RSS_TARGET_MIB} MiB", flush=True)
    return figures


def closed_now(connection: socket.socket) -> bool:
    """Whether the receiver has already ended this connection."""
    timeout = connection.gettimeout()
    connection.settimeout(0)  # with a timeout, recv would first wait that long for data
    try:
        return connection.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:  # nothing to read yet: still open
        return False
    except ConnectionResetError:
        return True
    finally:
        connection.settimeout(timeout)


def case_idle(args, program, work):
    dest = work / "dest-idle"
    receiver = Receiver(program, dest, work / "idle.out")
    idle = []
    try:
        idle = open_idle_connections(args.idle)
        # Settled when the count of accepted connections has not grown for a second.
        last = -1
        while accepted_and_refused(receiver)[0] != last:
            last = accepted_and_refused(receiver)[0]
            time.sleep(1)
        status = receiver.status()
        accepted, refused_lines = accepted_and_refused(receiver)
        evicted = sum(line == EVICTION_LINE for line in receiver.logs())
        closed = sum(closed_now(connection) for connection in idle)
        held = len(os.listdir(f"/proc/{receiver.process.pid}/fd"))
        started = time.monotonic()
        expected = send_batch_when_admitted("batch", 10, MIB - 64)
        batch_seconds = time.monotonic() - started
        check_received(dest, expected)
    finally:
        for connection in idle:
            connection.close()
        receiver.stop()
    shutil.rmtree(dest, ignore_errors=True)
    figures = {
        "case": "idle", "connections": args.idle, "accepted": accepted, "closed_by_receiver": closed,
        "refusal_log_lines": refused_lines, "evicted": evicted,
        "threads": int(status["Threads"][0]), "rss_mib": round(kib(status, "VmRSS"), 1),
        "descriptors": held, "batch_seconds": round(batch_seconds, 2),
    }
    print(f"idle: {args.idle} idle connections: {accepted} accepted, {closed} closed at once by the receiver "
          f"({evicted} to make room for newer ones; {refused_lines} refusal log lines), "
          f"receiver {figures['threads']} threads, {figures['rss_mib']} MiB RSS, {held} descriptors; "
          f"a batch of 10 x 1 MiB then stored in {figures['batch_seconds']} s", flush=True)
    return figures


def case_stalled(args, program, work):
    dest = work / "dest-stalled"
    receiver = Receiver(program, dest, work / "stalled.out")
    peers = []
    try:
        piece = os.urandom(args.stalled_kib * 1024)
        for number in range(args.stalled):
            peer = Peer(source=source_address(number))
            peer.hello(f"stalled {number}", 1, 100 * MIB)
            if peer.announce_file(f"stalled-{number}.bin", 100 * MIB) != b'{"t":"READY"}':
                raise BenchError(f"stalled sender {number} was not made ready")
            peer.send_raw(piece)
            peers.append(peer)
        # Settled when every session has written what it was sent: the .part files hold it all.
        def written():
            return sum(p.stat().st_size for p in dest.glob("*.part")) >= args.stalled * len(piece)
        if not wait_until(written, 60):
            raise BenchError("the stalled senders' bytes never all reached the disk")
        time.sleep(0.5)
        status = receiver.status()
    finally:
        for peer in peers:
            peer.close()
        receiver.stop()
    shutil.rmtree(dest, ignore_errors=True)
    figures = {
        "case": "stalled", "connections": args.stalled, "threads": int(status["Threads"][0]),
        "rss_mib": round(kib(status, "VmRSS"), 1), "peak_rss_mib": round(kib(status, "VmHWM"), 1),
    }
    print(f"stalled: {args.stalled} connections stalled inside a file: receiver {figures['threads']} threads, "
          f"{figures['rss_mib']} MiB RSS (peak {figures['peak_rss_mib']} MiB)", flush=True)
    return figures


# The receiver's cap of connections open at once.
CONNECTION_CAP = 256


def case_silent(args, program, work):
    dest = work / "dest-silent"
    receiver = Receiver(program, dest, work / "silent.out")
    silent = []
    try:
        silent = open_sessions(CONNECTION_CAP)
        greeted = time.monotonic()
        expected = send_batch_when_admitted("batch", 10, MIB - 64)
        held_out = time.monotonic() - greeted
        check_received(dest, expected)
        closed_after = []
        for session in silent:
            if closed_by_receiver(session.sock, 120):
                closed_after.append(time.monotonic() - greeted)
        evicted = sum(line == EVICTION_LINE for line in receiver.logs())
    finally:
        for session in silent:
            session.close()
        receiver.stop()
    shutil.rmtree(dest, ignore_errors=True)
    figures = {
        "case": "silent", "connections": CONNECTION_CAP, "batch_held_out_seconds": round(held_out, 1),
        "evicted": evicted, "closed": len(closed_after),
        "last_closed_seconds": round(max(closed_after, default=float("nan")), 1),
    }
    print(f"silent: {CONNECTION_CAP} sessions silent after HELLO: a batch of 10 x 1 MiB held out "
          f"{figures['batch_held_out_seconds']} s ({evicted} evicted to make room); {len(closed_after)} closed by "
          f"the receiver, the last {figures['last_closed_seconds']} s after their HELLO", flush=True)
    return figures


def case_names(args, program, work):
    dest = work / "dest-names"
    receiver = Receiver(program, dest, work / "names.out")
    name_bytes = args.name_kib * 1024
    try:
        started = time.monotonic()
        with Peer() as peer:
            peer.hello("long names", args.names)
            names = [f"{i:06d}-" + "n" * (name_bytes - 7) for i in range(args.names)]
            for name in names:
                if not peer.send_file(name, b"").startswith(b'{"ok":true'):
                    raise BenchError(f"a file with a {name_bytes}-byte name was not stored")
            ack = peer.summary([(names[-1], hashlib.sha256(b"").hexdigest())])
            if not ack.endswith(b'"verified":1}'):
                raise BenchError(f"the summary of the last name failed: {ack!r}")
            peer.bye()
        seconds = time.monotonic() - started
        time.sleep(0.5)
        status = receiver.status()
    finally:
        receiver.stop()
    shutil.rmtree(dest, ignore_errors=True)
    figures = {
        "case": "names", "files": args.names, "name_kib": args.name_kib,
        "names_mib": round(args.names * name_bytes / MIB, 1), "files_per_s": round(args.names / seconds),
        "peak_rss_mib": round(kib(status, "VmHWM"), 1), "rss_mib": round(kib(status, "VmRSS"), 1),
    }
    print(f"names: {args.names} files with {args.name_kib} KiB names ({figures['names_mib']} MiB of names): "
          f"{figures['files_per_s']} files/s, receiver peak RSS {figures['peak_rss_mib']} MiB "
          f"({figures['rss_mib']} MiB at the end)", flush=True)
    return figures


def case_big_ideal(args, program, work):
    """The big case against bench/ideal_receiver: what the disk and page cache allow."""
    figures = case_big(args, args.build_dir / "ideal_receiver", work, ideal=True)
    figures["case"] = "big-ideal"
    return figures


CASES = {"load": case_load, "big": case_big, "big-ideal": case_big_ideal, "idle": case_idle, "stalled": case_stalled,
         "silent": case_silent, "names": case_names}


def main():
    args = parse_args()
    cases = [name.strip() for name in args.cases.split(",") if name.strip()]
    unknown = [name for name in cases if name not in CASES]
    if unknown:
        print(f"Error: unknown cases {unknown}; known: {', '.join(CASES)}", file=sys.stderr)
        return 2
    program = args.receiver or args.build_dir / "kesto-receiver"
    if not os.access(program, os.X_OK):
        print(f"Error: {program} is missing: build first (cmake --preset ci && cmake --build --preset ci)",
              file=sys.stderr)
        return 2
    enter_network_namespace(__file__)
    work = Path(tempfile.mkdtemp(prefix="kesto-load-", dir=args.work_dir))
    print(f"receiver {program}, work folder {work}", flush=True)
    results = []
    try:
        for name in cases:
            figures = CASES[name](args, program, work)
            figures["receiver"] = str(program)
            results.append(figures)
    except (BenchError, AssertionError, OSError) as error:
        traceback.print_exc()
        print(f"Error: {error}", file=sys.stderr)
        return 2
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.record:
        with open(args.record, "a") as record:
            for figures in results:
                record.write(json.dumps(figures) + "\n")
    big = [f for f in results if f["case"] == "big"]
    return 1 if big and big[0]["big_peak_rss_mib"] >= RSS_TARGET_MIB else 0


if __name__ == "__main__":
    sys.exit(main())
