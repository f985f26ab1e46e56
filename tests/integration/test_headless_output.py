"""What the receiver without a window writes: plain lines that a hostile peer cannot turn into
terminal commands or forged lines, and memory that stays bounded, with a prompt stop, when nobody
reads the output."""

import json
import re
import signal
import socket
import subprocess
import threading
import time
import unicodedata

import pytest

from harness import (
    LINE_END,
    STOP_SIGNAL,
    STOP_STATUS,
    STOP_TIMEOUT_SECONDS,
    not_on_windows,
    output_text,
    program_command,
    wait_for,
)
from peer import Peer, encode_json, frame

START_TIMEOUT_SECONDS = 10
LINE_TIMEOUT_SECONDS = 10
# A correctness deadline for the stop request, not a benchmark: the receiver promises a second.
STOP_DEADLINE_SECONDS = 5


def shown(text: str) -> str:
    """A text as a plain line shows it: controls, format characters and line or paragraph
    separators escaped (the hostile texts below hold no other kind of unprintable character)."""
    escapes = {"\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
    out = []
    for c in text:
        if c in escapes:
            out.append(escapes[c])
        elif unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp"):
            out.append(f"\\u{{{ord(c):x}}}")
        else:
            out.append(c)
    return "".join(out)


class PlainReceiver:
    """kesto-receiver --headless without --json; its output is kept as raw bytes."""

    def __init__(self, binary, dest):
        self.process = subprocess.Popen(
            program_command(binary, "--headless", "--dest", dest, "--name", "Test Desk"),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.lines: list[bytes] = []
        self.ended = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)
        self.ended = True

    def wait_for_line(self, line: str):
        wanted = (line + LINE_END).encode()
        wait_for(lambda: wanted in self.lines or self.ended, time.monotonic() + LINE_TIMEOUT_SECONDS)
        assert wanted in self.lines, f"no line {line!r}; output: {self.lines}"

    def stop(self) -> str:
        """Everything the receiver printed, with "\n" line ends."""
        self.process.send_signal(STOP_SIGNAL)
        assert self.process.wait(timeout=STOP_TIMEOUT_SECONDS) == STOP_STATUS, self.process.stderr.read()
        wait_for(lambda: self.ended, time.monotonic() + LINE_TIMEOUT_SECONDS)
        return output_text(b"".join(self.lines))


# Texts a peer chooses, each trying to clear the screen, set the terminal title, reorder what is
# shown or end its line early and forge the next one.
HOSTILE_DEVICE = "Evil\x1b]0;owned\x07\x1b[2J\nSession ended\r\u202e\u2028\x85\x9b31m"
HOSTILE_FILES = [
    ("a\nSession ended\x1b[2J\u202egpj.exe", "photo\n\u2714 x saved as x\x1b]0;t\x07", b"hi"),
    ("b\u2028c\x9b31m\u2029d\x7f.txt", "\u2029doc\x1bc\x85", b"yo"),
]
HOSTILE_SUMMARY_NAMES = ["x\nBatch check: 9 verified, 0 failed\u202e", "y\r\x1b[1A\u2066z\u2069\x9d"]

# Lines of the multicast DNS responder; when they come depends on its threads.
ADVERT_LINE = re.compile(
    r"(Advertised as|Not advertised|Advertising|The name|The host name|The mDNS responder|avahi-daemon) "
)


def test_plain_lines_escape_every_text_a_peer_chooses(receiver_binary, dest):
    receiver = PlainReceiver(receiver_binary, dest)
    try:
        receiver.wait_for_line("Listening on 0.0.0.0:5960")
        with Peer() as peer:
            peer.hello(HOSTILE_DEVICE, files=2, total_bytes=4)
            for name, kind, content in HOSTILE_FILES:
                peer.send_file(name, content, kind)
            peer.summary([(name, "0" * 64) for name in HOSTILE_SUMMARY_NAMES])
            peer.bye()
            assert peer.receive_until_closed() == b""
            sender = peer.local_address
        receiver.wait_for_line("Session ended")
    finally:
        output = receiver.stop()

    # No byte reaches the terminal as a command, and no character reorders or breaks a line.
    assert not [b for b in output.encode() if (b < 0x20 and b != 0x0A) or b == 0x7F]
    text = output
    assert not [c for c in text if unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp") and c != "\n"]

    # The stored names are the receiver's safe names: the lines show those, escaped.
    stored = sorted(path.name for path in dest.iterdir())
    assert len(stored) == 2
    expected = [
        "Listening on 0.0.0.0:5960",
        f"Connection from {sender}",
        f"Session: {shown(HOSTILE_DEVICE)} \u2014 2 file(s), 4 B \u2014 via LAN",
    ]
    for (name, kind, content), safe in zip(HOSTILE_FILES, stored):
        expected += [
            f"Receiving {shown(safe)} ({shown(kind)}, {len(content)} B)",
            re.compile(rf"  {re.escape(shown(safe))}: 2 B of 2 B at .+/s"),
            re.compile(rf"{re.escape(shown(safe))}: 0\.0 MB in \d+\.\ds \(.+ MB/s\)"),
            re.compile(rf"\u2714 {re.escape(shown(safe))} saved as {re.escape(shown(safe))} \(sha256 \w{{64}}\)"),
        ]
    expected += [
        f"Batch check: 0 verified, 2 failed ({', '.join(shown(n) for n in HOSTILE_SUMMARY_NAMES)})",
        "Session ended",
    ]
    lines = [line for line in text.split("\n")[:-1] if not ADVERT_LINE.match(line)]
    assert text.endswith("\n")
    assert len(lines) == len(expected), lines
    for line, wanted in zip(lines, expected):
        if isinstance(wanted, str):
            assert line == wanted
        else:
            assert wanted.fullmatch(line), (line, wanted.pattern)


def test_json_lines_escape_what_would_not_show_as_itself(start_receiver, dest):
    """A JSON line holds a peer's C1 and bidi controls as \\uXXXX escapes: a field printed from
    it carries no terminal command, and a JSON reader still gets the peer's very text. (File
    names in the events are the stored, safe names; the kind and the batch check's names are
    the peer's own.)"""
    receiver = start_receiver(dest)
    device = "Evil\x9b2J\u202ePhone"
    name = "holiday\u202egpj\x9b31m.exe"
    kind = "photo\x9b1A\u202e"
    with Peer() as peer:
        peer.hello(device, files=1, total_bytes=2)
        peer.send_file(name, b"hi", kind)
        peer.summary([(name, "0" * 64)])
        peer.bye()
        assert peer.receive_until_closed() == b""
    receiver.wait_for_session_end()

    peer_texts = {
        "SessionStarted": (lambda e: e["device"], device),
        "FileStarted": (lambda e: e["kind"], kind),
        "Summary": (lambda e: e["mismatched"], [name]),
    }
    seen = set()
    for line in list(receiver.lines):
        body = line.removesuffix("\n")
        assert body.isprintable(), body.encode()
        event = json.loads(body)
        seen.add(event["event"])
        if event["event"] in peer_texts:
            field, text = peer_texts[event["event"]]
            assert field(event) == text
            assert "\\u009b" in body and "\\u202e" in body, body
    assert set(peer_texts) | {"FileFinished"} <= seen


# Unknown names, so every one comes back as mismatched in the acknowledgement and in the event.
SUMMARY_NAME_COUNT = 1350
SUMMARY_FRAMES = 1300  # about 80 MB of frames
PEAK_RSS_BOUND_BYTES = 100 * 1024 * 1024
# The peer counts itself held back when an acknowledgement does not come in this long.
HELD_BACK_SECONDS = 3


def summary_frame(index: int) -> bytes:
    names = [f"{index:08d}-{n:05d}-unknown-summary-name" for n in range(SUMMARY_NAME_COUNT)]
    body = encode_json({"t": "SUMMARY", "files": [{"name": name} for name in names]})
    assert 60_000 < len(body) <= 65_536
    return frame(body)


def peak_rss_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def connect_when_listening() -> Peer:
    def attempt():
        try:
            return Peer()
        except ConnectionRefusedError:
            return None

    return wait_for(attempt, time.monotonic() + START_TIMEOUT_SECONDS)


@pytest.mark.parametrize(
    "stop_signal",
    [
        pytest.param(signal.SIGTERM, id="SIGTERM"),
        pytest.param(
            signal.SIGINT, id="SIGINT", marks=not_on_windows("Wine ignores SIGINT for a program without a console")
        ),
    ],
)
def test_output_nobody_reads_holds_peers_back_and_a_stop_still_ends_the_process(
    receiver_binary, sanitized_build, dest, tmp_path, stop_signal
):
    with open(tmp_path / "stderr", "wb") as stderr:
        # Standard output is a pipe that nobody reads.
        process = subprocess.Popen(
            program_command(receiver_binary, "--headless", "--json", "--dest", dest, "--name", "Test Desk"),
            stdout=subprocess.PIPE,
            stderr=stderr,
        )
    try:
        peer = connect_when_listening()
        peer.hello("Flood")
        peer.sock.settimeout(HELD_BACK_SECONDS)
        acknowledged = 0
        try:
            for index in range(SUMMARY_FRAMES):
                peer.send_raw(summary_frame(index))
                peer.receive_frame_body()
                acknowledged += 1
        except (socket.timeout, TimeoutError):
            pass
        peak = peak_rss_bytes(process.pid)
        print(f"acknowledged {acknowledged} of {SUMMARY_FRAMES} summaries; peak RSS {peak / 2**20:.1f} MiB")
        if not sanitized_build:
            assert peak < PEAK_RSS_BOUND_BYTES
        assert acknowledged < SUMMARY_FRAMES, "the peer was never held back"

        # Output is still blocked and the session still waits: the stop request must end it.
        stopped_at = time.monotonic()
        process.send_signal(stop_signal)
        try:
            status = process.wait(timeout=STOP_DEADLINE_SECONDS)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"no exit within {STOP_DEADLINE_SECONDS}s of {stop_signal!r}")
        print(f"exit {time.monotonic() - stopped_at:.2f}s after {stop_signal!r}")
        # Under Wine the stop cannot show that the program winds down in order, only that nothing
        # it waits for keeps it alive: STOP_STATUS says it ended by the signal.
        assert status == STOP_STATUS, (tmp_path / "stderr").read_text()
        peer.close()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdout.close()
