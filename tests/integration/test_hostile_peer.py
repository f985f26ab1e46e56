"""Frames a hostile peer might send: each ends that peer's session with one line of text, while
the receiver (running with 1 MiB thread stacks, the Windows default) keeps serving everyone else."""

import pytest

from harness import SESSION_ENDED, content_log, file_finished, log, not_on_windows
from peer import Peer, frame, sha256_hex

STACK_BYTES = 1024 * 1024
MAX_FRAME_LENGTH = 65536
ERROR_EXPECTED_HELLO = b'{"code":"protocol","msg":"expected HELLO","t":"ERROR"}'
HOSTILE_DEVICE = "Hostile"


def deepest(before: bytes, after: bytes) -> tuple[bytes, int]:
    """A body of `before`, arrays nested as deep as one frame holds, then `after`; and the depth."""
    depth = (MAX_FRAME_LENGTH - len(before) - len(after)) // 2
    return before + b"[" * depth + b"]" * depth + after, depth


DEEP_TYPE, TYPE_DEPTH = deepest(b'{"t":', b"}")

# (first frame body or None for a HELLO first, later frame body, answer after the HELLO, error)
HOSTILE_FRAMES = [
    pytest.param(b"[1e400]", None, b"", "number overflow parsing '1e400'", id="1e400 first"),
    pytest.param(b'{"t":"HELLO","files":1e400}', None, b"", "number overflow parsing '1e400'",
                 id="1e400 in HELLO"),
    pytest.param(b"-1E309", None, b"", "number overflow parsing '-1E309'", id="-1E309 first"),
    pytest.param(None, b'{"t":"FILE","name":"a.txt","size":1e400}', b"", "number overflow parsing '1e400'",
                 id="1e400 as FILE size"),
    pytest.param(None, b"-1E309", b"", "number overflow parsing '-1E309'", id="-1E309 later"),
    pytest.param(DEEP_TYPE, None, frame(ERROR_EXPECTED_HELLO),
                 "expected HELLO, got " + "[" * TYPE_DEPTH + "]" * TYPE_DEPTH, id="deep t first"),
    pytest.param(None, DEEP_TYPE, b"", 'unexpected message type ""', id="deep t later"),
    pytest.param(None, b'{"t":"BYE"}\x00', b"", "parse error at line 1, column 12: unexpected NUL byte",
                 id="BYE and NUL"),
    pytest.param(None, b'{"t":"BYE"}\x00{"t":"BYE"}', b"", "parse error at line 1, column 12: unexpected NUL byte",
                 id="BYE, NUL and more"),
]


def file_events(name: str, content: bytes) -> list[dict]:
    return [
        {"event": "FileStarted", "kind": "photo", "name": name, "size": len(content)},
        content_log(name, len(content)),
        file_finished(name, content, saved=name),
    ]


def session_started(device: str) -> dict:
    return {"event": "SessionStarted", "bytes": 0, "device": device, "files": 0, "via": "LAN"}


@pytest.mark.parametrize("first, later, answer, error", HOSTILE_FRAMES)
def test_hostile_frame_ends_only_its_own_session(start_receiver, dest, first, later, answer, error):
    receiver = start_receiver(dest, stack_bytes=STACK_BYTES)
    steady = bytes(range(256)) * 200
    with Peer() as sender:
        # A normal sender is in the middle of a file while the hostile peer comes and goes.
        sender.hello("Phone A")
        assert sender.announce_file("steady.bin", len(steady)) == b'{"t":"READY"}'
        sender.send_raw(steady[:20_000])

        with Peer() as hostile:
            if first is not None:
                hostile.send_raw(frame(first))
            else:
                hostile.hello(HOSTILE_DEVICE)
                hostile.send_raw(frame(later))
            hostile.finish_sending()
            assert hostile.receive_until_closed() == answer
            hostile_address = hostile.local_address
        receiver.wait_for_session_end()

        sender.send_raw(steady[20_000:])
        assert sender.verify(sha256_hex(steady)) == b'{"ok":true,"sha256":"%s","t":"RESULT"}' % (
            sha256_hex(steady).encode())
        sender.bye()
        sender_address = sender.local_address
    receiver.wait_for_session_end()

    # The receiver goes on serving new senders.
    later_content = b"after the hostile peer"
    with Peer() as newcomer:
        newcomer.hello("Phone C")
        newcomer.send_file("later.txt", later_content)
        newcomer.bye()
        newcomer_address = newcomer.local_address
    receiver.wait_for_session_end()

    steady_events = file_events("steady.bin", steady)
    hostile_events = [log(f"Connection from {hostile_address}")]
    if first is None:
        hostile_events.append(session_started(HOSTILE_DEVICE))
    hostile_events += [log(f"Session error: {error}"), SESSION_ENDED]
    assert [e for e in receiver.events if e["event"] != "FileProgress"] == [
        {"event": "Listening", "addr": "0.0.0.0:5960"},
        log(f"Connection from {sender_address}"),
        session_started("Phone A"),
        steady_events[0],
        *hostile_events,
        *steady_events[1:],
        SESSION_ENDED,
        log(f"Connection from {newcomer_address}"),
        session_started("Phone C"),
        *file_events("later.txt", later_content),
        SESSION_ENDED,
    ]
    assert sorted(path.name for path in dest.iterdir()) == ["later.txt", "steady.bin"]
    assert (dest / "steady.bin").read_bytes() == steady


@not_on_windows("thread stacks are sized by the executable's header (2 MiB, the linker's default), "
                "not by a process limit; the frames above run against those stacks")
def test_the_stack_limit_reaches_the_receiver(start_receiver, dest):
    receiver = start_receiver(dest, stack_bytes=STACK_BYTES)
    with open(f"/proc/{receiver.process.pid}/limits") as limits:
        stack = next(line for line in limits if line.startswith("Max stack size"))
    assert stack.split()[3] == str(STACK_BYTES)
