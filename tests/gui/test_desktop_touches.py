"""What the window asks of the desktop, seen from the desktop's side: the
receiver runs with a stand-in `xdg-open` first in its PATH, which records its
arguments, and on a private session bus where a stand-in file manager and
notification service record their calls (fake_desktop.py). "Open folder", a
click on a verified file's name, the notification at a session's end while
another window has the focus (a peer's name in it as one short line of plain
text, escaped for a service that reads markup), and the checklist card behind
the link under the listening card."""
import json
import os
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path
from urllib.parse import unquote

import pytest

from kesto_sender import connect_when_listening
from screen import ACCENT, CARD, ERROR, MUTED, OK, PANEL, TEXT
from test_real_world_names import settled
from test_window import CARD_COLUMN, destination_buttons, frames

HERE = Path(__file__).resolve().parent


def wait_until(predicate, what: str, deadline_seconds=20):
    deadline = time.monotonic() + deadline_seconds
    while not predicate():
        assert time.monotonic() < deadline, f"waited for {what}"
        time.sleep(0.1)


def recorded(path: Path) -> list:
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


class Desktop:
    """A session bus with the stand-in services, and the stand-in xdg-open."""

    def __init__(self, folder: Path, capabilities: tuple[str, ...] = ()):
        self.calls = folder / "bus-calls.jsonl"
        self.opened = folder / "xdg-open-calls.txt"
        bin_folder = folder / "bin"
        bin_folder.mkdir()
        xdg_open = bin_folder / "xdg-open"
        xdg_open.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{self.opened}'\n")
        xdg_open.chmod(0o755)
        self.path = f"{bin_folder}:/usr/bin:/bin"
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True)
        self.address = self.bus.stdout.readline().strip()
        assert self.address, "the session bus started"
        self.services = subprocess.Popen([sys.executable, str(HERE / "fake_desktop.py"), str(self.calls),
                                          *capabilities],
                                         env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.address},
                                         stdout=subprocess.PIPE, text=True)
        assert self.services.stdout.readline().strip() == "ready", "the stand-in services own their names"

    def env(self) -> dict:
        return {"PATH": self.path, "DBUS_SESSION_BUS_ADDRESS": self.address}

    def opened_uris(self) -> list[str]:
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def calls_of(self, method: str) -> list[dict]:
        return [call for call in recorded(self.calls) if call["method"] == method]

    def stop(self):
        for process in (self.services, self.bus):
            process.terminate()
            process.wait(timeout=10)


@pytest.fixture
def desktop(tmp_path, request):
    """The stand-in desktop; a test may name the notification service's
    capabilities as the fixture's parameter."""
    found = Desktop(tmp_path, getattr(request, "param", ()))
    yield found
    found.stop()


@pytest.fixture
def app(desktop, start_receiver):
    started = start_receiver(extra_env=desktop.env())
    # A window mapped under the pointer may miss the pointer's entering it,
    # and the toolkit follows the pointer of windows it has entered: the
    # pointer starts outside, as a person's hand does.
    started.xdotool("mousemove", "1270", "890")
    return started


def file_uri_path(uri: str) -> str:
    assert uri.startswith("file://"), uri
    return unquote(uri[len("file://"):])


def send_session(device: str, files: list[tuple[str, bytes, bool]]):
    """One session from a test phone; each file (name, content, whether its hash is right)."""
    sender = connect_when_listening()
    sender.hello(device, len(files), sum(len(data) for _, data, _ in files))
    for name, data, right in files:
        digest = None if right else "0" * 64
        assert sender.send_file(name, "photo", data, digest)["ok"] is right
    sender.bye()
    sender.close()


def log_lines(shot, below: int) -> int:
    """Lines of muted text on the panel under `below` (the open log's lines)."""
    ys = sorted({y for _, y in shot.ink(MUTED, PANEL, (20, below, shot.width - 20, shot.height))})
    return sum(1 for i, y in enumerate(ys) if i == 0 or y - ys[i - 1] > 2)


def test_open_folder_opens_the_destination_and_creates_none(app, desktop):
    shot = settled(app, "desk-1-destination", lambda s: len(frames(s)) == 2)
    _, open_folder = destination_buttons(shot)
    # The log, opened, shows why a folder is not opened.
    header = shot.ink(MUTED, PANEL, (20, frames(shot)[1][1] + 150, 120, shot.height))
    header_y = (min(y for _, y in header) + max(y for _, y in header)) // 2
    press(app, 45, header_y)
    shot = settled(app, "desk-1-log", lambda s: log_lines(s, header_y + 10) >= 1)
    before = log_lines(shot, header_y + 10)

    # Not made yet: nothing is opened and nothing created; the log says why.
    app.inbox.rmdir()
    press(app, (open_folder[0] + open_folder[1]) // 2, open_folder[2])
    app.wait_for("desk-1-missing", lambda s: log_lines(s, header_y + 10) > before)
    assert not app.inbox.exists()
    app.inbox.mkdir()
    press(app, (open_folder[0] + open_folder[1]) // 2, open_folder[2])
    wait_until(lambda: desktop.opened_uris(), "xdg-open")
    assert [file_uri_path(uri) for uri in desktop.opened_uris()] == [str(app.inbox)], \
        "one call, for the second click, with the destination's URI"
    app.park_pointer()
    app.shot("desk-1-opened")


def test_a_verified_rows_name_shows_the_stored_file(app, desktop):
    send_session("Test iPhone", [("photo.jpg", b"first", True), ("photo.jpg", b"second", True),
                                 ("broken.jpg", b"bad", False)])
    shot = settled(app, "desk-2-rows", lambda s: len(frames(s)) == 5)
    _, _, broken, second, first = frames(shot)
    # Newest first; the name starts right of the kind glyph.
    name_x = CARD_COLUMN + 40

    def accent_in(row):
        return lambda s: bool(s.ink(ACCENT, CARD, (CARD_COLUMN, row[0], s.width // 2, row[1])))

    press(app, name_x, (broken[0] + broken[1]) // 2)
    shot = settled(app, "desk-2-failed-row-hovered", lambda s: True)
    assert not accent_in(broken)(shot), "a failed row's name is no link"
    press(app, name_x, (second[0] + second[1]) // 2)
    wait_until(lambda: desktop.calls_of("ShowItems"), "ShowItems")
    shot = app.wait_for("desk-2-verified-row-hovered", accent_in(second))
    assert accent_in(second)(shot), "under the pointer, a verified row's name turns to the accent colour"
    [call] = desktop.calls_of("ShowItems")
    assert [file_uri_path(uri) for uri in call["uris"]] == [str(app.inbox / "photo (2).jpg")], \
        "the stored name of the clicked row; the failed row shows nothing"
    assert desktop.opened_uris() == []


def session_line_shown(shot) -> bool:
    listening = frames(shot)[0]
    return shot.count_blended(ACCENT, CARD, (CARD_COLUMN, listening[0], shot.width - 20, listening[1])) > 10


def focus(app, window: str):
    app.xdotool("windowfocus", "--sync", window)


@contextmanager
def another_window(app):
    """A window of another program, focused; its X id."""
    elsewhere = subprocess.Popen(["xmessage", "-geometry", "+900+700", "-name", "elsewhere", "elsewhere"],
                                 env=app.env)
    try:
        other = app.xdotool("search", "--sync", "--onlyvisible", "--name", "^elsewhere$").split()[0]
        focus(app, other)
        yield other
    finally:
        elsewhere.terminate()
        elsewhere.wait()


def test_a_session_that_ends_unseen_is_told_on_the_desktop(app, desktop, tmp_path):
    settled(app, "desk-3-before", lambda s: len(frames(s)) == 2)
    with another_window(app) as other:
        send_session("Ann's iPhone", [("a.jpg", b"a", True), ("b.jpg", b"b", True)])
        wait_until(lambda: desktop.calls_of("Notify"), "the first notification")

        # Looked at: nothing on the desktop.
        focus(app, app.window)
        send_session("Ann's iPhone", [("c.jpg", b"c", False)])
        # Its end applied: its row is in and the session line is gone.
        app.wait_for("desk-3-focused", lambda s: len(frames(s)) == 3 and not session_line_shown(s))

        focus(app, other)
        send_session("Bob's iPhone", [("d.jpg", b"d", True), ("e.jpg", b"e", False), ("f.jpg", b"f", False)])
        wait_until(lambda: len(desktop.calls_of("Notify")) >= 2, "the second notification")
        app.shot("desk-3-unfocused")
    assert [(c["summary"], c["body"]) for c in desktop.calls_of("Notify")] == [
        ("KESTO Receiver", "2 files received from Ann's iPhone"),
        ("KESTO Receiver", "2 of 3 files failed the check"),
    ], "none for the session that ended while the window had the focus"


# A name a peer chooses to make the notification a link, an image and a
# second line, and to fill the screen.
HOSTILE_DEVICE = '<a href="https://evil.example/">Click here</a> & <img src=x>\nsecond line' + "x" * 60_000


def one_line_capped(text: str, max_characters: int) -> str:
    """A text as a notification shows a peer's: line breaks escaped as the
    plain output does (the only unprintable character of the name above), cut
    after `max_characters` characters with "…"."""
    shown = text.replace("\n", "\\n")
    return shown if len(shown) <= max_characters else shown[:max_characters] + "\u2026"


def markup_text(text: str) -> str:
    """The text as GLib's markup escape writes it."""
    for character, entity in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;"), ("'", "&#39;")):
        text = text.replace(character, entity)
    return text


@pytest.mark.parametrize("desktop, escape", [
    pytest.param(("body",), lambda body: body, id="plain-body"),
    pytest.param(("body", "body-markup"), markup_text, id="markup-body"),
], indirect=["desktop"])
def test_a_peers_name_reaches_the_desktop_as_one_short_line_of_text(app, desktop, escape):
    settled(app, "desk-5-before", lambda s: len(frames(s)) == 2)
    with another_window(app):
        send_session(HOSTILE_DEVICE, [("a.jpg", b"a", True)])
        wait_until(lambda: desktop.calls_of("Notify"), "the notification")
    [call] = desktop.calls_of("Notify")
    assert call["summary"] == "KESTO Receiver"
    assert call["body"] == escape("1 files received from " + one_line_capped(HOSTILE_DEVICE, 64)), \
        call["body"][:200]


def press(app, x: int, y: int):
    """Clicks and leaves the pointer there: a slow frame then still finds it
    over what was clicked (the toolkit reads the pointer once a frame). The
    button is held a moment, as a person's is: a press and release in the same
    instant was now and then lost on the card's "Hide"."""
    app.xdotool("mousemove", str(app.geometry[0] + x), str(app.geometry[1] + y))
    time.sleep(0.2)
    app.xdotool("mousedown", "1")
    time.sleep(0.1)
    app.xdotool("mouseup", "1")


def card_ink(shot, color, card, top_offset=0, bottom_offset=0):
    return shot.ink(color, CARD, (CARD_COLUMN, card[0] + top_offset, shot.width - 20, card[1] - bottom_offset))


def checks_done(shot) -> bool:
    """The checklist card is drawn with its results: under its heading row,
    COLOR_TEXT (check titles, "Check again") replaces the muted "Checking…"."""
    found = frames(shot)
    return len(found) == 3 and bool(card_ink(shot, TEXT, found[1], top_offset=40))


def test_the_link_under_the_listening_card_opens_the_checklist(app, desktop):
    shot = settled(app, "desk-4-link", lambda s: len(frames(s)) == 2)
    listening, destination = frames(shot)
    link = shot.ink(ACCENT, PANEL, (20, listening[1], shot.width // 2, destination[0]))
    assert link, "the link, in the accent colour, between the two cards"
    xs, ys = [x for x, _ in link], [y for _, y in link]
    press(app, (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)
    app.park_pointer()

    shot = settled(app, "desk-4-checklist", checks_done, deadline_seconds=60)
    assert checks_done(shot)
    _, checklist, moved_destination = frames(shot)
    assert listening[1] < checklist[0] < moved_destination[0], "between the listening and destination cards"
    assert link == shot.ink(ACCENT, PANEL, (20, listening[1], shot.width // 2, checklist[0])), "the link stays"
    assert card_ink(shot, OK, checklist) or card_ink(shot, ERROR, checklist), "a ✔ or ✖ line per check"

    # "Hide", the rightmost text of the heading row, closes the card.
    hide = [x for x, _ in card_ink(shot, TEXT, (checklist[0], checklist[0] + 40))]
    press(app, max(hide) - 10, checklist[0] + 20)
    shot = settled(app, "desk-4-hidden", lambda s: len(frames(s)) == 2)
    assert frames(shot) == [listening, destination]
