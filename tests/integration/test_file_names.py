"""Names a sender chooses: ones that would mislead a file manager, and ones at and beyond
what the file system holds, each sent twice into a folder where an earlier transfer left
its temporary file behind."""

from harness import SESSION_ENDED, content_log, file_finished, log, not_on_windows
from peer import Peer, sha256_hex
from test_lan_receive import result_ok, stored_files, summary_ack

NAME_MAX = 255  # bytes in one file name on the file systems the tests run on

E = "\u00e9"  # 2 bytes in UTF-8
SUMMER = "\u590f"  # 3 bytes in UTF-8

# (sent name, safe name, leftover temporary file, stored second copy)
NAMES = [
    (
        "holiday\u202egpj.exe",  # would show as "holidayexe.jpg"
        "holiday_gpj.exe",
        "holiday_gpj.exe.part",
        "holiday_gpj (2).exe",
    ),
    (
        E * 125 + ".jpeg",  # 255 bytes: fits, but "{name}.part" would not
        E * 125 + ".jpeg",
        E * 122 + ".jpeg.part",
        E * 123 + " (2).jpeg",
    ),
    (
        "x" * 100 + SUMMER * 65 + ".heic",  # 300 bytes: cut between characters, extension kept
        "x" * 100 + SUMMER * 50 + ".heic",
        "x" * 100 + SUMMER * 48 + ".heic.part",
        "x" * 100 + SUMMER * 48 + " (2).heic",
    ),
]


@not_on_windows("Wine keeps the files on a Linux file system, which holds 255 bytes to a name, while the "
                "program counts 255 UTF-16 units as NTFS does; the misleading name is among the safe names "
                "test_lan_receive checks")
def test_misleading_and_long_names_are_stored_twice_beside_a_leftover(receiver, dest):
    dest.mkdir(parents=True)
    for _, _, leftover, _ in NAMES:
        (dest / leftover).write_bytes(b"left by an earlier transfer")
    contents = {
        sent: (f"first copy of {safe}".encode(), f"second copy of {safe}!".encode())
        for sent, safe, _, _ in NAMES
    }

    with Peer() as peer:
        peer.hello(files=2 * len(NAMES))
        for sent, _, _, _ in NAMES:
            for content in contents[sent]:
                assert peer.send_file(sent, content) == result_ok(content)
        # The batch check knows each file by the name it was sent under, and checks the first copy.
        entries = [(sent, sha256_hex(contents[sent][0])) for sent, _, _, _ in NAMES]
        assert peer.summary(entries) == summary_ack(verified=len(NAMES), mismatch=[])
        peer.bye()
        assert peer.receive_until_closed() == b""
        sender = peer.local_address
    receiver.wait_for_session_end()

    file_events = []
    for sent, safe, _, second in NAMES:
        for content, saved in zip(contents[sent], (safe, second)):
            file_events += [
                {"event": "FileStarted", "kind": "photo", "name": safe, "size": len(content)},
                content_log(safe, len(content)),
                file_finished(safe, content, saved=saved),
            ]
    assert [e for e in receiver.events if e["event"] != "FileProgress"] == [
        {"event": "Listening", "addr": "0.0.0.0:5960"},
        log(f"Connection from {sender}"),
        {"event": "SessionStarted", "bytes": 0, "device": "iPhone", "files": 2 * len(NAMES), "via": "LAN"},
        *file_events,
        {"event": "Summary", "failed": 0, "mismatched": [], "verified": len(NAMES)},
        SESSION_ENDED,
    ]
    safe_names = {safe for _, safe, _, _ in NAMES}
    assert all(e["name"] in safe_names for e in receiver.events if e["event"] == "FileProgress")

    expected = {}
    for sent, safe, leftover, second in NAMES:
        expected[leftover] = b"left by an earlier transfer"
        expected[safe] = contents[sent][0]
        expected[second] = contents[sent][1]
    assert stored_files(dest) == expected
    assert all(len(name.encode()) <= NAME_MAX for name in expected)
