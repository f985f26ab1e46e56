"""kesto-send against the real receiver: what it delivers, and how it fails."""

import random
import subprocess

import pytest

from harness import SESSION_ENDED, output_text, program_command, program_path
from peer import Peer

SEND_TIMEOUT_SECONDS = 30


@pytest.fixture
def kesto_send(build_dir):
    binary = program_path(build_dir, "kesto-send")
    if not binary.is_file():
        pytest.skip(f"{binary} is not built")

    def run(*arguments) -> subprocess.CompletedProcess:
        done = subprocess.run(program_command(binary, *arguments), capture_output=True, timeout=SEND_TIMEOUT_SECONDS)
        stdout, stderr = output_text(done.stdout), output_text(done.stderr)
        return subprocess.CompletedProcess(done.args, done.returncode, stdout, stderr)

    return run


@pytest.fixture
def outbox(tmp_path):
    """Files to send, by name."""
    folder = tmp_path / "outbox"
    folder.mkdir()
    contents = {
        "IMG_0001.HEIC": random.Random(7).randbytes(2_500_000),
        "notes.txt": "milk, eggs, café\n".encode(),
        "empty.txt": b"",
    }
    for name, content in contents.items():
        (folder / name).write_bytes(content)
    return folder, contents


def connections_seen(receiver) -> list[str]:
    """The connections the receiver has logged, after a session of our own as a barrier: any
    connection made before ours was accepted, and logged, before ours ended."""
    with Peer() as peer:
        peer.hello()
        peer.bye()
        barrier = f"Connection from {peer.local_address}"
    receiver.wait_for_event(SESSION_ENDED)
    return [line for line in receiver.logs() if line.startswith("Connection from ") and line != barrier]


def test_batch_arrives_intact_and_checked(kesto_send, receiver, dest, outbox):
    folder, contents = outbox
    sent = kesto_send("127.0.0.1:5960", "--name", "Ada's phone", *(folder / name for name in contents))

    assert (sent.returncode, sent.stderr) == (0, "")
    lines = sent.stdout.splitlines()
    assert lines[-1] == "3 verified, 0 failed"
    for name in contents:
        assert len([line for line in lines if name in line]) == 1, (name, lines)

    receiver.wait_for_event(SESSION_ENDED)
    assert {path.name: path.read_bytes() for path in dest.iterdir()} == contents
    assert [e for e in receiver.events if e["event"] == "SessionStarted"] == [
        {
            "event": "SessionStarted",
            "bytes": sum(map(len, contents.values())),
            "device": "Ada's phone",
            "files": 3,
            "via": "LAN",
        }
    ]
    finished = [e for e in receiver.events if e["event"] == "FileFinished"]
    assert sorted((e["saved"], e["ok"]) for e in finished) == sorted((name, True) for name in contents)
    assert [e for e in receiver.events if e["event"] == "Summary"] == [
        {"event": "Summary", "failed": 0, "mismatched": [], "verified": 3}
    ]
    assert not [line for line in receiver.logs() if line.startswith("Session error")]


def test_missing_input_file_fails_before_anything_is_sent(kesto_send, receiver, dest, outbox):
    folder, _ = outbox
    missing = folder / "not-there.jpg"
    sent = kesto_send("127.0.0.1", folder / "notes.txt", missing)

    assert sent.returncode != 0
    error_lines = sent.stderr.splitlines()
    assert len(error_lines) == 1 and error_lines[0].startswith("Error: "), sent.stderr
    assert str(missing) in error_lines[0] and "No such file or directory" in error_lines[0]
    assert connections_seen(receiver) == []
    assert not dest.exists() or list(dest.iterdir()) == []


def test_no_receiver_listening_fails_with_an_error(kesto_send, outbox):
    folder, _ = outbox
    sent = kesto_send("127.0.0.1", folder / "notes.txt")

    assert sent.returncode != 0
    error_lines = sent.stderr.splitlines()
    assert len(error_lines) == 1 and error_lines[0].startswith("Error: "), sent.stderr
    assert "127.0.0.1:5960" in error_lines[0] and "Connection refused" in error_lines[0]
