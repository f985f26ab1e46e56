"""The receiver under load: many senders at once, connections that never say HELLO, a
process out of descriptors. Figures (rate, peak memory, peak threads) are printed; the
benchmark (bench/load_bench.py) runs the bigger cases and records them."""

import os
import socket
import subprocess
import threading
import time

import pytest

from harness import WINDOWS, Receiver, not_on_windows, program_command, program_path
from load_peers import (
    ProcessWatch,
    check_received,
    closed_by_receiver,
    open_idle_connections,
    open_sessions,
    run_senders,
    send_batch,
    send_batch_when_admitted,
    still_open,
)
from peer import Peer, result_ok, sha256_hex

# The listener's defaults: connections open at once, and how often a line that repeats with
# every accept may reach the log.
CONNECTION_CAP = 256
REPEATED_LINE_SECONDS = 10
# A session whose peer sends nothing for this long is closed; at the cap, one whose peer has
# sent nothing for the shorter time gives its place to a newcomer.
IDLE_SECONDS = 60
EVICTABLE_WAIT_SECONDS = 10
# What a loaded machine (sanitizers, Wine) may add to a deadline.
MARGIN_SECONDS = 20

CI_SENDERS = 50
FILES_PER_SENDER = 10
FILE_BYTES = 1 << 20


EVICTION = "Session error: closed to make room for a new connection"
IDLE_CLOSURE = f"Session error: the sender sent nothing for {IDLE_SECONDS} s"


def is_refusal(line: str) -> bool:
    return line.startswith("Connection from ") and line.endswith(f" refused: {CONNECTION_CAP} connections already open")


def stored_event(name: str):
    return lambda event: event["event"] == "FileFinished" and event["name"] == name and event["ok"]


def refresh(sessions):
    """A message each session answers, so that none has waited long for its peer: at the cap,
    only a session silent for a while gives its place away."""
    for session in sessions:
        assert session.summary([]) == b'{"failed":0,"mismatch":[],"ok":true,"t":"SUMMARY_ACK","verified":0}'


def connection_lines(receiver) -> int:
    return sum(line.startswith("Connection from ") and " refused: " not in line for line in receiver.logs())


def test_many_senders_at_once_each_file_arrives_whole_under_its_own_name(receiver, dest, sanitized_build):
    watch = ProcessWatch(receiver.process.pid).start()
    try:
        report = run_senders(CI_SENDERS, FILES_PER_SENDER, FILE_BYTES)
    finally:
        watch.stop()
    receiver.wait_until(
        lambda events: sum(e["event"] == "SessionEnded" for e in events) >= CI_SENDERS, timeout=60
    )
    check_received(dest, report.expected)
    assert report.results_ok == CI_SENDERS * FILES_PER_SENDER
    assert [e for e in receiver.events if e["event"] == "Log" and e["line"].startswith("Session error")] == []
    print(
        f"\n{CI_SENDERS} senders x {FILES_PER_SENDER} files x {FILE_BYTES >> 20} MiB: "
        f"{report.megabytes_per_second:.0f} MB/s; receiver peak RSS {watch.describe_rss(sanitized_build)}, "
        f"peak threads {watch.peak_threads}"
    )
    if not WINDOWS:
        # One thread per connection and nothing more: the senders never needed more threads than
        # there were senders beside the receiver's own.
        assert watch.peak_threads <= watch.first_threads + CI_SENDERS


def evictions(receiver) -> int:
    return sum(line == EVICTION for line in receiver.logs())


def idle_closures(receiver) -> int:
    return sum(line == IDLE_CLOSURE for line in receiver.logs())


def test_idle_connections_at_the_cap_give_way_to_newcomers_oldest_first(receiver, dest):
    watch = ProcessWatch(receiver.process.pid).start()
    idle = open_idle_connections(CONNECTION_CAP)
    extra: list[socket.socket] = []
    try:
        receiver.wait_until(lambda _: connection_lines(receiver) >= CONNECTION_CAP, timeout=30)
        # A sender is served on its first try, while every idle connection but the oldest is
        # still open: nobody waited for their HELLO timeout.
        expected = send_batch("first", 2, 4096)
        check_received(dest, expected)
        assert closed_by_receiver(idle[0])
        assert [still_open(connection) for connection in idle[1:]] == [True] * (CONNECTION_CAP - 1)
        receiver.wait_until(lambda _: evictions(receiver) >= 1, timeout=30)

        # Further idle newcomers take the places of the next oldest, one each; the first of them
        # may instead have the place the sender gave back, if its thread was done by then.
        extra = open_idle_connections(20, first=CONNECTION_CAP)
        for number, connection in enumerate(idle[1:20]):
            assert closed_by_receiver(connection), f"idle connection {number + 1} was left open"
        # Every newcomer admitted (each is logged after its admission, which is where the eviction
        # it makes happens): no connection closes from here on.
        receiver.wait_until(lambda _: connection_lines(receiver) >= CONNECTION_CAP + 1 + len(extra), timeout=30)
        assert all(still_open(connection) for connection in idle[21:] + extra)
        expected_evictions = 20 if still_open(idle[20]) else 21
        receiver.wait_until(lambda _: evictions(receiver) >= expected_evictions, timeout=30)
        assert evictions(receiver) == expected_evictions
        assert not any(is_refusal(line) for line in receiver.logs())
        assert [line for line in receiver.logs() if line.startswith("Session error:") and line != EVICTION] == []
        watch.stop()
        if not WINDOWS:
            # An evicted connection's thread may still be ending as its successor's starts.
            assert watch.peak_threads <= watch.first_threads + CONNECTION_CAP + len(extra)
    finally:
        watch.stop()
        for connection in idle + extra:
            connection.close()


def test_sessions_beyond_the_cap_are_refused_and_a_sender_is_served_once_a_slot_frees(receiver, dest):
    watch = ProcessWatch(receiver.process.pid).start()
    sessions = open_sessions(CONNECTION_CAP)
    extra: list[socket.socket] = []
    try:
        started = time.monotonic()
        refresh(sessions)
        extra = open_idle_connections(20, first=CONNECTION_CAP)
        for number, connection in enumerate(extra):
            assert closed_by_receiver(connection), f"connection {number} beyond the cap was left open"
        assert all(still_open(session.sock) for session in sessions)

        # One session ends: its slot comes back once its thread is done, and a sender that tries
        # again is served.
        refresh(sessions)
        sessions.pop().bye()
        expected = send_batch_when_admitted("late", 2, 4096)
        receiver.wait_for_event(stored_event("late-1.bin"))
        check_received(dest, expected)
        # Every refusal came before the batch was stored, so its line (or its holding back) too.
        refusals = sum(is_refusal(line) for line in receiver.logs())
        assert 1 <= refusals <= 1 + (time.monotonic() - started) // REPEATED_LINE_SECONDS
        assert evictions(receiver) == 0
        watch.stop()
        if not WINDOWS:
            assert watch.peak_threads <= watch.first_threads + CONNECTION_CAP
    finally:
        watch.stop()
        for session in sessions:
            session.close()
        for connection in extra:
            connection.close()


# What a session may keep of a sender's names: far less than the names themselves.
LONG_NAME_FILES = 3000
LONG_NAME_BYTES = 60_000
MEMORY_BOUND_MIB = 120


def test_long_names_of_many_files_do_not_grow_the_receivers_memory(receiver, dest, sanitized_build):
    watch = ProcessWatch(receiver.process.pid).start()
    try:
        with Peer() as peer:
            peer.hello("long names", LONG_NAME_FILES)
            # Names that differ in their first bytes are stored under names of their own.
            names = [f"{i:05d}-" + "n" * (LONG_NAME_BYTES - 6) for i in range(LONG_NAME_FILES)]
            for name in names:
                assert peer.send_file(name, b"") == result_ok(b"")
            # A frame holds one such name: each is still checked as the sender wrote it.
            for name in (names[0], names[-1]):
                ack = peer.summary([(name, sha256_hex(b""))])
                assert ack == b'{"failed":0,"mismatch":[],"ok":true,"t":"SUMMARY_ACK","verified":1}'
            peer.bye()
        receiver.wait_until(lambda events: events[-1]["event"] == "SessionEnded", timeout=60)
    finally:
        watch.stop()
    assert len(list(dest.iterdir())) == LONG_NAME_FILES
    print(f"\n{LONG_NAME_FILES} files with {LONG_NAME_BYTES}-byte names: receiver peak RSS "
          f"{watch.describe_rss(sanitized_build)}")
    if not sanitized_build and not WINDOWS:
        # The names alone are 172 MiB.
        assert watch.peak_rss_mib < MEMORY_BOUND_MIB


class SlowSender(threading.Thread):
    """A sender whose file trickles in at 1 KiB a second, from an address of its own."""

    def __init__(self, content: bytes):
        super().__init__(daemon=True)
        self.content = content
        self.admitted = threading.Event()
        self.result: bytes | Exception | None = None

    def run(self):
        try:
            with Peer(source="127.0.0.2") as peer:
                peer.hello("slow phone")
                assert peer.announce_file("slow.bin", len(self.content)) == b'{"t":"READY"}'
                self.admitted.set()
                for at in range(0, len(self.content), 1024):
                    peer.send_raw(self.content[at : at + 1024])
                    time.sleep(1)
                self.result = peer.verify(sha256_hex(self.content))
                peer.bye()
        except Exception as error:  # noqa: BLE001 - the test reports it
            self.result = error
        finally:
            self.admitted.set()


def test_silent_sessions_hold_a_sender_out_only_briefly_and_a_slow_sender_is_never_cut(
    receiver, dest, build_dir, tmp_path
):
    slow = SlowSender(os.urandom(IDLE_SECONDS * 1024 + 10 * 1024))
    slow.start()
    assert slow.admitted.wait(30) and slow.result is None, slow.result
    silent = open_sessions(CONNECTION_CAP - 1)
    flooded = time.monotonic()
    phone_file = tmp_path / "from the phone.jpg"
    phone_file.write_bytes(os.urandom(200 * 1024))
    try:
        # The phone (kesto-send) is turned away while every silent session is fresh, and tries
        # again as its user would, until a silent session gives way.
        while True:
            sent = subprocess.run(
                program_command(program_path(build_dir, "kesto-send"), "127.0.0.1:5960", phone_file),
                capture_output=True, timeout=30,
            )
            if sent.returncode == 0:
                break
            assert time.monotonic() - flooded < IDLE_SECONDS + MARGIN_SECONDS, sent.stderr
            time.sleep(0.5)
        assert time.monotonic() - flooded < EVICTABLE_WAIT_SECONDS + MARGIN_SECONDS
        assert (dest / phone_file.name).read_bytes() == phone_file.read_bytes()

        # The silent sessions that kept their places end at the idle timeout.
        deadline = flooded + IDLE_SECONDS + MARGIN_SECONDS
        closed = [closed_by_receiver(s.sock, max(deadline - time.monotonic(), 0.01)) for s in silent]
        assert closed == [True] * len(silent)
        slow.join(IDLE_SECONDS + MARGIN_SECONDS)
        assert slow.result == result_ok(slow.content)
        receiver.wait_until(
            lambda _: evictions(receiver) + idle_closures(receiver) == len(silent), timeout=MARGIN_SECONDS
        )
        assert evictions(receiver) >= 1
        assert [line for line in receiver.logs() if line.startswith("Session error:")
                and line not in (EVICTION, IDLE_CLOSURE)] == []
    finally:
        for session in silent:
            session.close()


class DescriptorLimitedReceiver(Receiver):
    """A receiver allowed only a few descriptors, so that a handful of connections use them up."""

    def __init__(self, *args, descriptors: int, **kwargs):
        super().__init__(*args, **kwargs)
        self.descriptors = descriptors

    def command(self) -> list[str]:
        return ["prlimit", f"--nofile={self.descriptors}", "--", *super().command()]


@not_on_windows("descriptor limits are a POSIX matter")
def test_accept_failing_for_want_of_descriptors_is_logged_without_flooding_and_recovers(
    receiver_binary, dest, sanitized_build
):
    if sanitized_build:
        # The sanitizers' own checks open descriptors (UBSan probes memory through a pipe before it
        # trusts a vtable), so with none left they report faults that are not there.
        pytest.skip("a sanitized build needs descriptors of its own, which this test takes away")
    receiver = DescriptorLimitedReceiver(receiver_binary, dest, descriptors=64).start()
    idle: list[socket.socket] = []
    try:
        in_use = len(os.listdir(f"/proc/{receiver.process.pid}/fd"))
        # More connections than descriptors left: the last ones wait in the backlog, and every
        # accept fails until some are closed.
        idle = open_idle_connections(64 - in_use + 16)
        receiver.wait_for_event(lambda event: event["event"] == "Log" and event["line"].startswith("Accept error: "))
        started = time.monotonic()
        # The descriptors stay used up long enough for a listener that logs each failed accept to
        # log a dozen lines.
        time.sleep(1.5)
        for connection in idle:
            connection.close()
        idle = []
        expected = send_batch_when_admitted("after", 2, 4096)
        receiver.wait_for_event(stored_event("after-1.bin"))
        check_received(dest, expected)
        # Every failed accept came before the batch was stored.
        failures = [line for line in receiver.logs() if line.startswith("Accept error: ")]
        assert failures[0] == "Accept error: Too many open files"
        assert len(failures) <= 1 + (time.monotonic() - started) // REPEATED_LINE_SECONDS, failures
    finally:
        for connection in idle:
            connection.close()
        assert receiver.stop() == 0, receiver.stderr
