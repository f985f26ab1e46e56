"""Faults from outside the conversation, with the real kesto-receiver: the process killed in the
middle of a file, a full disk, a destination folder that disappears or turns read-only, and a
settings file that cannot be read, written or used. Whatever happens, every finished file stays
as it was verified, no final name ever holds partial content, the failure is one line, and the
receiver serves the next sender.

The tests run as root in a mount namespace of their own (scripts/integration-tests.sh). Root
ignores permission bits, so a folder or a file is made read-only by a read-only mount, and the
test about a settings file the user made read-only runs the receiver as an ordinary user."""

import json
import os
import random
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from harness import (
    SESSION_ENDED,
    STOP_STATUS,
    WINDOWS,
    Matches,
    Receiver,
    content_log,
    file_finished,
    log,
    not_on_windows,
    program_command,
    program_path,
    wait_for,
)
from peer import Peer, encode_json, frame, result_ok, sha256_hex

READY = b'{"t":"READY"}'
WAIT_SECONDS = 10
DEVICE = "iPhone"

# The system's words for the failures below. Wine has texts of its own; only the disk-full one is
# pinned for the Windows program (the others are checked to be one line).
DISK_FULL = "Disk full." if WINDOWS else "No space left on device"
NO_SUCH_FILE = "No such file or directory"
READ_ONLY = "Read-only file system"


def content_of(size: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(size)


def hashes_on_disk(folder: Path) -> dict[str, str]:
    """The SHA-256 of everything in the folder, temporary files included, by name."""
    if not folder.exists():
        return {}
    return {path.name: sha256_hex(path.read_bytes()) for path in folder.iterdir()}


def hashes(files) -> dict[str, str]:
    return {name: sha256_hex(content) for name, content in files}


def session_error(text: str) -> dict:
    if WINDOWS and text != DISK_FULL:
        return log(Matches(r"Session error: [^\n]+"))
    return log(f"Session error: {text}")


def without_progress(events: list[dict]) -> list[dict]:
    return [e for e in events if e["event"] != "FileProgress"]


def session_events(sender: str, started_files: int) -> list[dict]:
    return [
        log(f"Connection from {sender}"),
        {"event": "SessionStarted", "bytes": 0, "device": DEVICE, "files": started_files, "via": "LAN"},
    ]


def stored_events(name: str, content: bytes, kind: str = "photo", saved: str | None = None) -> list[dict]:
    return [
        {"event": "FileStarted", "kind": kind, "name": name, "size": len(content)},
        content_log(name, len(content)),
        file_finished(name, content, saved=saved or name),
    ]


def send_regardless(peer: Peer, data: bytes):
    """Sends what a phone would send on; the receiver may have given up and closed meanwhile."""
    try:
        peer.send_raw(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def verify_frame(content: bytes) -> bytes:
    return frame(encode_json({"t": "VERIFY", "sha256": sha256_hex(content)}))


def send_one_file(receiver, name: str, content: bytes):
    """A whole session of one file that must be stored."""
    with Peer() as peer:
        peer.hello(DEVICE, files=1)
        assert peer.send_file(name, content) == result_ok(content)
        peer.bye()
    receiver.wait_for_session_end()


def deadline() -> float:
    return time.monotonic() + WAIT_SECONDS


# Mounts, private to the run's mount namespace.


@pytest.fixture
def mount_points():
    """Where a test mounted something; unmounted at teardown (lazily: a receiver may still be
    stopping)."""
    points: list[Path] = []
    yield points
    for point in reversed(points):
        subprocess.run(["umount", "-l", str(point)], check=False)


def mount(*arguments):
    subprocess.run(["mount", *map(str, arguments)], check=True)


def bind_to_itself(points: list[Path], path: Path):
    mount("--bind", path, path)
    points.append(path)


def remount(path: Path, mode: str):
    mount("-o", f"remount,bind,{mode}", path)


# Killed in the middle of a file, then started again.

EARLIER = [
    ("IMG_0001.HEIC", content_of(300_000, seed=1)),
    ("notes.txt", b"milk\neggs\n"),
    ("empty.txt", b""),
]
CLIP = ("Clip.mov", content_of(1_500_000, seed=2))


@pytest.mark.parametrize(
    "sent", [700_000, len(CLIP[1])], ids=["in the content", "after the content, before VERIFY"]
)
def test_receiver_killed_mid_file_keeps_what_was_verified_and_never_reuses_its_leftover(
    start_receiver, dest, sent
):
    name, clip = CLIP
    leftover = dest / f"{name}.part"
    receiver = start_receiver(dest)
    with Peer() as peer:
        peer.hello(DEVICE, files=len(EARLIER) + 1)
        for earlier_name, content in EARLIER:
            assert peer.send_file(earlier_name, content) == result_ok(content)
        assert peer.announce_file(name, len(clip), "video") == READY
        peer.send_raw(clip[:sent])
        wait_for(lambda: leftover.exists() and leftover.stat().st_size == sent, deadline())
        receiver.kill()
        assert peer.receive_until_closed() == b""  # no RESULT: the file never counted as received

    # No final name holds any of the cut file; its temporary file holds what had arrived.
    assert hashes_on_disk(dest) == {**hashes(EARLIER), leftover.name: sha256_hex(clip[:sent])}

    receiver = start_receiver(dest)
    again = [
        CLIP,  # the cut file in full: under its own name, which is free
        EARLIER[0],  # a finished file again: beside the first
        (leftover.name, b"a file of the sender's that carries the leftover's name"),
    ]
    with Peer() as peer:
        peer.hello(DEVICE, files=len(again))
        for again_name, content in again:
            assert peer.send_file(again_name, content) == result_ok(content)
        ack = json.loads(peer.summary([(n, sha256_hex(c)) for n, c in again]))
        assert ack == {"failed": 0, "mismatch": [], "ok": True, "t": "SUMMARY_ACK", "verified": 3}
        peer.bye()
    receiver.wait_for_session_end()

    saved = [e["saved"] for e in receiver.events if e["event"] == "FileFinished"]
    assert saved == ["Clip.mov", "IMG_0001 (2).HEIC", "Clip.mov (2).part"]
    assert hashes_on_disk(dest) == {
        **hashes(EARLIER),
        leftover.name: sha256_hex(clip[:sent]),  # never written to, renamed or removed
        **hashes(zip(saved, (content for _, content in again))),
    }


# A full disk.


def leave_free(volume: Path, free_bytes: int):
    """Fills the volume with one file until free_bytes are left."""
    info = os.statvfs(volume)
    (volume / "filler.bin").write_bytes(bytes(info.f_bavail * info.f_frsize - free_bytes))


def take_the_last_inode(volume: Path, free_bytes: int):
    (volume / "filler.bin").write_bytes(b"the inode before the last")


FIRST = ("first.jpg", content_of(8 * 1024, seed=3))
SECOND = ("second.mov", content_of(100 * 1024, seed=4))


@pytest.mark.parametrize(
    "options, fill",
    [
        pytest.param("size=256k", leave_free, id="no room for the content"),
        # The volume's root, the filler and the first file: no inode is left for a temporary file.
        pytest.param("size=256k,nr_inodes=3", take_the_last_inode, id="no room for a temporary file"),
    ],
)
def test_full_disk_ends_the_session_in_one_line_and_the_next_sender_is_served_once_there_is_room(
    start_receiver, mount_points, tmp_path, options, fill
):
    volume = tmp_path / "volume"
    volume.mkdir()
    mount("-t", "tmpfs", "-o", options, "tmpfs", volume)
    mount_points.append(volume)
    fill(volume, 40 * 1024)
    filler = hashes_on_disk(volume)
    receiver = start_receiver(volume)

    with Peer() as peer:
        peer.hello(DEVICE, files=2)
        assert peer.send_file(*FIRST) == result_ok(FIRST[1])
        assert peer.announce_file(SECOND[0], len(SECOND[1]), "video") == READY
        send_regardless(peer, SECOND[1] + verify_frame(SECOND[1]))
        assert peer.receive_until_closed() == b""
        sender = peer.local_address
    receiver.wait_for_session_end()

    assert without_progress(receiver.events[1:]) == [
        *session_events(sender, 2),
        *stored_events(*FIRST),
        {"event": "FileStarted", "kind": "video", "name": SECOND[0], "size": len(SECOND[1])},
        session_error(DISK_FULL),
        SESSION_ENDED,
    ]
    assert receiver.lines[-2:] == [
        '{"event":"Log","line":"Session error: %s"}\n' % DISK_FULL,
        '{"event":"SessionEnded"}\n',
    ]
    assert hashes_on_disk(volume) == {**filler, **hashes([FIRST])}, "no temporary file is left"

    (volume / "filler.bin").unlink()
    send_one_file(receiver, *SECOND)
    assert hashes_on_disk(volume) == hashes([FIRST, SECOND])


# The destination folder removed or made read-only during a session.


class Removed:
    error = NO_SUCH_FILE
    lasting = False  # the next session creates the folder again

    def prepare(self, dest: Path, points: list[Path]):
        pass

    def apply(self, dest: Path):
        shutil.rmtree(dest)

    def undo(self, dest: Path):
        pass


class ReadOnly:
    error = READ_ONLY
    lasting = True

    def prepare(self, dest: Path, points: list[Path]):
        dest.mkdir(parents=True)
        bind_to_itself(points, dest)

    def apply(self, dest: Path):
        remount(dest, "ro")

    def undo(self, dest: Path):
        remount(dest, "rw")


BETWEEN_FILES, IN_THE_CONTENT, BEFORE_VERIFY = "between files", "in the content", "before VERIFY"


@pytest.mark.parametrize(
    "fault, moment, left",
    [
        pytest.param(Removed(), BETWEEN_FILES, [], id="removed between files"),
        pytest.param(Removed(), IN_THE_CONTENT, [], id="removed in the content"),
        pytest.param(Removed(), BEFORE_VERIFY, [], id="removed before VERIFY"),
        pytest.param(ReadOnly(), BETWEEN_FILES, [FIRST], id="read-only between files"),
        # The system refuses to make a folder read-only while a file in it is open for writing;
        # the temporary file is closed once the content is complete. Its rename fails then, and
        # the received bytes stay in it.
        pytest.param(
            ReadOnly(), BEFORE_VERIFY, [FIRST, (f"{SECOND[0]}.part", SECOND[1])], id="read-only before VERIFY"
        ),
    ],
)
def test_destination_folder_failing_ends_the_session_in_one_line_and_the_next_sender_is_served(
    start_receiver, dest, mount_points, fault, moment, left
):
    name, content = SECOND
    fault.prepare(dest, mount_points)
    receiver = start_receiver(dest)

    with Peer() as peer:
        peer.hello(DEVICE, files=2)
        assert peer.send_file(*FIRST) == result_ok(FIRST[1])
        if moment == BETWEEN_FILES:
            fault.apply(dest)
        assert peer.announce_file(name, len(content), "video") == READY
        half = len(content) // 2
        send_regardless(peer, content[:half])
        if moment == IN_THE_CONTENT:
            part = dest / f"{name}.part"
            wait_for(lambda: part.exists() and part.stat().st_size == half, deadline())
            fault.apply(dest)
        send_regardless(peer, content[half:])
        if moment == BEFORE_VERIFY:
            receiver.wait_for_event(content_log(name, len(content)))
            fault.apply(dest)
        send_regardless(peer, verify_frame(content))
        assert peer.receive_until_closed() == b""
        sender = peer.local_address
    receiver.wait_for_session_end()

    content_done = [] if moment == BETWEEN_FILES else [content_log(name, len(content))]
    assert without_progress(receiver.events[1:]) == [
        *session_events(sender, 2),
        *stored_events(*FIRST),
        {"event": "FileStarted", "kind": "video", "name": name, "size": len(content)},
        *content_done,
        session_error(fault.error),
        SESSION_ENDED,
    ]
    assert hashes_on_disk(dest) == hashes(left)

    if fault.lasting:
        # A sender while the folder is still unusable gets as far as its file, and the same line.
        with Peer() as peer:
            peer.hello(DEVICE, files=1)
            assert peer.announce_file(name, len(content), "video") == READY
            send_regardless(peer, content + verify_frame(content))
            assert peer.receive_until_closed() == b""
        receiver.wait_for_session_end()
        assert receiver.events[-3:] == [
            {"event": "FileStarted", "kind": "video", "name": name, "size": len(content)},
            session_error(fault.error),
            SESSION_ENDED,
        ]
        fault.undo(dest)

    # Stored under its own name: a temporary file left by the failure is neither reused nor taken.
    send_one_file(receiver, name, content)
    assert hashes_on_disk(dest) == {**hashes(left), **hashes([SECOND])}
    # One line per failed session, however much the sender went on sending.
    assert sum(line.startswith("Session error: ") for line in receiver.logs()) == (2 if fault.lasting else 1)


def test_a_session_whose_temporary_file_was_removed_never_takes_another_sessions_file(receiver, dest):
    # The folder goes in the middle of a file; a second sender's session creates it again and
    # starts a file of the same name, under the same temporary name. The first session must neither
    # rename that half-received file to a final name nor remove it.
    name = "IMG_0002.HEIC"
    part = dest / f"{name}.part"
    cut, whole = content_of(100_000, seed=5), content_of(100_000, seed=6)
    half = 50_000
    with Peer() as first, Peer() as second:
        first.hello("Phone A", files=1)
        assert first.announce_file(name, len(cut)) == READY
        first.send_raw(cut[:half])
        wait_for(lambda: part.exists() and part.stat().st_size == half, deadline())
        shutil.rmtree(dest)

        second.hello("Phone B", files=1)
        assert second.announce_file(name, len(whole)) == READY
        second.send_raw(whole[:half])
        wait_for(lambda: part.exists() and part.stat().st_size == half, deadline())

        first.send_raw(cut[half:] + verify_frame(cut))
        first.finish_sending()
        assert first.receive_until_closed() == b""  # no RESULT: its file is gone
        receiver.wait_for_session_end()
        assert hashes_on_disk(dest) == {part.name: sha256_hex(whole[:half])}, "the second's file, untouched"

        second.send_raw(whole[half:])
        assert second.verify(sha256_hex(whole)) == result_ok(whole)
        second.bye()
    receiver.wait_for_session_end()

    assert hashes_on_disk(dest) == hashes([(name, whole)])
    assert session_error(f"the temporary file {part.name} was removed before its rename") in receiver.events


# The settings file.

SETTINGS_FILE = "kesto-receiver.json"
USER_SETTINGS = {
    "dest": "/srv/inbox",
    "device_name": "Studio Desk",
    "tol_url": "https://tolvar.example",
    "tol_email": "ann@example.org",
}
USER_TEXT = json.dumps(USER_SETTINGS, indent=2)
# An attempt in internet mode saves the settings before it starts; nothing listens here, so it
# ends at once, and nothing more is wanted of it.
UNREACHABLE_SERVICE = "http://127.0.0.1:9"
EMAIL = "desk@example.org"
SIGNING_IN = {"event": "Status", "text": "Signing in to Tolvar\u2026"}


def saved_by_now(receiver):
    """Waits until the attempt has started, which it does right after saving the settings. Its
    first line may come before or after Listening."""
    receiver.wait_until(lambda events: SIGNING_IN in events)


def folder_listing(folder: Path) -> set[str]:
    return {path.name for path in folder.iterdir()}


def settings_state(path: Path):
    """What lies at the settings path, compared before and after."""
    if path.is_symlink():
        return ("link", os.readlink(path))
    if path.is_dir():
        return ("folder", {p.name: p.read_bytes() for p in path.iterdir()})
    return ("file", path.read_bytes(), path.stat().st_mode)


class SettingsOnlyReceiver(Receiver):
    """A receiver with nothing but its settings file to go by: no --dest, no --name."""

    def command(self) -> list[str]:
        return program_command(self.binary, "--headless", "--json")


def cut_short(path: Path):
    path.write_text(USER_TEXT[: len(USER_TEXT) // 2])  # what a write cut off leaves


def not_utf8(path: Path):
    path.write_bytes(USER_TEXT.replace("Studio", "St\xfcdio").encode("latin-1"))


def byte_order_mark(path: Path):
    path.write_bytes(b"\xef\xbb\xbf" + USER_TEXT.encode())


def link_to_itself(path: Path):
    os.symlink(path.name, path)


@pytest.mark.parametrize(
    "make_settings",
    [
        pytest.param(cut_short, id="cut short"),
        pytest.param(not_utf8, id="not UTF-8"),
        pytest.param(byte_order_mark, id="byte-order mark"),
        pytest.param(link_to_itself, id="unreadable: a link to itself"),
    ],
)
def test_unusable_settings_give_the_defaults_and_stay_as_the_user_left_them(
    private_program, tmp_path, monkeypatch, make_settings
):
    program_folder = private_program.parent
    settings = program_folder / SETTINGS_FILE
    make_settings(settings)
    before = settings_state(settings)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("USERPROFILE", raising=False)

    receiver = SettingsOnlyReceiver(private_program, dest=None)
    try:
        receiver.start()
        with Peer() as peer:
            welcome = json.loads(peer.hello(DEVICE, files=1))
            assert peer.send_file(*FIRST) == result_ok(FIRST[1])
            peer.bye()
        receiver.wait_for_session_end()
    finally:
        assert receiver.stop() == STOP_STATUS, receiver.stderr

    if not WINDOWS:  # Wine puts its own profile folder in USERPROFILE
        assert (welcome["name"], welcome["dest"]) == (socket.gethostname(), str(home / "KESTO"))
        assert hashes_on_disk(home / "KESTO") == hashes([FIRST])
    assert settings_state(settings) == before
    assert folder_listing(program_folder) == {private_program.name, SETTINGS_FILE}


def regular(path: Path, points: list[Path]):
    path.write_text(USER_TEXT)


def folder_read_only(path: Path, points: list[Path]):
    path.write_text(USER_TEXT)
    bind_to_itself(points, path.parent)
    remount(path.parent, "ro")


def file_read_only(path: Path, points: list[Path]):
    path.write_text(USER_TEXT)
    bind_to_itself(points, path)
    remount(path, "ro")


def folder_in_its_place(path: Path, points: list[Path]):
    path.mkdir()
    (path / "notes.txt").write_text("the user's")


def on_a_full_disk(path: Path, points: list[Path]):
    # The program's folder becomes a volume just large enough for the program and the settings,
    # padded with white space (still a usable file) to take every page left.
    folder = path.parent
    [program] = folder.iterdir()
    program_bytes = program.read_bytes()
    page = os.sysconf("SC_PAGE_SIZE")
    settings_pages = 16
    program_pages = -(-len(program_bytes) // page)
    mount("-t", "tmpfs", "-o", f"size={(program_pages + settings_pages) * page}", "tmpfs", folder)
    points.append(folder)
    program.write_bytes(program_bytes)
    program.chmod(0o755)
    path.write_text(USER_TEXT.ljust(settings_pages * page))
    assert os.statvfs(folder).f_bavail == 0


def corrupt(path: Path, points: list[Path]):
    cut_short(path)


SAVED = {**USER_SETTINGS, "tol_url": UNREACHABLE_SERVICE, "tol_email": EMAIL}
# An unusable file stays as it is until a save, which replaces it whole. Nothing was read from it,
# so dest and device_name are saved blank (--dest and --name are never saved): the next start uses
# the defaults, as it did with the unusable file.
SAVED_OVER_UNUSABLE = {"dest": "", "device_name": "", "tol_url": UNREACHABLE_SERVICE, "tol_email": EMAIL}


@pytest.mark.parametrize(
    "make_settings, saved, saved_in_config",
    [
        pytest.param(regular, SAVED, None, id="writable"),
        pytest.param(corrupt, SAVED_OVER_UNUSABLE, None, id="unusable and writable"),
        # A program in a folder the user cannot write to is not a portable copy: its settings live
        # in the user's configuration folder, which has none yet.
        pytest.param(folder_read_only, None, SAVED_OVER_UNUSABLE, id="folder on a read-only mount"),
        pytest.param(file_read_only, None, None, id="file on a read-only mount"),
        pytest.param(folder_in_its_place, None, None, id="a folder in its place"),
        pytest.param(on_a_full_disk, None, None, id="on a full disk"),
    ],
)
def test_a_save_that_cannot_write_leaves_the_settings_as_they_were(
    start_receiver, private_program, dest, tmp_path, mount_points, make_settings, saved, saved_in_config
):
    program_folder = private_program.parent
    settings = program_folder / SETTINGS_FILE
    make_settings(settings, mount_points)
    before = settings_state(settings)
    config_home = tmp_path / "config"
    env = {**os.environ, "KESTO_TOLVAR_PASSWORD": "not stored", "XDG_CONFIG_HOME": str(config_home)}
    receiver = start_receiver(
        dest,
        binary=private_program,
        extra_args=["--tolvar", "--server", UNREACHABLE_SERVICE, "--email", EMAIL],
        env=env,
    )
    saved_by_now(receiver)
    send_one_file(receiver, *FIRST)
    assert receiver.stop() == STOP_STATUS

    if saved is None:
        assert settings_state(settings) == before
    else:
        assert json.loads(settings.read_text()) == saved
    assert folder_listing(program_folder) == {private_program.name, SETTINGS_FILE}, "nothing left beside it"
    # Wine gives the program the %APPDATA% of its own prefix, whatever the environment says.
    if not WINDOWS:
        in_config = config_home / "kesto-receiver" / SETTINGS_FILE
        if saved_in_config is None:
            assert not config_home.exists()
        else:
            assert json.loads(in_config.read_text()) == saved_in_config
    assert hashes_on_disk(dest) == hashes([FIRST])


class UserReceiver(Receiver):
    """A receiver run as the unprivileged user nobody, to whom permission bits apply."""

    def command(self) -> list[str]:
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", *super().command()]


@pytest.fixture
def shared_folder(receiver_binary):
    """A folder anyone may write to, outside the test's own (which only root may enter), holding a
    copy of kesto-receiver."""
    folder = Path(tempfile.mkdtemp(prefix="kesto-faults-"))
    folder.chmod(0o777)
    program = program_path(folder, "kesto-receiver")
    shutil.copy2(receiver_binary, program)
    yield program
    shutil.rmtree(folder)


@not_on_windows("Wine runs only for the owner of its prefix, so the program cannot be run as another user")
@pytest.mark.parametrize("mode, replaced", [(0o666, True), (0o444, False)], ids=["writable", "read-only"])
def test_a_settings_file_the_user_made_read_only_is_not_replaced(shared_folder, mode, replaced):
    program = shared_folder
    settings = program.parent / SETTINGS_FILE
    settings.write_text(USER_TEXT)
    settings.chmod(mode)
    before = settings_state(settings)
    env = {**os.environ, "HOME": str(program.parent), "KESTO_TOLVAR_PASSWORD": "not stored"}
    receiver = UserReceiver(
        program,
        program.parent / "inbox",
        extra_args=["--tolvar", "--server", UNREACHABLE_SERVICE, "--email", EMAIL],
        env=env,
    )
    try:
        receiver.start()
        saved_by_now(receiver)
    finally:
        assert receiver.stop() == STOP_STATUS, receiver.stderr

    if replaced:
        assert json.loads(settings.read_text()) == SAVED
    else:
        assert settings_state(settings) == before
    assert folder_listing(program.parent) == {program.name, SETTINGS_FILE}, "nothing left beside it"
