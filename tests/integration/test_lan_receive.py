"""The LAN receiver end to end: the real kesto-receiver against an independent sender."""

import json
import os
import random
import signal
import subprocess
import time

import pytest

from harness import (
    SESSION_ENDED,
    WINDOWS,
    content_log,
    file_finished,
    log,
    not_on_windows,
    output_text,
    program_command,
    wait_for,
)
from peer import Peer, encode_json, frame, length_prefix, result_ok, sha256_hex

DEVICE_NAME = "Test Desk"  # the --name the receiver fixture runs with
READY = b'{"t":"READY"}'
ERROR_EXPECTED_HELLO = b'{"code":"protocol","msg":"expected HELLO","t":"ERROR"}'


def content_of(size: int, seed: int = 0) -> bytes:
    return random.Random(seed).randbytes(size)


def stored_files(folder) -> dict[str, bytes]:
    """Everything in the folder, temporary files included, by name."""
    if not folder.exists():
        return {}
    return {path.name: path.read_bytes() for path in folder.iterdir()}


def welcome(dest, free_bytes: int, name: str = DEVICE_NAME) -> bytes:
    return b'{"dest":%s,"free_bytes":%d,"name":%s,"t":"WELCOME","v":1}' % (
        encode_json(str(dest)),
        free_bytes,
        encode_json(name),
    )


def result_mismatch(content: bytes) -> bytes:
    return b'{"ok":false,"reason":"hash_mismatch","sha256":"%s","t":"RESULT"}' % sha256_hex(content).encode()


def summary_ack(verified: int, mismatch: list[str]) -> bytes:
    return b'{"failed":%d,"mismatch":%s,"ok":%s,"t":"SUMMARY_ACK","verified":%d}' % (
        len(mismatch),
        encode_json(mismatch),
        b"false" if mismatch else b"true",
        verified,
    )


def events_of(receiver, kind: str) -> list[dict]:
    return [e for e in receiver.events if e["event"] == kind]


def session_failure(error: str) -> list[dict]:
    """How a failed session ends in the event stream."""
    return [log(f"Session error: {error}"), SESSION_ENDED]


# A whole batch.

BATCH = [
    ("IMG_0001.HEIC", "photo", content_of(1_500_000, seed=1)),
    ("notes.txt", "document", b"milk\neggs\n"),
    ("empty.txt", "document", b""),
]


def test_batch_is_stored_verified_and_reported(receiver, dest):
    total = sum(len(content) for _, _, content in BATCH)
    with Peer() as peer:
        answer = peer.hello("iPhone", files=3, total_bytes=total)
        free_bytes = json.loads(answer)["free_bytes"]
        assert answer == welcome(dest, free_bytes)
        assert free_bytes > 0
        for name, kind, content in BATCH:
            assert peer.send_file(name, content, kind) == result_ok(content)
        entries = [(name, sha256_hex(content)) for name, _, content in BATCH]
        assert peer.summary(entries) == summary_ack(verified=3, mismatch=[])
        peer.bye()
        assert peer.receive_until_closed() == b""
        sender = peer.local_address
    receiver.wait_for_session_end()

    assert stored_files(dest) == {name: content for name, _, content in BATCH}
    file_events = []
    for name, kind, content in BATCH:
        file_events += [
            {"event": "FileStarted", "kind": kind, "name": name, "size": len(content)},
            content_log(name, len(content)),
            file_finished(name, content, saved=name),
        ]
    assert [e for e in receiver.events if e["event"] != "FileProgress"] == [
        {"event": "Listening", "addr": "0.0.0.0:5960"},
        log(f"Connection from {sender}"),
        {"event": "SessionStarted", "bytes": total, "device": "iPhone", "files": 3, "via": "LAN"},
        *file_events,
        {"event": "Summary", "failed": 0, "mismatched": [], "verified": 3},
        SESSION_ENDED,
    ]


def test_progress_climbs_to_the_size_and_skips_empty_files(receiver):
    with Peer() as peer:
        peer.hello()
        for name, kind, content in BATCH:
            peer.send_file(name, content, kind)
        peer.bye()
    receiver.wait_for_session_end()

    progress = events_of(receiver, "FileProgress")
    for name, _, content in BATCH:
        reports = [e for e in progress if e["name"] == name]
        received = [e["received"] for e in reports]
        assert received == sorted(set(received)), name
        assert received[-1:] == ([len(content)] if content else []), name
        assert all(e["total"] == len(content) and e["speed"] >= 0 for e in reports), name


# Hash check per file.

HASH_CHECKS = [
    pytest.param(lambda c: {"t": "VERIFY", "sha256": sha256_hex(c)}, True, id="exact hash"),
    pytest.param(lambda c: {"t": "VERIFY", "sha256": sha256_hex(c).upper()}, True, id="upper-case hash"),
    pytest.param(lambda c: {"t": "VERIFY", "sha256": sha256_hex(c + b"!")}, False, id="other content's hash"),
    pytest.param(lambda c: {"t": "VERIFY", "sha256": sha256_hex(c)[:63]}, False, id="63 digits"),
    pytest.param(lambda c: {"t": "VERIFY"}, False, id="no hash"),
]


@pytest.mark.parametrize("verify, stored", HASH_CHECKS)
def test_file_is_kept_only_when_hashes_match(receiver, dest, verify, stored):
    name, content = "holiday.mov", content_of(50_000, seed=2)
    with Peer() as peer:
        peer.hello()
        assert peer.announce_file(name, len(content), "video") == READY
        peer.send_raw(content)
        peer.send(verify(content))
        assert peer.receive_frame_body() == (result_ok(content) if stored else result_mismatch(content))
        # The session goes on after a mismatch, and the batch check knows what was kept.
        expected_ack = summary_ack(1, []) if stored else summary_ack(0, [name])
        assert peer.summary([(name, sha256_hex(content))]) == expected_ack
        peer.bye()
    receiver.wait_for_session_end()

    assert stored_files(dest) == ({name: content} if stored else {})
    if stored:
        expected = file_finished(name, content, saved=name)
    else:
        expected = file_finished(name, content, error="hash mismatch")
    assert events_of(receiver, "FileFinished") == [expected]


# Name clashes.


@pytest.mark.parametrize(
    "name, second_saved",
    [
        ("IMG.jpg", "IMG (2).jpg"),
        ("archive.tar.gz", "archive.tar (2).gz"),
        (".profile", ".profile (2)"),
        ("README", "README (2)"),
    ],
)
def test_same_name_twice_keeps_both_and_summary_checks_the_first(receiver, dest, name, second_saved):
    first, second = b"the first picture", b"the second picture, different"
    with Peer() as peer:
        peer.hello()
        assert peer.send_file(name, first) == result_ok(first)
        assert peer.send_file(name, second) == result_ok(second)
        ack = peer.summary([(name, sha256_hex(first)), (name, sha256_hex(second))])
        assert ack == summary_ack(verified=1, mismatch=[name])
        peer.bye()
    receiver.wait_for_session_end()

    assert stored_files(dest) == {name: first, second_saved: second}
    assert events_of(receiver, "FileFinished") == [
        file_finished(name, first, saved=name),
        file_finished(name, second, saved=second_saved),
    ]
    assert events_of(receiver, "Summary") == [
        {"event": "Summary", "failed": 1, "mismatched": [name], "verified": 1}
    ]


def test_a_folder_of_the_same_name_counts_as_taken(receiver, dest):
    (dest / "IMG.jpg").mkdir(parents=True)
    with Peer() as peer:
        peer.hello()
        assert peer.send_file("IMG.jpg", b"jpeg") == result_ok(b"jpeg")
        peer.bye()
    receiver.wait_for_session_end()
    assert (dest / "IMG (2).jpg").read_bytes() == b"jpeg"


# Batch summaries.


def test_summary_checks_everything_received_so_far(receiver, dest):
    a, b, c = b"first", b"second", b"third"
    with Peer() as peer:
        peer.hello()
        peer.send_file("a.txt", a)
        assert peer.summary([("a.txt", sha256_hex(a))]) == summary_ack(verified=1, mismatch=[])
        peer.send_file("b.txt", b)
        (dest / "b.txt").unlink()  # the user deletes it before the batch check
        assert peer.send_file("c.txt", c, sha256="0" * 64) == result_mismatch(c)
        entries = [
            ("a.txt", sha256_hex(a).upper()),
            ("b.txt", sha256_hex(b)),
            ("c.txt", sha256_hex(c)),
            ("été.png", sha256_hex(a)),
            ("tab\tname", sha256_hex(a)),
        ]
        # Non-ASCII names travel as raw UTF-8; a tab is escaped.
        assert peer.summary(entries) == (
            b'{"failed":4,"mismatch":["b.txt","c.txt","\xc3\xa9t\xc3\xa9.png","tab\\tname"],'
            b'"ok":false,"t":"SUMMARY_ACK","verified":1}'
        )
        peer.send({"t": "SUMMARY"})
        assert peer.receive_frame_body() == summary_ack(verified=0, mismatch=[])
        peer.bye()
    receiver.wait_for_session_end()

    assert events_of(receiver, "Summary") == [
        {"event": "Summary", "failed": 0, "mismatched": [], "verified": 1},
        {"event": "Summary", "failed": 4, "mismatched": ["b.txt", "c.txt", "été.png", "tab\tname"],
         "verified": 1},
        {"event": "Summary", "failed": 0, "mismatched": [], "verified": 0},
    ]


# Names made safe.

# (sent name, safe name, name stored on Windows where it differs). Windows keeps no blank or dot
# at the end of a name, and reads CON, NUL, COM1 ... (with any extension) as devices.
SAFE_NAMES = [
    pytest.param("photos/2024/IMG_0001.HEIC", "IMG_0001.HEIC", None, id="slash folders"),
    pytest.param("photos\\2024\\IMG_0001.HEIC", "IMG_0001.HEIC", None, id="backslash folders"),
    pytest.param("a:b?.txt", "a_b_.txt", None, id="colon and question mark"),
    pytest.param('<x>|"*".txt', "_x_____.txt", None, id="other reserved characters"),
    pytest.param("tab\there.txt", "tab_here.txt", None, id="control character"),
    pytest.param("holiday\u202egpj.exe", "holiday_gpj.exe", None, id="right-to-left override"),
    pytest.param("  holiday.jpg \u3000", "holiday.jpg", None, id="white space trimmed"),
    pytest.param("report. .", "report. ", "report", id="trailing dots go, the space they uncover stays"),
    pytest.param("Café été 夏.png", "Café été 夏.png", None, id="non-ASCII kept"),
    pytest.param("...", "file.bin", None, id="only dots"),
    pytest.param("   ", "file.bin", None, id="only spaces"),
    pytest.param("photos/", "file.bin", None, id="ends with a separator"),
    pytest.param(None, "file.bin", None, id="no name"),
    pytest.param("CON", "CON", "_CON", id="console device"),
    pytest.param("nul.txt", "nul.txt", "_nul.txt", id="null device with an extension"),
    pytest.param("Com1 .tar.gz", "Com1 .tar.gz", "_Com1 .tar.gz", id="serial port, blank before the dot"),
    pytest.param("LPT\u00b9.jpg", "LPT\u00b9.jpg", "_LPT\u00b9.jpg", id="printer port with superscript one"),
    pytest.param("CONSOLE.txt", "CONSOLE.txt", None, id="longer than a device name"),
]


@pytest.mark.parametrize("sent_name, safe_name, windows_name", SAFE_NAMES)
def test_file_names_are_made_safe(receiver, dest, sent_name, safe_name, windows_name):
    stored_name = windows_name if WINDOWS and windows_name is not None else safe_name
    content = b"picture"
    with Peer() as peer:
        peer.hello()
        message = {"t": "FILE", "size": len(content), "kind": "photo"}
        if sent_name is not None:
            message["name"] = sent_name
        peer.send(message)
        assert peer.receive_frame_body() == READY
        peer.send_raw(content)
        assert peer.verify(sha256_hex(content)) == result_ok(content)
        # The batch check knows the file by the name it was sent under.
        recorded_name = "file.bin" if sent_name is None else sent_name
        assert peer.summary([(recorded_name, sha256_hex(content))]) == summary_ack(verified=1, mismatch=[])
        peer.bye()
    receiver.wait_for_session_end()

    assert stored_files(dest) == {stored_name: content}
    assert events_of(receiver, "FileStarted") == [
        {"event": "FileStarted", "kind": "photo", "name": safe_name, "size": len(content)}
    ]
    assert events_of(receiver, "FileFinished") == [file_finished(safe_name, content, saved=stored_name)]


# Unusual but valid frames.


def hello_of_length(length: int) -> bytes:
    message = {"t": "HELLO", "device": "iPhone", "files": 1, "bytes": 2, "pad": ""}
    message["pad"] = "x" * (length - len(encode_json(message)))
    return encode_json(message)


ACCEPTED_HELLOS = [
    pytest.param(hello_of_length(65536), "iPhone", 1, 2, id="longest frame, 65536 bytes"),
    pytest.param(b'{"t":"HELLO","device":"iPhone","files":1,"bytes":2}\r\n \t', "iPhone", 1, 2,
                 id="trailing white space"),
    pytest.param(b'{"t":"HELLO"}', "Unknown device", 0, 0, id="no members"),
    pytest.param(b'{"t":"HELLO","device":7,"files":3.0,"bytes":-1}', "Unknown device", 0, 0,
                 id="members of other types"),
    pytest.param(b'{"t":"HELLO","files":18446744073709551615}', "Unknown device", 2**64 - 1, 0,
                 id="largest count"),
]


@pytest.mark.parametrize("body, device, files, total_bytes", ACCEPTED_HELLOS)
def test_hello_variants_are_welcomed(receiver, dest, body, device, files, total_bytes):
    with Peer() as peer:
        peer.send_frame_body(body)
        assert json.loads(peer.receive_frame_body())["t"] == "WELCOME"
        peer.bye()
        assert peer.receive_until_closed() == b""
    receiver.wait_for_session_end()
    assert events_of(receiver, "SessionStarted") == [
        {"event": "SessionStarted", "bytes": total_bytes, "device": device, "files": files, "via": "LAN"}
    ]


# Sessions that fail: what the sender gets before the connection closes, and the logged error.


def after_hello(*steps):
    def run(peer):
        peer.hello()
        for step in steps:
            step(peer)

    return run


def send(message):
    return lambda peer: peer.send(message)


def send_raw(data: bytes):
    return lambda peer: peer.send_raw(data)


def content_then_file(peer):
    assert peer.announce_file("a.txt", 4) == READY
    peer.send_raw(b"abcd")
    peer.send({"t": "FILE", "name": "b.txt", "size": 1})


ERROR = frame(ERROR_EXPECTED_HELLO)
NOTHING = b""

SESSION_FAILURES = [
    # The first frame is not a HELLO: the one case in which the sender is told why.
    pytest.param(send({"t": "FILE", "name": "a.txt", "size": 1}), ERROR, 'expected HELLO, got "FILE"', id="FILE"),
    pytest.param(send({"t": "hello"}), ERROR, 'expected HELLO, got "hello"', id="type names are case-sensitive"),
    pytest.param(send({"t": 7}), ERROR, "expected HELLO, got 7", id="numeric type"),
    pytest.param(send({"device": "iPhone"}), ERROR, "expected HELLO, got null", id="no type"),
    pytest.param(send([1, 2]), ERROR, "expected HELLO, got null", id="array"),
    # Broken framing.
    pytest.param(send_raw(length_prefix(0)), NOTHING, "invalid frame length 0", id="length 0"),
    pytest.param(send_raw(length_prefix(65537)), NOTHING, "invalid frame length 65537", id="length 65537"),
    pytest.param(after_hello(send_raw(length_prefix(0))), NOTHING, "invalid frame length 0", id="length 0 later"),
    # The sender goes away.
    pytest.param(lambda peer: None, NOTHING, "failed to fill whole buffer", id="closed before sending anything"),
    pytest.param(send_raw(b"\x00\x00"), NOTHING, "failed to fill whole buffer", id="closed inside a length"),
    pytest.param(send_raw(length_prefix(20) + b'{"t":'), NOTHING, "failed to fill whole buffer", id="inside a body"),
    pytest.param(after_hello(), NOTHING, "failed to fill whole buffer", id="closed without BYE"),
    # A FILE whose size is missing or not a non-negative integer.
    pytest.param(after_hello(send({"t": "FILE", "name": "a.txt"})), NOTHING, "FILE without size", id="no size"),
    pytest.param(after_hello(send({"t": "FILE", "size": "10"})), NOTHING, "FILE without size", id="size as text"),
    pytest.param(after_hello(send({"t": "FILE", "size": -1})), NOTHING, "FILE without size", id="negative size"),
    pytest.param(after_hello(send_raw(frame(b'{"t":"FILE","size":10.0}'))), NOTHING, "FILE without size",
                 id="size with a fraction"),
    # Messages out of place.
    pytest.param(after_hello(send({"t": "PING"})), NOTHING, 'unexpected message type "PING"', id="unknown type"),
    pytest.param(after_hello(send({"t": "HELLO"})), NOTHING, 'unexpected message type "HELLO"', id="second HELLO"),
    pytest.param(after_hello(send({"t": "VERIFY"})), NOTHING, 'unexpected message type "VERIFY"', id="lone VERIFY"),
    pytest.param(after_hello(send({"name": "a.txt"})), NOTHING, 'unexpected message type ""', id="no type"),
    pytest.param(after_hello(send({"t": 'say "hi"\\\t'})), NOTHING,
                 'unexpected message type "say \\"hi\\"\\\\\\t"', id="type with quotes, backslash and tab"),
    pytest.param(after_hello(content_then_file), NOTHING, "expected VERIFY", id="FILE instead of VERIFY"),
]


@pytest.mark.parametrize("steps, answer, error", SESSION_FAILURES)
def test_failed_session_is_logged_and_leaves_no_file(receiver, dest, steps, answer, error):
    with Peer() as peer:
        steps(peer)
        peer.finish_sending()
        assert peer.receive_until_closed() == answer
        sender = peer.local_address
    receiver.wait_for_session_end()

    assert receiver.events[1] == log(f"Connection from {sender}")
    assert receiver.events[-2:] == session_failure(error)
    assert stored_files(dest) == {}


def test_connection_cut_mid_file_keeps_earlier_files_and_the_receiver_goes_on(receiver, dest):
    kept = b"stored before the cut"
    with Peer() as peer:
        peer.hello(files=2)
        assert peer.send_file("kept.txt", kept) == result_ok(kept)
        assert peer.announce_file("cut.bin", 10_000) == READY
        peer.send_raw(content_of(5_000))
        peer.finish_sending()
        assert peer.receive_until_closed() == b""
    receiver.wait_for_session_end()
    assert receiver.events[-2:] == session_failure("connection closed mid-file (5000/10000 bytes of cut.bin)")
    assert stored_files(dest) == {"kept.txt": kept}

    later = b"a new session"
    with Peer() as peer:
        peer.hello()
        assert peer.send_file("later.txt", later) == result_ok(later)
        peer.bye()
    receiver.wait_for_session_end()
    assert stored_files(dest) == {"kept.txt": kept, "later.txt": later}


# Several senders, several receivers.


def test_two_senders_are_served_side_by_side(receiver, dest):
    slow, quick = content_of(20_000, seed=3), b"from the second phone"
    with Peer() as first, Peer() as second:
        first.hello("Phone A")
        assert first.announce_file("slow.bin", len(slow)) == READY
        first.send_raw(slow[:10_000])
        # The second phone does a whole session while the first is in the middle of a file.
        second.hello("Phone B")
        assert second.send_file("quick.txt", quick) == result_ok(quick)
        second.bye()
        first.send_raw(slow[10_000:])
        assert first.verify(sha256_hex(slow)) == result_ok(slow)
        first.bye()
        senders = [first.local_address, second.local_address]
    receiver.wait_for_session_end()
    receiver.wait_for_session_end()

    assert stored_files(dest) == {"slow.bin": slow, "quick.txt": quick}
    connections = [line for line in receiver.logs() if line.startswith("Connection from ")]
    assert sorted(connections) == sorted(f"Connection from {sender}" for sender in senders)
    assert [e["device"] for e in events_of(receiver, "SessionStarted")] == ["Phone A", "Phone B"]


# The system's words for the errors below (Wine's, for the Windows program: it has no text for
# Winsock's WSAEADDRINUSE).
ADDRESS_IN_USE = "OS error 10048" if WINDOWS else "Address already in use"
DISK_FULL = "Disk full." if WINDOWS else "No space left on device"
NOT_A_FOLDER = "Not a directory"


def test_second_receiver_cannot_bind_and_the_first_keeps_working(receiver, receiver_binary, tmp_path, dest):
    command = program_command(receiver_binary, "--headless", "--json", "--dest", tmp_path / "other", "--name", "Second")
    trace = tmp_path / "binds.trace"
    if not WINDOWS:
        # Every socket it binds, so that an advertisement started at all shows, however quickly the
        # bind error ends the program.
        command = ["strace", "-f", "-qq", "-e", "trace=bind", "-o", str(trace), *command]
    second = subprocess.run(command, capture_output=True, timeout=30)
    assert second.returncode == 1
    # Nothing but the bind error: a receiver that cannot take the port never shows itself on the
    # network, where the phone would find another program's port under its name.
    assert output_text(second.stdout) == f'{{"event":"Log","line":"Cannot bind port 5960: {ADDRESS_IN_USE}"}}\n'
    assert output_text(second.stderr) == f"Error: cannot bind port 5960: {ADDRESS_IN_USE}\n"
    if not WINDOWS:
        assert [line for line in trace.read_text().splitlines() if "htons(5353)" in line] == []

    with Peer() as peer:
        peer.hello()
        assert peer.send_file("still.txt", b"here") == result_ok(b"here")
        peer.bye()
    receiver.wait_for_session_end()
    assert stored_files(dest) == {"still.txt": b"here"}


# Storage failures.


def test_full_disk_ends_the_session_and_removes_the_partial_file(small_volume, start_receiver):
    receiver = start_receiver(small_volume)
    first, big = content_of(64 * 1024, seed=4), content_of(1_000_000, seed=5)
    with Peer() as peer:
        answer = peer.hello()
        volume = os.statvfs(small_volume)
        assert answer == welcome(small_volume, volume.f_bavail * volume.f_frsize)
        assert peer.send_file("first.jpg", first) == result_ok(first)
        assert peer.announce_file("big.mov", len(big), "video") == READY
        try:
            peer.send_raw(big)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the receiver gave up and closed while we were still sending
        assert peer.receive_until_closed() == b""
    receiver.wait_for_session_end()

    assert receiver.events[-2:] == session_failure(DISK_FULL)
    assert stored_files(small_volume) == {"first.jpg": first}


def test_destination_that_cannot_be_created_ends_the_session_before_welcome(start_receiver, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_bytes(b"not a folder")
    receiver = start_receiver(blocker / "received")
    with Peer() as peer:
        peer.send({"t": "HELLO", "device": "iPhone"})
        assert peer.receive_until_closed() == b""
    receiver.wait_for_session_end()
    assert receiver.events[-2:] == session_failure(NOT_A_FOLDER)
    assert not [e for e in receiver.events if e["event"] == "SessionStarted"]


# Stopping.


@not_on_windows("with its output on pipes it has no console, so no Ctrl+C or Ctrl+Break reaches it, and "
                "Wine ignores SIGINT for it and ends it at once on SIGTERM, as TerminateProcess does")
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stops_with_status_0_on_signal(receiver, sig):
    assert receiver.stop(sig) == 0
    assert receiver.stderr == ""


@not_on_windows("Wine ends the program at once on SIGTERM, as TerminateProcess does, and ignores SIGINT for it")
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stopping_in_the_middle_of_a_file_leaves_nothing_behind(receiver, dest, sig):
    kept = b"stored before the stop"
    with Peer() as peer:
        peer.hello(files=2)
        assert peer.send_file("kept.txt", kept) == result_ok(kept)
        assert peer.announce_file("Long video.mov", 10_000_000, "video") == READY
        peer.send_raw(content_of(100_000))
        # The content has reached the disk: the temporary file holds all of it.
        wait_for(lambda: sum(p.stat().st_size for p in dest.glob("*.part")) == 100_000, time.monotonic() + 10)
        started = time.monotonic()
        assert receiver.stop(sig) == 0
        assert time.monotonic() - started < 5  # the sessions get 2 s to end
        assert peer.receive_until_closed() == b""
    assert receiver.stderr == ""
    assert stored_files(dest) == {"kept.txt": kept}
