"""The window with what real senders and users bring: texts at their stated
sizes, a deep destination folder, long file and device names, names in many
scripts, a batch with many mismatches next to the open log, a session cut
mid-file and a new session after the list was scrolled. Each test starts its
own receiver, looks at its screenshots as a person would (colours, where
text ink starts and ends, what a crop of the screen holds) and stops it."""
import json
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
from PIL import ImageFont

from kesto_sender import connect_when_listening, sha256
from screen import (ACCENT, CARD, DEJAVU_SANS, ERROR, HEADER, MUTED, OK, PANEL, TEXT, WELL, consecutive_runs,
                    dejavu_ink_width, differing_pixels, ink_size)

MARGIN = 20  # the central area's inner margin, left and right
BOTTOM_MARGIN = 16  # the central area's inner margin at the bottom
SCROLLBAR = 14  # the toolkit's scroll bar width
CARD_MARGIN = 16  # inside a card, left and right
ROW_MARGIN = 14  # inside a row frame, left and right
CARD_COLUMN = 30  # inside every card and row frame, clear of their rounded corners
LOGO_SIZE = 26  # the top bar's logo, left of "KESTO"
SYMBOLA = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"  # the kind glyphs' font
MINIMUM = (760, 560)
DIALOG_TITLE = "^Choose the destination folder$"


@pytest.fixture
def short_folder():
    """A folder with a short path, so that the destinations under it are shown whole."""
    base = Path(tempfile.mkdtemp(prefix="k", dir="/tmp"))
    yield base
    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def start(short_folder, start_receiver):
    """Starts a receiver whose destination is in the short folder, unless given."""
    def start_in_short_folder(name: str = "app", **settings):
        settings.setdefault("dest", short_folder / name)
        return start_receiver(name, **settings)
    return start_in_short_folder


# What the screen shows.

def ink(shot, color, background, box):
    """Text of this colour: the strict tolerance keeps the anti-aliased edges
    of COLOR_TEXT from passing for COLOR_MUTED."""
    return shot.ink(color, background, box, tolerance=4)


def central_top(shot) -> int:
    """The first line of the central area, under the top bar."""
    return next((y for y in range(shot.height) if shot.at(5, y) == PANEL), shot.height)


def frames(shot):
    """Card and row frames of the central area, top to bottom."""
    return [run for run in shot.runs_down(CARD_COLUMN, CARD, central_top(shot)) if run[1] - run[0] > 20]


def columns(pixels) -> list[int]:
    return sorted({x for x, _ in pixels})


def text_lines(pixels) -> list[tuple[int, int]]:
    """Bands [y0, y1) of consecutive screen lines that hold ink."""
    return consecutive_runs(y for _, y in pixels)


def card_inner_right(shot) -> int:
    return shot.width - MARGIN - CARD_MARGIN


def row_inner_right(shot) -> int:
    return shot.width - MARGIN - ROW_MARGIN


def past_the_card(shot, color, band) -> list[tuple[int, int]]:
    """Ink of this colour right of a card's inner edge: over the card's margin
    or over the panel beside the card. Anti-aliasing may reach one pixel out."""
    y0, y1 = band
    return (ink(shot, color, CARD, (card_inner_right(shot) + 1, y0, shot.width - MARGIN, y1)) +
            ink(shot, color, PANEL, (shot.width - MARGIN, y0, shot.width, y1)))


def settled(app, name, seen=lambda shot: True, deadline_seconds=20):
    """The first of two equal screenshots in a row once `seen` holds: the
    window has drawn what it was waiting for and nothing moves any more."""
    def holds(shot):
        # A shot taken while the window redraws may lack what `seen` looks in.
        try:
            return seen(shot)
        except (IndexError, ValueError):
            return False

    previous = app.wait_for(name, holds, deadline_seconds)
    deadline = time.monotonic() + deadline_seconds
    while time.monotonic() < deadline:
        time.sleep(0.3)
        shot = app.shot(name)
        if shot.pixels == previous.pixels and holds(shot):
            return shot
        previous = shot
    return previous


def drawn_at_size(app, width, height, name, count=2):
    """Resizes the window and waits until it is drawn at that size with at
    least `count` frames."""
    app.resize(width, height)
    return settled(app, name, lambda s: s.at(5, s.height - 1) == PANEL and len(frames(s)) >= count)


def dejavu_vertical_metrics(em_pixels: float) -> tuple[float, float]:
    """Ascent and line height (ascent plus descent) of DejaVu Sans at an em of that many pixels."""
    units = ImageFont.truetype(DEJAVU_SANS, 2048)  # its em has 2048 units
    ascent, descent = units.getmetrics()
    return ascent * em_pixels / 2048, (ascent + descent) * em_pixels / 2048


# The destination card.

def destination_row(shot):
    """The path row of the destination card: its band and the ink columns of
    the path, the free-space label and the "Change…" and "Open folder"
    labels (empty when not in the window)."""
    top, bottom = frames(shot)[1]
    box = (MARGIN, top, shot.width, bottom)
    muted = ink(shot, MUTED, CARD, box)
    text = ink(shot, TEXT, CARD, box)
    heading, band = text_lines(muted + text)[:2]  # "DESTINATION", then the path row
    free = columns(p for p in muted if band[0] <= p[1] < band[1])
    row_text = columns(p for p in text if band[0] <= p[1] < band[1])
    if not free:
        return band, row_text, [], []
    return band, [x for x in row_text if x < free[0]], free, [x for x in row_text if x > free[-1]]


def click_change(app, shot) -> str:
    """Clicks "Change…"; the folder dialog's window id."""
    band, _, free, buttons = destination_row(shot)
    assert free and buttons, "the free-space label and \"Change…\" are in the window"
    # "Change…" comes first, then "Open folder", further than a space away.
    split = next((i for i in range(1, len(buttons)) if buttons[i] - buttons[i - 1] > 10), len(buttons))
    change = buttons[:split]
    app.click((change[0] + change[-1]) // 2, (band[0] + band[1]) // 2)
    return app.xdotool("search", "--sync", "--onlyvisible", "--name", DIALOG_TITLE).split()[0]


def close_dialog(app, dialog: str):
    app.xdotool("windowfocus", "--sync", dialog)
    app.xdotool("key", "Escape")
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", DIALOG_TITLE], env=app.env,
                               capture_output=True, text=True, timeout=30)
        if not found.stdout.split():
            return
        time.sleep(0.2)
    raise AssertionError("the folder dialog did not close")


def deep_folder(base: Path, length: int, name: str) -> Path:
    """An existing folder called `name`, nested under `base` until its path has `length` characters."""
    path, depth = base, 0
    while len(str(path / name)) < length:
        path = path / f"nested folder {depth:02d}"
        depth += 1
    path = path / name
    path.mkdir(parents=True)
    return path


def same_ink(first: set, second: set, shift: int) -> float:
    """How alike two sets of ink pixels (x, y) are, the second moved by `shift`
    in x: the smaller share of either's pixels that the other has within one
    pixel across, which forgives the same text drawn at another sub-pixel offset."""
    moved = {(x + shift, y) for x, y in second}

    def share(pixels, pool):
        return sum(any((x + dx, y) in pool for dx in (-1, 0, 1)) for x, y in pixels) / max(len(pixels), 1)
    return min(share(first, moved), share(moved, first))


# Rows.

def name_and_right_group(shot, frame):
    """Ink columns of a row's text line: the icon and name (COLOR_TEXT), and the
    right-hand group (sizes and notes in COLOR_MUTED, results in COLOR_OK or COLOR_ERROR)."""
    y0, y1 = frame
    bar = [y for y in range(y0, y1) if shot.count(ACCENT, (MARGIN, y, shot.width - MARGIN, y + 1)) > 0]
    box = (MARGIN, y0, shot.width, bar[0] if bar else y1)
    name = columns(ink(shot, TEXT, CARD, box))
    group = columns(ink(shot, MUTED, CARD, box) + ink(shot, OK, CARD, box) + ink(shot, ERROR, CARD, box))
    return name, group


def bar_fraction(shot, frame):
    """How much of a row's progress track is filled, from the longest accent stretch across the row."""
    track = shot.width - 2 * MARGIN - 2 * ROW_MARGIN
    longest = max((end - start for y in range(*frame) for start, end in shot.runs_across(y, ACCENT)), default=0)
    return longest / track


def shows(shot, color, frame):
    y0, y1 = frame
    return shot.count_blended(color, CARD, (CARD_COLUMN, y0, shot.width - MARGIN, y1)) > 10


def names_differ(shot, frame, other) -> int:
    """How many pixels differ between the kind glyphs and names of two rows of
    one height: the rows from their left edge to where the first right-hand group starts."""
    end = min(name_and_right_group(shot, row)[1][0] for row in (frame, other)) - 2
    return differing_pixels(shot.crop((MARGIN, frame[0], end, frame[1])),
                            shot.crop((MARGIN, other[0], end, other[1])))


# Senders.

def send_garbage():
    """A connection that does not greet: the receiver logs it and hangs up."""
    sender = connect_when_listening()
    sender.send({"t": "NOT-HELLO"})
    try:
        sender.receive()
    except (ConnectionError, OSError):
        pass
    sender.close()


# The tests.

def listening_and_waiting(shot):
    """Drawn: the listening card with its green dot and the destination card."""
    found = frames(shot)
    return len(found) == 2 and shot.count(OK, (MARGIN, found[0][0], shot.width, found[0][1])) > 10


def test_texts_are_drawn_at_their_stated_size(start):
    app = start()
    shot = settled(app, "rw-1-sizes", listening_and_waiting)
    top = central_top(shot)

    # "KESTO", the only COLOR_TEXT of the top bar's left half, at 24 points.
    kesto = columns(ink(shot, TEXT, HEADER, (MARGIN + LOGO_SIZE, 0, shot.width // 2, top)))
    assert kesto, "\"KESTO\" in the top bar"
    assert abs((kesto[-1] - kesto[0] + 1) - dejavu_ink_width("KESTO", 24)) <= 1, \
        f"\"KESTO\" is {kesto[-1] - kesto[0] + 1} pixels wide, DejaVu Sans at 24 is {dejavu_ink_width('KESTO', 24)}"

    # "TRANSFERS", the heading under the destination card, at 11 points.
    destination_bottom = frames(shot)[1][1]
    heading = ink(shot, MUTED, PANEL, (MARGIN, destination_bottom, shot.width // 3, destination_bottom + 40))
    assert heading, "\"TRANSFERS\" under the destination card"
    heading_columns = columns(heading)
    width = heading_columns[-1] - heading_columns[0] + 1
    assert abs(width - dejavu_ink_width("TRANSFERS", 11)) <= 1, \
        f"\"TRANSFERS\" is {width} pixels wide, DejaVu Sans at 11 is {dejavu_ink_width('TRANSFERS', 11)}"

    # The waiting logo's ring starts 24 points under the list's top, which is
    # the heading's line (its baseline is under its ink) and a 4-point gap.
    baseline = max(y for _, y in heading) + 1
    ascent, line_height = dejavu_vertical_metrics(11)
    list_top = baseline - ascent + line_height + 4
    middle = shot.width // 2
    ring = ink(shot, ACCENT, PANEL, (middle - 40, destination_bottom + 40, middle + 40, shot.height))
    assert ring, "the waiting logo"
    ring_inset = 40 / 2 - (0.42 * 40 + 0.11 * 40 / 2)  # from the logo's square to the ring's outer edge
    gap = min(y for _, y in ring) - ring_inset - list_top
    assert abs(gap - 24) <= 1.5, f"the gap above the waiting logo is {gap:.1f} points"

    # A row's kind glyph, 🎬 for a video, at 16 points.
    sender = connect_when_listening()
    sender.hello("Test iPhone", 1, len(NOTE))
    assert sender.send_file("clip.mov", "video", NOTE)["ok"] is True
    sender.bye()
    sender.close()
    shot = settled(app, "rw-1-sizes-row", lambda s: len(frames(s)) == 3)
    row = frames(shot)[2]
    glyph = ink(shot, TEXT, CARD, (MARGIN + ROW_MARGIN - 2, row[0], MARGIN + ROW_MARGIN + 40, row[1]))
    glyph_columns = columns(glyph)
    gaps = [i for i in range(1, len(glyph_columns)) if glyph_columns[i] - glyph_columns[i - 1] > 3]
    icon = [p for p in glyph if p[0] < glyph_columns[gaps[0]]] if gaps else glyph  # the name starts after a gap
    size = (max(x for x, _ in icon) - min(x for x, _ in icon) + 1,
            max(y for _, y in icon) - min(y for _, y in icon) + 1)
    expected = ink_size(SYMBOLA, "\U0001F3AC", 16)
    assert all(abs(a - b) <= 1 for a, b in zip(size, expected)), \
        f"the kind glyph is {size[0]} × {size[1]} pixels, Symbola's at 16 is {expected[0]} × {expected[1]}"


def test_long_destination_path_gives_way_at_the_minimum_size(start, short_folder):
    folder_name = "Photos 2026"
    reference = start("reference", dest=short_folder / folder_name)
    reference_shot = drawn_at_size(reference, *MINIMUM, "rw-2-short-destination")
    whole_band, whole_path, _, _ = destination_row(reference_shot)
    reference.stop()

    deep = deep_folder(short_folder, 300, folder_name)
    assert 295 <= len(str(deep)) <= 320
    app = start(dest=deep)
    shot = drawn_at_size(app, *MINIMUM, "rw-2-long-destination")
    band, path, free, button = destination_row(shot)
    assert free, "the free-space label is in the window"
    assert free[-1] <= card_inner_right(shot), "the free-space label is inside the card"
    assert button, "\"Change…\" is in the window"
    assert button[-1] <= card_inner_right(shot), "\"Change…\" is inside the card"
    assert path and path[-1] < free[0] - 2, "the path ends before the free-space label"
    assert not past_the_card(shot, TEXT, band) and not past_the_card(shot, MUTED, band)

    # Shortened in the middle: it starts and ends like the path to a folder
    # of the same name right in the short folder, which is shown whole.
    lines = (min(band[0], whole_band[0]), max(band[1], whole_band[1]))
    head = (MARGIN + CARD_MARGIN, lines[0], MARGIN + CARD_MARGIN + 60, lines[1])
    assert differing_pixels(shot.crop(head), reference_shot.crop(head)) <= 5, "the path's start is kept"
    end = set(ink(shot, TEXT, CARD, (path[-1] - 60, lines[0], path[-1] + 1, lines[1])))
    whole_end = set(ink(reference_shot, TEXT, CARD, (whole_path[-1] - 60, lines[0], whole_path[-1] + 1, lines[1])))
    shift = path[-1] - whole_path[-1]
    same = max(same_ink(end, whole_end, shift + nudge) for nudge in range(-2, 3))
    assert same > 0.9, f"the folder's own name ends the path (alike: {same:.2f})"

    dialog = click_change(app, shot)
    app.shot_screen("rw-2-folder-dialog")
    close_dialog(app, dialog)
    settled(app, "rw-2-after-dialog", listening_and_waiting)
    assert json.loads(app.settings.read_text())["dest"] == str(deep), "cancelled: nothing changes"


LONG_NAME = ("Summer holiday in the mountains with the whole family, day " * 4)[:196] + ".mov"
CLIP = b"\x00\x01" * 20_000


def test_long_name_and_saved_as_note_do_not_overlap(start):
    app = start()
    sender = connect_when_listening()
    sender.hello("Test iPhone", 2, 2 * len(CLIP))
    assert sender.send_file(LONG_NAME, "video", CLIP)["ok"] is True
    assert sender.send_file(LONG_NAME, "video", CLIP)["ok"] is True
    sender.bye()
    sender.close()
    saved = {p.name for p in app.inbox.iterdir()}
    assert saved == {LONG_NAME, LONG_NAME[:-4] + " (2).mov"}, "the second is stored under a numbered name"

    for width, height in [(1000, 720), MINIMUM]:
        shot = drawn_at_size(app, width, height, f"rw-3-long-names-{width}x{height}", count=4)
        found = frames(shot)
        # Text drawn over a row's left margin would split its frame.
        assert len(found) == 4, f"at {width} × {height}: the two row frames, whole"
        newest, first = found[2:]
        for label, row in [("the row saved under a numbered name", newest), ("the row saved as named", first)]:
            name, group = name_and_right_group(shot, row)
            assert name and name[-1] > MARGIN + ROW_MARGIN + 100, f"{label}: the name shows"
            assert group, f"{label}: the right-hand group shows"
            assert shows(shot, OK, row), f"{label}: verified"
            assert name[-1] < group[0] - 2, f"{label} at {width} × {height}: the name ends at {name[-1]}, " \
                                            f"the right-hand group starts at {group[0]}"
            assert group[-1] <= row_inner_right(shot), f"{label}: the right-hand group is inside the row"


# Six code points each, so that a name whose glyphs are all missing draws
# exactly like a name of six fallback glyphs.
FALLBACK = "\uFFFD" * 6
MISSING = "\uE000" * 6  # private use: no font has a glyph for it
SCRIPTS = [
    # (device name in HELLO, [(script, file name)]); the second device name has no glyphs.
    ("测试手机", [("Latin", "Report"), ("Chinese", "中文文件名称"), ("Japanese", "写真のメモ帳"),
                  ("Korean", "한국어파일명"), ("fallback", FALLBACK), ("missing", MISSING)]),
    ("\uE000" * 4, [("Cyrillic", "Привет"), ("Arabic", "ملفاتي"), ("Hebrew", "הקבצים"),
                    ("Devanagari", "नमस्ते"), ("Thai", "สวัสดี"), ("emoji", "🎉🎂🎈🌟🍕🚀"),
                    ("fallback", FALLBACK), ("missing", MISSING)]),
]
NOTE = b"note"


def test_names_in_any_script_are_drawn_with_their_glyphs(start):
    app = start(device_name="测试电脑")
    app.resize(1000, 900)  # room for every row of a session
    session_lines = []
    for number, (device, names) in enumerate(SCRIPTS, 1):
        sender = connect_when_listening()
        sender.hello(device, 8, 8 * len(NOTE))  # the same session line but for the device
        for _, name in names:
            assert sender.send_file(name, "document", NOTE)["ok"] is True
        shot = settled(app, f"rw-4-scripts-{number}",
                       lambda s: len(frames(s)) == 2 + len(names) and shows(s, ACCENT, frames(s)[0]))
        rows = frames(shot)[2:]
        assert len(rows) == len(names)
        assert len({bottom - top for top, bottom in rows}) == 1, "rows of one height"
        drawn = dict(zip([script for script, _ in reversed(names)], rows))  # newest first
        like_missing = [f"{script} like {reference}" for script, _ in names if script not in ("fallback", "missing")
                        for reference in ("fallback", "missing")
                        if names_differ(shot, drawn[script], drawn[reference]) <= 30]
        assert not like_missing, "names drawn like a row of fallback or missing glyphs: " + ", ".join(like_missing)
        listening = frames(shot)[0]
        accent = ink(shot, ACCENT, CARD, (MARGIN, listening[0], shot.width, listening[1]))
        session_lines.append((shot, text_lines(accent)[0]))
        sender.bye()
        sender.close()
        for stored in app.inbox.iterdir():  # the same names next time, not numbered ones
            stored.unlink()

    # The sender's device name in the session line.
    (first, first_band), (second, second_band) = session_lines
    band = (min(first_band[0], second_band[0]), max(first_band[1], second_band[1]))
    box = (MARGIN, band[0], first.width - MARGIN, band[1])
    assert differing_pixels(first.crop(box), second.crop(box)) > 30, \
        "the Chinese device name in the session line is drawn like missing glyphs"

    # This receiver's device name in the listening line.
    chinese = settled(app, "rw-4-device-name-chinese", lambda s: not shows(s, ACCENT, frames(s)[0]))
    app.stop()
    missing = start("missing", device_name="\uE000" * 4)
    missing_shot = settled(missing, "rw-4-device-name-missing", listening_and_waiting)
    top, bottom = frames(chinese)[0]
    assert frames(missing_shot)[0] == (top, bottom)
    box = (MARGIN, top, chinese.width - MARGIN, bottom)
    assert differing_pixels(chinese.crop(box), missing_shot.crop(box)) > 30, \
        "the Chinese device name in the listening line is drawn like missing glyphs"


MISMATCHED = [f"IMG_{i:04d} from the holiday album.jpg" for i in range(1, 51)]


def log_band(shot, header_bottom):
    """Lines of the open log: COLOR_MUTED ink under the section's header."""
    return ink(shot, MUTED, PANEL, (MARGIN, header_bottom, shot.width - MARGIN, shot.height))


def newest_line_cut(shot, header_bottom) -> str:
    """Why the log's newest line is not shown whole, or nothing. The log ends
    with two connections that did not greet, each logged in two lines, so the
    newest line must look exactly like the line two above it."""
    lines = text_lines(log_band(shot, header_bottom))
    if len(lines) < 3:
        return f"only {len(lines)} log lines show"
    newest, same_text = lines[-1], lines[-3]
    if newest[1] - newest[0] != same_text[1] - same_text[0]:
        return f"the newest line's ink is {newest[1] - newest[0]} pixels high, the same line's above it " \
               f"{same_text[1] - same_text[0]}"
    def crop(band):  # the text, left of the log's scroll bar
        return shot.crop((MARGIN, band[0], shot.width - MARGIN - SCROLLBAR, band[1]))
    return "the newest line differs from the same line above it" if crop(newest) != crop(same_text) else ""


def test_validation_card_and_open_log_fit_the_window(start):
    app = start()
    sender = connect_when_listening()
    sender.hello("Test iPhone", len(MISMATCHED), len(MISMATCHED) * len(NOTE))
    for name in MISMATCHED:
        assert sender.send_file(name, "photo", NOTE, digest=sha256(b"something else"))["ok"] is False
    ack = sender.summary([(name, sha256(NOTE)) for name in MISMATCHED])
    assert len(ack["mismatch"]) == 50 and ack["failed"] == 50
    sender.bye()
    sender.close()

    shot = drawn_at_size(app, *MINIMUM, "rw-5-validation")
    validation = frames(shot)[-1]
    assert shows(shot, ERROR, validation), "the validation card"
    header = validation[1] + 8  # the log section's header, under an 8-point gap
    app.click(45, header + 9)
    shot = settled(app, "rw-5-log-open", lambda s: len(log_band(s, header + 24)) > 50)
    send_garbage()
    send_garbage()

    for height in range(MINIMUM[1], 721, 40):
        shot = drawn_at_size(app, MINIMUM[0], height, f"rw-5-log-open-760x{height}", count=3)
        validation = frames(shot)[-1]
        assert shows(shot, ERROR, validation), f"at 760 × {height}: the validation card"
        assert not past_the_card(shot, ERROR, validation), \
            f"at 760 × {height}: the validation card's text runs past the card"
        assert shot.count(ERROR, (0, validation[1], shot.width, validation[1] + 8)) == 0
        header = validation[1] + 8
        lines = log_band(shot, header + 24)
        assert lines, f"at 760 × {height}: the log's lines"
        bottom = (0, height - BOTTOM_MARGIN, shot.width, height)
        assert shot.count(PANEL, bottom) == shot.width * BOTTOM_MARGIN, \
            f"at 760 × {height}: the window's bottom margin shows only the panel"
        assert max(y for _, y in lines) < height - BOTTOM_MARGIN
        cut = newest_line_cut(shot, header + 24)
        assert not cut, f"at 760 × {height}: {cut}"

        # A new log line arrives: the log's end moves, still inside the window.
        log_area = (MARGIN, header + 24, shot.width - MARGIN, height)
        before = shot.crop(log_area)
        send_garbage()
        shot = settled(app, f"rw-5-new-log-line-760x{height}", lambda s: s.crop(log_area) != before)
        assert shot.crop(log_area) != before, f"at 760 × {height}: the newest log line shows"
        assert shot.count(PANEL, bottom) == shot.width * BOTTOM_MARGIN, \
            f"at 760 × {height}: after a new log line, the window's bottom margin shows only the panel"
        cut = newest_line_cut(shot, header + 24)
        assert not cut, f"at 760 × {height}, after a new log line: {cut}"


SONG = bytes(range(7, 250)) * 8_000


def test_a_session_cut_mid_file_marks_the_row_interrupted(start):
    app = start()
    sender = connect_when_listening()
    sender.hello("Test iPhone", 2, len(NOTE) + len(SONG))
    assert sender.send_file("notes.txt", "document", NOTE)["ok"] is True
    sent = sender.send_half("song.mp3", "music", SONG)

    def half_received(shot):
        return len(frames(shot)) == 4 and bar_fraction(shot, frames(shot)[2]) > 0.4

    # Progress is reported at most every 100 ms, on the next piece: on a busy
    # machine the half may not show yet, so a byte now and then until it does.
    limit = sent + 50
    while sent < limit and not half_received(app.shot("rw-6-receiving")):
        time.sleep(0.2)
        sender.content(SONG[sent:sent + 1])
        sent += 1
    shot = settled(app, "rw-6-receiving", half_received)
    song = frames(shot)[2]
    name, group = name_and_right_group(shot, song)
    speed = columns(ink(shot, MUTED, CARD, (MARGIN, song[0], shot.width, song[1])))
    assert speed and group[-1] == speed[-1], "while receiving, the speed is the rightmost text"
    assert not shows(shot, ERROR, song)

    sender.close()
    shot = settled(app, "rw-6-interrupted", lambda s: not shows(s, ACCENT, frames(s)[0]))
    listening, _, song, notes = frames(shot)
    assert 0.45 < bar_fraction(shot, song) < 0.55, "the row keeps its progress bar"
    assert shot.count(WELL, (MARGIN, song[0], shot.width - MARGIN, song[1])) > 10, "and its track"
    y0, y1 = song
    bar_top = min(y for y in range(y0, y1) if shot.count(ACCENT, (MARGIN, y, shot.width - MARGIN, y + 1)))
    error = columns(ink(shot, ERROR, CARD, (MARGIN, y0, shot.width, bar_top)))
    muted = columns(ink(shot, MUTED, CARD, (MARGIN, y0, shot.width, bar_top)))
    assert error, "\"interrupted\" in COLOR_ERROR on the row's text line"
    assert error[-1] <= row_inner_right(shot)
    assert not muted or muted[-1] < error[0], "no speed: only the size, left of \"interrupted\""
    assert shows(shot, OK, notes) and not shows(shot, ERROR, notes), "the finished row is untouched"


def newest_first_names(count: int, session: int) -> list[str]:
    """Short names, then one long name: the session's newest row is the one with the long name."""
    return [f"s{session}-{i:02d}.bin" for i in range(1, count)] + \
        [f"the newest file of session {session}, which has a long name.bin"]


def name_end(shot, frame) -> int:
    name, _ = name_and_right_group(shot, frame)
    return name[-1] if name else 0


LONG_NAME_END = 300  # the long names end right of this, the short ones well left of it


def send_session(session: int, count: int):
    sender = connect_when_listening()
    sender.hello("Test iPhone", count, count * len(NOTE))
    for name in newest_first_names(count, session):
        assert sender.send_file(name, "document", NOTE)["ok"] is True
    sender.bye()
    sender.close()


def test_a_new_session_scrolls_the_list_to_its_top(start):
    app = start()
    send_session(1, 30)
    shot = settled(app, "rw-7-first-session",
                   lambda s: len(frames(s)) > 4 and name_end(s, frames(s)[2]) > LONG_NAME_END)
    list_top, row_bottom = frames(shot)[2]
    assert name_end(shot, (list_top, row_bottom)) > LONG_NAME_END, "the newest row on top"

    app.xdotool("mousemove", str(app.geometry[0] + shot.width // 2), str(app.geometry[1] + list_top + 60))
    time.sleep(0.1)
    app.xdotool("click", "--repeat", "5", "--delay", "100", "5")
    app.park_pointer()
    shot = settled(app, "rw-7-scrolled", lambda s: name_end(s, frames(s)[2]) < LONG_NAME_END)
    assert name_end(shot, frames(shot)[2]) < LONG_NAME_END, "scrolled: the newest row is out of view"

    # The whole second session arrives while the window is busy with the
    # folder dialog, so that its first frame already has every row.
    dialog = click_change(app, shot)
    send_session(2, 30)
    close_dialog(app, dialog)
    shot = settled(app, "rw-7-second-session",
                   lambda s: frames(s)[2] == (list_top, row_bottom) and name_end(s, frames(s)[2]) > LONG_NAME_END)
    assert frames(shot)[2] == (list_top, row_bottom), "the first row is right under the heading, whole"
    assert name_end(shot, frames(shot)[2]) > LONG_NAME_END, "it is the second session's newest row"


LONG_DEVICE = ("Workstation of the photography department, second floor, room " * 3)[:150]
LONG_SENDER = ("iPhone of the photography department's travelling photographer " * 3)[:150]


def test_long_device_names_stay_inside_the_listening_card(start):
    app = start(device_name=LONG_DEVICE)
    sender = connect_when_listening()
    sender.hello(LONG_SENDER, 1, len(NOTE))
    for width, height in [(1000, 720), MINIMUM]:
        shot = drawn_at_size(app, width, height, f"rw-8-long-device-names-{width}x{height}")
        shot = settled(app, f"rw-8-long-device-names-{width}x{height}", lambda s: shows(s, ACCENT, frames(s)[0]))
        listening = frames(shot)[0]
        for line, color in [("listening line", TEXT), ("session line", ACCENT)]:
            assert shot.count_blended(color, CARD, (MARGIN, listening[0], shot.width, listening[1])) > 100, line
            assert not past_the_card(shot, color, listening), f"at {width} × {height}: the {line} leaves its card"
    sender.bye()
    sender.close()
