"""The window as a person sees it: the real kesto-receiver under Xvfb receives
a batch from the test sender (one file with a wrong hash); screenshots are
checked for the listening dot, one frame per file, green and red results and
the validation card; the device name is edited and the mode tabs clicked."""
import json
import subprocess
import time

import pytest

from kesto_sender import connect_when_listening, sha256
from screen import ACCENT, CARD, ERROR, MUTED, OK, PANEL, TEXT, WELL

TOP_BAR_HEIGHT = 54
TAB_EDGE_Y = 18  # inside the tabs, above their labels
CARD_COLUMN = 30  # inside every card and row frame, clear of their rounded corners

PHOTO = bytes(range(256)) * 6
NOTES = b"shopping list\n" * 100
CLIP = b"\x00\x01" * 20_000
SONG = bytes(range(7, 250)) * 2_500  # sent in two halves, to be seen mid-way


def frames(shot):
    """Card and row frames of the central area, top to bottom."""
    return [run for run in shot.runs_down(CARD_COLUMN, CARD, TOP_BAR_HEIGHT) if run[1] - run[0] > 20]


def shows(shot, color, frame):
    """Text or shapes of this colour inside a frame."""
    y0, y1 = frame
    return shot.count_blended(color, CARD, (CARD_COLUMN, y0, shot.width - 20, y1)) > 10


def shows_solid(shot, color, frame):
    """A filled shape of exactly this colour inside a frame (the dot, a bar)."""
    y0, y1 = frame
    return shot.count(color, (CARD_COLUMN, y0, shot.width - 20, y1)) > 10


def bar_fraction(shot, frame):
    """How much of a row's progress track is filled, from the longest accent
    stretch across the row (the track spans the row inside its 14-point margins)."""
    track = shot.width - 2 * 20 - 2 * 14
    longest = max((end - start for y in range(*frame) for start, end in shot.runs_across(y, ACCENT)), default=0)
    return longest / track


def tab_fills(shot):
    """The lit (current) mode tab's fill in the top bar, as x ranges."""
    return [run for run in shot.runs_across(TAB_EDGE_Y, CARD, 600) if run[1] - run[0] > 20]


def test_window_opens_at_its_size_and_listens(receiver):
    assert receiver.geometry[2:] == (1000, 720)
    shot = receiver.wait_for("1-waiting", lambda s: len(frames(s)) == 2 and shows_solid(s, OK, frames(s)[0]))
    # Drawn, so the window's properties are all set.
    hints = subprocess.run(["xprop", "-id", receiver.window, "WM_NORMAL_HINTS", "WM_NAME", "WM_CLASS"],
                           env=receiver.env, check=True, capture_output=True, text=True).stdout
    assert "program specified minimum size: 760 by 560" in hints
    assert 'WM_NAME(STRING) = "KESTO"' in hints
    assert '"KESTO", "KESTO"' in hints
    icon = subprocess.run(["xprop", "-id", receiver.window, "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"],
                          env=receiver.env, check=True, capture_output=True, text=True).stdout
    assert icon.startswith("_NET_WM_ICON(CARDINAL) = 512, 512,"), "the 512 × 512 icon"

    listening, destination = frames(shot)
    assert shows_solid(shot, OK, listening), "the listening dot is green"
    assert not shows(shot, ERROR, listening)
    assert shot.count(ACCENT, (0, TOP_BAR_HEIGHT, shot.width, shot.height)) > 50, "the waiting logo"
    assert len(tab_fills(shot)) == 1


def test_batch_shows_a_row_per_file_results_and_validation(receiver):
    sender = connect_when_listening()
    welcome = sender.hello("Test iPhone", 4, len(PHOTO) + len(CLIP) + len(NOTES) + len(SONG))
    assert welcome["name"] == "Test Desk"
    assert sender.send_file("photo.jpg", "photo", PHOTO)["ok"] is True
    assert sender.send_file("clip.mov", "video", CLIP, digest=sha256(b"something else"))["ok"] is False
    assert sender.send_file("notes.txt", "document", NOTES)["ok"] is True

    sent = sender.send_half("song.mp3", "music", SONG)
    shot = receiver.wait_for("2-receiving", lambda s: len(frames(s)) == 6 and bar_fraction(s, frames(s)[2]) > 0.4)
    listening, _, song, notes, clip, photo = frames(shot)
    assert shows(shot, ACCENT, listening), "the session line"
    assert 0.45 < bar_fraction(shot, song) < 0.55, "the receiving row's progress bar, half full"
    assert not shows(shot, OK, song) and not shows(shot, ERROR, song)
    sender.content(SONG[sent:])
    assert sender.verify(sha256(SONG))["ok"] is True

    entries = [(n, sha256(d)) for n, d in [("photo.jpg", PHOTO), ("clip.mov", CLIP), ("notes.txt", NOTES),
                                            ("song.mp3", SONG)]]
    ack = sender.summary(entries)
    assert (ack["verified"], ack["failed"], ack["mismatch"]) == (3, 1, ["clip.mov"])
    shot = receiver.wait_for("3-validated", lambda s: len(frames(s)) == 7)
    listening, _, song, notes, clip, photo, validation = frames(shot)
    # Newest first: each row green or red by its result.
    for name, row in [("song", song), ("notes", notes), ("photo", photo)]:
        assert shows(shot, OK, row), f"{name} is verified"
        assert not shows(shot, ERROR, row), name
        assert not shows_solid(shot, ACCENT, row), f"{name} has no progress bar"
    assert shows(shot, ERROR, clip) and not shows(shot, OK, clip), "clip.mov failed"
    assert shows(shot, ERROR, validation) and not shows(shot, OK, validation), "the validation card names a problem"
    assert shows(shot, ACCENT, listening), "the session line"

    sender.bye()
    sender.close()
    shot = receiver.wait_for("4-session-ended", lambda s: not shows(s, ACCENT, frames(s)[0]))
    assert len(frames(shot)) == 7, "rows and validation stay after the session"
    assert not shows(shot, ACCENT, frames(shot)[0]), "the session line is gone"
    assert sorted(p.name for p in receiver.inbox.iterdir()) == ["notes.txt", "photo.jpg", "song.mp3"]


def test_device_name_field_saves_what_is_typed(receiver):
    shot = receiver.shot("5-before-edit")
    destination = frames(shot)[1]
    field = None
    for y in range(*destination):
        wells = [run for run in shot.runs_across(y, WELL) if run[1] - run[0] >= 200]
        if wells:
            field = ((wells[0][0] + wells[0][1]) // 2, y + 8)
            break
    assert field, "the device-name field"
    receiver.click(*field)
    receiver.select_all()
    receiver.xdotool("type", "--delay", "60", "Desk Two")

    deadline = time.monotonic() + 20
    while json.loads(receiver.settings.read_text())["device_name"] != "Desk Two" and time.monotonic() < deadline:
        time.sleep(0.2)
    saved = json.loads(receiver.settings.read_text())
    assert saved["device_name"] == "Desk Two"
    assert saved["dest"] == str(receiver.inbox)
    receiver.shot("5-device-name")


def test_mode_tabs_switch_the_central_view(receiver):
    shot = receiver.shot("6-receive-tab")
    [receive_tab] = tab_fills(shot)
    receive_frames = frames(shot)

    receiver.click(receive_tab[1] + 8 + 15, TOP_BAR_HEIGHT // 2)
    shot = receiver.wait_for("6-tolvar", lambda s: len(frames(s)) == 1)
    [tolvar_tab] = tab_fills(shot)
    assert tolvar_tab[0] > receive_tab[1], "the Tolvar tab, right of Receive, is lit"
    assert len(frames(shot)) == 1, "only the internet card"

    receiver.click(receive_tab[0] + 10, TOP_BAR_HEIGHT // 2)
    shot = receiver.wait_for("7-receive-again", lambda s: len(frames(s)) == 7)
    assert tab_fills(shot) == [receive_tab]
    assert frames(shot) == receive_frames, "the rows and the validation card are back"


def test_log_section_opens_on_click(receiver):
    shot = receiver.shot("8-log-closed")
    below = frames(shot)[-1][1]  # the log section follows the validation card
    log_area = (20, below + 30, shot.width - 20, shot.height)
    assert shot.count_blended(MUTED, PANEL, log_area) == 0, "closed at start"

    receiver.click(45, below + 8 + 8)
    shot = receiver.wait_for("8-log-open", lambda s: s.count_blended(MUTED, PANEL, log_area) > 50)
    assert shot.count_blended(MUTED, PANEL, log_area) > 50, "the log lines"


def destination_buttons(shot):
    """The labels of "Change…" and "Open folder", the last two texts of the
    destination row: (left, right, middle line) of each."""
    top = frames(shot)[1][0]
    row = (top + 27, top + 47)  # the destination row, under its heading
    middle = (row[0] + row[1]) // 2
    return [(left, right, middle) for left, right in shot.labels_across(TEXT, CARD, *row)[-2:]]


def open_folder_dialog(receiver, shot_name: str) -> str:
    """Clicks "Change…" of the destination card; the dialog's window id."""
    shot = receiver.shot(shot_name)
    change, _ = destination_buttons(shot)
    receiver.click((change[0] + change[1]) // 2, change[2])
    return receiver.xdotool("search", "--sync", "--onlyvisible", "--name",
                            "^Choose the destination folder$").split()[0]


def test_change_opens_the_folder_dialog_and_saves_the_pick(receiver):
    picked = receiver.folder / "picked"
    picked.mkdir()
    dialog = open_folder_dialog(receiver, "9-before-change")
    receiver.shot("9-folder-dialog")
    receiver.xdotool("windowfocus", "--sync", dialog)
    receiver.xdotool("key", "ctrl+l")
    receiver.xdotool("type", "--delay", "30", f"{picked}/")
    receiver.xdotool("key", "Return")

    deadline = time.monotonic() + 20
    while json.loads(receiver.settings.read_text())["dest"] != str(picked) and time.monotonic() < deadline:
        time.sleep(0.2)
    saved = json.loads(receiver.settings.read_text())
    assert saved["dest"] == str(picked)
    assert saved["device_name"] == "Desk Two"
    receiver.wait_for("9-changed", lambda s: len(frames(s)) == 7)

