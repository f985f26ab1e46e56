#!/usr/bin/python3
"""Tunnel transfer benchmark: one big file through the whole internet-mode path on loopback,
beside the same file over the LAN to the same receiver.

Run after a build that has kesto-receiver (build/ by default):

    bench/tunnel_transfer_bench.py [--build-dir build] [--mib 256] [--runs 3] [--work-dir /tmp]

Needs root: it re-executes itself under `unshare --net` and brings up lo, so the receiver's
port, its multicast and the test service stay inside the namespace. Not part of CI.

Each run starts a fresh `kesto-receiver --headless --json --tolvar` (a copy of the program in
the work folder, since --server and --email are saved beside it) against the test Tolvar service
of tests/integration (its own process), then:

  (a) tunnel: the simulated phone of tests/integration joins with the printed code, agrees the
      key, says HELLO and FILE, and sends the file as sealed 1 MiB records through the relay,
      then VERIFY; the time runs from the phone's first content record to the receiver's
      FileFinished event (ok, with the file's SHA-256);
  (b) LAN: the same file from the LAN sender of tests/integration (peer.py) over raw TCP to the
      same receiver, timed the same way (first content byte to FileFinished).

The received file is deleted after each transfer. For (a) the CPU time (user + system, all
threads) of the receiver, of the relay's process and of the phone's process during the transfer
shows where the time goes; the phone's sealing speed alone is measured once before the runs.
The relay (aiohttp) and the phone (Python's cryptography) are Python and share the machine's
cores with the receiver: the tunnel figure is a ceiling of this set-up, not of the receiver.
1 MB = 1,000,000 bytes.

Exit status: 0 when every transfer was verified, 2 when the benchmark could not run.
"""

import argparse
import hashlib
import json
import multiprocessing
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "integration"))

from harness import Receiver  # noqa: E402
from peer import Peer  # noqa: E402
from tolvar_phone import MAX_RECORD_PLAINTEXT, Phone, seal  # noqa: E402
from tolvar_service import TEST_APP_KEY  # noqa: E402

NAMESPACE_MARK = "KESTO_BENCH_IN_NETNS"
EMAIL = "bench@example.org"
PASSWORD = "bench password"
WAIT_SECONDS = 60
TRANSFER_SECONDS = 900
MIB = 1 << 20


class BenchError(Exception):
    pass


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build", type=Path)
    parser.add_argument("--mib", type=int, default=256, help="size of the file in MiB")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work-dir", default="/tmp", type=Path)
    return parser.parse_args()


def enter_network_namespace():
    """Re-executes the script in a network namespace of its own, once."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    # The system bus is a file, reachable from any namespace: the receiver must not advertise
    # itself through this machine's avahi-daemon.
    env = dict(os.environ, **{NAMESPACE_MARK: "1", "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/kesto-bench"})
    argv = ["unshare", "--net", "--", sys.executable, str(Path(__file__).resolve()), *sys.argv[1:]]
    os.execvpe("unshare", argv, env)


def cpu_seconds(pid: int) -> float:
    """User and system time of all the process's threads so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def chunks(path: Path):
    with open(path, "rb") as source:
        while chunk := source.read(MAX_RECORD_PLAINTEXT):
            yield chunk


def make_file(path: Path, size: int) -> str:
    digest = hashlib.sha256()
    with open(path, "wb") as out:
        for offset in range(0, size, MIB):
            chunk = os.urandom(min(MIB, size - offset))
            digest.update(chunk)
            out.write(chunk)
    return digest.hexdigest()


def sealing_mbps(path: Path, size: int) -> float:
    """The phone's sealing alone: 1 MiB records, as it sends them."""
    key = os.urandom(32)
    spent = 0.0
    for counter, chunk in enumerate(chunks(path)):
        start = time.perf_counter()
        seal(key, 0x02, counter, chunk)
        spent += time.perf_counter() - start
    return size / spent / 1e6


def serve(connection):
    """The test service in a process of its own, so that the relay and the phone do not share
    one interpreter lock."""
    import logging

    from tolvar_service import TolvarService

    # A side that has left by the time the relay tells it its peer left makes aiohttp log a
    # traceback; the transfer is over by then.
    logging.getLogger("aiohttp.server").setLevel(logging.CRITICAL)
    service = TolvarService().start()
    service.add_account(EMAIL, PASSWORD)
    connection.send(service.url)
    connection.recv()  # the word to stop
    service.stop()


def finished(name: str, sha256: str):
    def matches(event):
        if event["event"] != "FileFinished" or event["name"] != name:
            return False
        if not (event["ok"] and event["sha256"] == sha256):
            raise BenchError(f"the receiver did not verify the file: {event}")
        return True

    return matches


def is_status(text: str):
    return lambda event: event == {"event": "Status", "text": text}


def check_and_delete(dest: Path, name: str, size: int):
    stored = dest / name
    if not stored.is_file() or stored.stat().st_size != size:
        raise BenchError(f"{stored} missing or of the wrong size")
    stored.unlink()


def tunnel_transfer(
    receiver: Receiver, url: str, path: Path, size: int, sha256: str, relay_pid: int, presealed: bool
) -> dict:
    code = receiver.wait_for_event(lambda e: e["event"] == "PairingCode", WAIT_SECONDS)["code"]
    receiver.wait_for_event(is_status("Waiting for the iPhone to enter the code\u2026"), WAIT_SECONDS)
    with Phone(url, code, TEST_APP_KEY) as phone:
        phone.join()
        phone.handshake()
        receiver.wait_for_event(is_status("Encrypted tunnel established."), WAIT_SECONDS)
        if json.loads(phone.peer.hello("iPhone", 1, size))["t"] != "WELCOME":
            raise BenchError("no WELCOME through the tunnel")
        if phone.peer.announce_file(path.name, size, "video") != b'{"t":"READY"}':
            raise BenchError("no READY through the tunnel")
        # Sealed before the clock starts, the records leave as fast as the relay takes them.
        records = [phone.tunnel.seal_next(chunk) for chunk in chunks(path)] if presealed else None
        pids = {"receiver": receiver.process.pid, "relay": relay_pid, "phone": os.getpid()}
        cpu_before = {role: cpu_seconds(pid) for role, pid in pids.items()}
        start = time.monotonic()
        if presealed:
            for record in records:
                phone.socket.send_binary(record)
            records.clear()
        else:
            for chunk in chunks(path):
                phone.tunnel.send_record(chunk)
        result = json.loads(phone.peer.verify(sha256))
        receiver.wait_for_event(finished(path.name, sha256), TRANSFER_SECONDS)
        seconds = time.monotonic() - start
        cpu = {role: cpu_seconds(pid) - cpu_before[role] for role, pid in pids.items()}
        if not result["ok"]:
            raise BenchError(f"RESULT through the tunnel: {result}")
        phone.peer.bye()
        receiver.wait_for_event(is_status("Session finished."), WAIT_SECONDS)
    check_and_delete(receiver.dest, path.name, size)
    return {"mbps": size / seconds / 1e6, "seconds": seconds, "cpu": cpu}


def lan_transfer(receiver: Receiver, path: Path, size: int, sha256: str) -> dict:
    with Peer() as peer:
        peer.hello("iPhone", 1, size)
        if peer.announce_file(path.name, size, "video") != b'{"t":"READY"}':
            raise BenchError("no READY over the LAN")
        cpu_before = cpu_seconds(receiver.process.pid)
        start = time.monotonic()
        for chunk in chunks(path):
            peer.send_raw(chunk)
        result = json.loads(peer.verify(sha256))
        receiver.wait_for_event(finished(path.name, sha256), TRANSFER_SECONDS)
        seconds = time.monotonic() - start
        cpu = cpu_seconds(receiver.process.pid) - cpu_before
        if not result["ok"]:
            raise BenchError(f"RESULT over the LAN: {result}")
        peer.bye()
    receiver.wait_for_session_end(WAIT_SECONDS)
    check_and_delete(receiver.dest, path.name, size)
    return {"mbps": size / seconds / 1e6, "seconds": seconds, "cpu": {"receiver": cpu}}


def one_run(program: Path, dest: Path, path: Path, size: int, sha256: str, presealed: bool):
    """One receiver: a tunnel transfer, then (unless presealed) the LAN transfer."""
    parent_end, child_end = multiprocessing.Pipe()
    relay = multiprocessing.get_context("fork").Process(target=serve, args=(child_end,), daemon=True)
    relay.start()
    receiver = None
    try:
        if not parent_end.poll(WAIT_SECONDS):
            raise BenchError("the test service did not start")
        url = parent_end.recv()
        env = {**os.environ, "KESTO_APP_KEY": TEST_APP_KEY, "KESTO_TOLVAR_PASSWORD": PASSWORD}
        env.pop("KESTO_CA_FILE", None)
        args = ["--tolvar", "--server", url, "--email", EMAIL]
        receiver = Receiver(program, dest, "Bench Desk", extra_args=args, env=env).start()
        tunnel = tunnel_transfer(receiver, url, path, size, sha256, relay.pid, presealed)
        lan = None if presealed else lan_transfer(receiver, path, size, sha256)
        return tunnel, lan
    finally:
        if receiver is not None and receiver.process is not None:
            receiver.stop()
        parent_end.send("stop")
        relay.join(WAIT_SECONDS)


def cpu_text(transfer: dict) -> str:
    cpu = transfer["cpu"]
    return f"{cpu['receiver']:.1f} / {cpu['relay']:.1f} / {cpu['phone']:.1f} ({transfer['seconds']:.1f})"


def run(args) -> int:
    binary = args.build_dir.resolve() / "kesto-receiver"
    if not binary.is_file():
        print(f"{binary} not found; build kesto-receiver first", file=sys.stderr)
        return 2
    work = Path(tempfile.mkdtemp(prefix="kesto-tunnel-bench-", dir=args.work_dir))
    try:
        program = work / "program" / "kesto-receiver"
        program.parent.mkdir()
        shutil.copy2(binary, program)  # its settings file lands beside it, not in the build folder
        size = args.mib * MIB
        path = work / "big.bin"
        sha256 = make_file(path, size)
        seal_rate = sealing_mbps(path, size)
        print(f"file: {args.mib} MiB; the phone's sealing alone (Python cryptography, 1 MiB records): "
              f"{seal_rate:.0f} MB/s")  # fmt: skip
        print()
        print("tunnel: sealed by the phone on the way; presealed: sealed before the clock starts")
        print("CPU s during the transfer: the receiver's (wall s) for the LAN; receiver / relay / phone (wall s)")
        print(f"{'run':>3}  {'LAN MB/s':>8}  {'CPU s':>13}  {'tunnel MB/s':>11}  {'CPU s':>22}  "
              f"{'presealed MB/s':>14}  {'CPU s':>22}")  # fmt: skip
        rows = []
        for number in range(1, args.runs + 1):
            tunnel, lan = one_run(program, work / "received", path, size, sha256, presealed=False)
            presealed, _ = one_run(program, work / "received", path, size, sha256, presealed=True)
            rows.append({"lan": lan, "tunnel": tunnel, "presealed": presealed})
            lan_cpu = f"{lan['cpu']['receiver']:.1f} ({lan['seconds']:.1f})"
            print(f"{number:>3}  {lan['mbps']:>8.1f}  {lan_cpu:>13}  {tunnel['mbps']:>11.1f}  {cpu_text(tunnel):>22}  "
                  f"{presealed['mbps']:>14.1f}  {cpu_text(presealed):>22}", flush=True)  # fmt: skip
        print()
        for kind in ("lan", "tunnel", "presealed"):
            rates = [row[kind]["mbps"] for row in rows]
            print(f"median {kind:9} {statistics.median(rates):7.1f} MB/s ({min(rates):.1f}-{max(rates):.1f})")
        print("The relay (aiohttp) and the phone (Python's cryptography) are Python test programs sharing "
              "the cores with the receiver:")
        print("the tunnel figures are ceilings of this set-up, not of the receiver; its own CPU time per "
              "transfer says more.")  # fmt: skip
        return 0
    except (BenchError, AssertionError, OSError) as error:
        print(f"benchmark failed: {error}", file=sys.stderr)
        return 2
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main() -> int:
    args = parse_args()
    enter_network_namespace()
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
