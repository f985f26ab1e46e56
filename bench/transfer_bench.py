#!/usr/bin/python3
"""Transfer benchmark: kesto-receiver against an ideal pipeline on loopback.

Run after a normal build (kesto-receiver, kesto-send and ideal_receiver in build/):

    bench/transfer_bench.py [--runs 5] [--build-dir build] [--big-mib 1024]
                            [--small-count 2000] [--small-kib 4] [--work-dir /tmp]
                            [--sender "CMD ..."] [--alternate] [--ideal-vs-ideal]

Needs root: it re-executes itself under `unshare --net` and brings up lo, so the
receiver's port and its multicast never leave the namespace. A pair of each case
takes 15 to 30 seconds; keep it out of CI.

Two cases are sent by kesto-send to 127.0.0.1: (a) one big file (1 GiB) and
(b) many small files (2,000 of 4 KiB). Each run of `kesto-receiver --headless
--json` is paired with a run of ideal_receiver (socket -> SHA-256 -> final file,
nothing else) just before it, because the page cache makes single runs vary by
a factor of three; the pairs are compared as ratios ours/ideal. Inputs are made
once per invocation in a temporary folder; received files are deleted after
every run. Before each run the page cache is synced and a scratch file as big
as the case is written and deleted, so that both runs of a pair get the same
freshly freed pages (see recycle_page_cache). The timed span is the sender's
whole run, from start to exit.

Prints one table per case, with each pair's figures (MB/s for (a), files/s for
(b); 1 MB = 1,000,000 bytes), the ratio ours/ideal, each receiver's CPU time
(user + system, all threads) and for (a) each receiver's peak RSS (VmHWM just
before it is stopped); under each table the median ratio with its minimum and
maximum, and the median ratio of CPU times. Ends with one verdict line per
target: (a) median ratio >= 0.90, (a) peak RSS < 64 MiB, (b) median ratio >= 0.50.

Other work on the machine moves single ratios by +-30%: when a verdict is
close, run more pairs, and run once with --ideal-vs-ideal (ideal_receiver in
both places) to see how far the ratios spread when nothing differs. With the
ideal run always first, what remains of the page-cache effect still favours
or hurts one position; --alternate puts ours first in every second pair so
that it cancels out. The CPU times are steadier than the rates.

Exit status: 0 when every target is met, 1 when one is missed, 2 when the
benchmark could not run (missing binaries, a failed or unverified transfer).
"""

import argparse
import os
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from network_namespace import enter_network_namespace

REPO = Path(__file__).resolve().parent.parent
RECEIVER_PORT = 5960
IDEAL_PORT = 5961
READY_TIMEOUT_S = 10
TRANSFER_TIMEOUT_S = 600
MIB = 1 << 20
RECYCLE_MARGIN = 64 * MIB

RATIO_TARGET_BIG = 0.90
RSS_TARGET_MIB = 64
RATIO_TARGET_SMALL = 0.50


class BenchError(Exception):
    pass


@dataclass
class Case:
    key: str
    title: str
    unit: str
    files: list
    total_bytes: int

    def rate(self, seconds):
        if self.unit == "MB/s":
            return self.total_bytes / 1e6 / seconds
        return len(self.files) / seconds


@dataclass
class Measurement:
    rate: float
    peak_rss_mib: float
    cpu_seconds: float


def parse_args():
    parser = argparse.ArgumentParser(description="kesto-receiver against an ideal pipeline, on loopback.")
    parser.add_argument("--runs", type=int, default=5, help="pairs per case (default 5)")
    parser.add_argument("--build-dir", type=Path, default=REPO / "build", help="where the binaries are")
    parser.add_argument("--big-mib", type=int, default=1024, help="size of the big file (default 1024)")
    parser.add_argument("--small-count", type=int, default=2000, help="number of small files (default 2000)")
    parser.add_argument("--small-kib", type=int, default=4, help="size of each small file in KiB (default 4)")
    parser.add_argument("--work-dir", type=Path, default=None, help="parent of the temporary folder")
    parser.add_argument("--sender", default=None, help="sender command instead of BUILD_DIR/kesto-send")
    parser.add_argument("--alternate", action="store_true",
                        help="run ours first in every second pair, which cancels out what the position costs")
    parser.add_argument("--ideal-vs-ideal", action="store_true",
                        help="ideal_receiver in place of kesto-receiver too: shows the machine's noise")
    return parser.parse_args()


def write_random_file(path, size):
    with open(path, "wb") as out:
        remaining = size
        while remaining > 0:
            chunk = min(remaining, MIB)
            out.write(os.urandom(chunk))
            remaining -= chunk


def make_inputs(folder, args):
    big_dir = folder / "big"
    small_dir = folder / "small"
    big_dir.mkdir()
    small_dir.mkdir()
    big = big_dir / "big.bin"
    write_random_file(big, args.big_mib * MIB)
    small = []
    for i in range(args.small_count):
        path = small_dir / f"small-{i:05d}.bin"
        path.write_bytes(os.urandom(args.small_kib * 1024))
        small.append(path)
    return [
        Case("a", f"(a) one file of {args.big_mib} MiB", "MB/s", [big], big.stat().st_size),
        Case("b", f"(b) {args.small_count} files of {args.small_kib} KiB", "files/s", small,
             args.small_count * args.small_kib * 1024),
    ]


class Receiver:
    """One receiver process. Its output goes to files, not pipes: reading a
    pipe line by line here would take CPU from the receiver on a small
    machine, and a full pipe would stall it."""

    def __init__(self, command, ready_marker, log_path):
        self.out_path = log_path.with_suffix(".out")
        self.err_path = log_path
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + READY_TIMEOUT_S
        while ready_marker not in self.out_path.read_text("utf-8", "replace"):
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise BenchError(f"{command[0]} did not start listening: {self.last_words()}")
            time.sleep(0.01)

    def lines(self):
        return self.out_path.read_text("utf-8", "replace").splitlines()

    def peak_rss_mib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        raise BenchError("no VmHWM in /proc status")

    def cpu_seconds(self):
        """User and system time of all the receiver's threads so far: less
        disturbed by other load on the machine than the wall-clock rate."""
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def last_words(self):
        """The last lines the receiver printed, on either stream, for error messages."""
        errors = self.err_path.read_text("utf-8", "replace").splitlines()
        return [line.strip() for line in self.lines()[-3:]] + errors[-3:]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def start_ours(build_dir, dest, log_path):
    command = [str(build_dir / "kesto-receiver"), "--headless", "--json", "--dest", str(dest)]
    return Receiver(command, '"event":"Listening"', log_path)


def start_ideal(build_dir, dest, log_path, port=IDEAL_PORT):
    return Receiver([str(build_dir / "ideal_receiver"), str(port), str(dest)], "listening on", log_path)


def check_received(dest, case, receiver_name):
    names = sorted(p.name for p in dest.iterdir())
    expected = sorted(p.name for p in case.files)
    if names != expected:
        extra = sorted(set(names) - set(expected))[:3]
        missing = sorted(set(expected) - set(names))[:3]
        raise BenchError(f"{receiver_name} {case.key}: folder differs (extra {extra}, missing {missing})")
    total = sum((dest / name).stat().st_size for name in names)
    if total != case.total_bytes:
        raise BenchError(f"{receiver_name} {case.key}: {total} bytes received, {case.total_bytes} sent")


def recycle_page_cache(work, size):
    """Writes and deletes `size` bytes so that the next run's page cache comes
    from pages freed a moment ago. On these virtual machines a page that has
    lain free for a few seconds goes back to the host, and taking it again is
    ten times slower than reusing a freshly freed one; without this the second
    run of a pair would always win."""
    scratch = work / "recycle.bin"
    zeros = bytes(MIB)
    with open(scratch, "wb") as out:
        for _ in range(0, size, MIB):
            out.write(zeros)
    scratch.unlink()


def run_once(kind, case, args, sender, work):
    dest = work / f"dest-{kind}"
    dest.mkdir()
    log_path = work / f"{kind}-{case.key}.log"
    os.sync()  # leave no dirty pages from the previous run to be written back during this one
    recycle_page_cache(work, case.total_bytes + RECYCLE_MARGIN)
    if kind == "ours":
        if args.ideal_vs_ideal:
            receiver = start_ideal(args.build_dir, dest, log_path, RECEIVER_PORT)
        else:
            receiver = start_ours(args.build_dir, dest, log_path)
        target = "127.0.0.1"
    else:
        receiver = start_ideal(args.build_dir, dest, log_path)
        target = f"127.0.0.1:{IDEAL_PORT}"
    try:
        command = [*sender, target, *map(str, case.files)]
        started = time.perf_counter()
        sent = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=TRANSFER_TIMEOUT_S)
        seconds = time.perf_counter() - started
        peak = receiver.peak_rss_mib()
        cpu = receiver.cpu_seconds()
    finally:
        receiver.stop()
    if sent.returncode != 0:
        said = sent.stderr.decode("utf-8", "replace").strip().splitlines()[-1:]
        raise BenchError(f"sender to {kind} failed in {case.key} (exit {sent.returncode}): {said}; "
                         f"receiver's last lines: {receiver.last_words()}")
    check_received(dest, case, kind)
    if kind == "ours" and not args.ideal_vs_ideal:
        finished = sum('"event":"FileFinished"' in line and '"ok":true' in line for line in receiver.lines())
        if finished != len(case.files):
            raise BenchError(f"ours {case.key}: {finished} FileFinished ok events, {len(case.files)} files")
    shutil.rmtree(dest)
    return Measurement(case.rate(seconds), peak, cpu)


def print_case(case, pairs):
    with_rss = case.key == "a"
    print()
    print(f"{case.title}: {case.unit}")
    header = f"{'pair':>4} {'ideal':>10} {'ours':>10} {'ratio':>6} {'CPU s ideal':>12} {'CPU s ours':>11}"
    if with_rss:
        header += f" {'RSS ideal':>10} {'RSS ours':>9}"
    print(header)
    for number, (ideal, ours) in enumerate(pairs, 1):
        row = f"{number:>4} {ideal.rate:>10.1f} {ours.rate:>10.1f} {ours.rate / ideal.rate:>6.2f}"
        row += f" {ideal.cpu_seconds:>12.2f} {ours.cpu_seconds:>11.2f}"
        if with_rss:
            row += f" {ideal.peak_rss_mib:>8.1f}Mi {ours.peak_rss_mib:>7.1f}Mi"
        print(row)
    ratios = [ours.rate / ideal.rate for ideal, ours in pairs]
    cpu = statistics.median(ours.cpu_seconds / max(ideal.cpu_seconds, 0.01) for ideal, ours in pairs)
    print(f"median ratio {statistics.median(ratios):.2f} (min {min(ratios):.2f}, max {max(ratios):.2f}); "
          f"receiver CPU time ours/ideal: median {cpu:.2f}")
    return ratios


def verdict(passed, text):
    print(f"{'PASS' if passed else 'FAIL'} {text}")
    return passed


def run(args):
    sender = shlex.split(args.sender) if args.sender else [str(args.build_dir / "kesto-send")]
    binaries = [args.build_dir / "kesto-receiver", args.build_dir / "ideal_receiver"]
    if not args.sender:
        binaries.append(Path(sender[0]))
    for binary in binaries:
        if not os.access(binary, os.X_OK):
            raise BenchError(f"{binary} is missing: build first "
                             "(cmake --preset default && cmake --build --preset default)")

    work = Path(tempfile.mkdtemp(prefix="kesto-bench-", dir=args.work_dir))
    try:
        inputs = work / "inputs"
        inputs.mkdir()
        print(f"making inputs in {work} ...", flush=True)
        cases = make_inputs(inputs, args)
        results = {case.key: [] for case in cases}
        for number in range(1, args.runs + 1):
            ours_first = args.alternate and number % 2 == 0
            for case in cases:
                if ours_first:
                    ours = run_once("ours", case, args, sender, work)
                    ideal = run_once("ideal", case, args, sender, work)
                else:
                    ideal = run_once("ideal", case, args, sender, work)
                    ours = run_once("ours", case, args, sender, work)
                results[case.key].append((ideal, ours))
                print(f"pair {number} {case.key}: ideal {ideal.rate:.1f}, ours {ours.rate:.1f} {case.unit}",
                      flush=True)

        order = "the ideal run first in odd pairs, ours first in even ones" if args.alternate else \
            "the ideal run first in each pair"
        print(f"\nTransfer benchmark: {args.runs} pairs per case, {order}")
        if args.ideal_vs_ideal:
            print("CALIBRATION: 'ours' is ideal_receiver too; the ratios spread only by the machine's noise")
        ratios = {case.key: print_case(case, results[case.key]) for case in cases}
        peak = max(ours.peak_rss_mib for _, ours in results["a"])
        big = statistics.median(ratios["a"])
        small = statistics.median(ratios["b"])
        print()
        passed = [
            verdict(big >= RATIO_TARGET_BIG,
                    f"(a) MB/s ratio ours/ideal: median {big:.2f}, target >= {RATIO_TARGET_BIG:.2f}"),
            verdict(peak < RSS_TARGET_MIB,
                    f"(a) receiver peak RSS: {peak:.1f} MiB, target < {RSS_TARGET_MIB} MiB"),
            verdict(small >= RATIO_TARGET_SMALL,
                    f"(b) files/s ratio ours/ideal: median {small:.2f}, target >= {RATIO_TARGET_SMALL:.2f}"),
        ]
        return 0 if all(passed) else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    args = parse_args()
    if args.runs < 1:
        print("Error: --runs must be at least 1", file=sys.stderr)
        return 2
    enter_network_namespace(__file__)
    try:
        return run(args)
    except (BenchError, subprocess.TimeoutExpired, OSError) as error:
        print(f"Error: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
