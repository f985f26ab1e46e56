"""Names in any script show their glyphs: rows named in Chinese, Japanese,
Korean, Arabic, Hebrew, Devanagari, Thai and emoji are drawn, without any
input, once their glyphs are baked, and none of them looks like a row whose
name is the same number of U+FFFD replacement glyphs."""
import pytest

from kesto_sender import connect_when_listening
from screen import CARD, TEXT

TOP_BAR_HEIGHT = 54
CARD_COLUMN = 30  # inside every card and row frame, clear of their rounded corners

REPLACEMENT = "\ufffd" * 4 + ".txt"
# Four code points each, as the replacement name has: drawn with the fallback
# glyph, a name would look exactly like it.
SESSIONS = [
    ("scripts-cjk", ["中文名字.txt", "繁體檔案.txt", "かなカナ.txt", "한국어명.txt"]),
    ("scripts-others", ["ملفي.txt", "שלום.txt", "भारत.txt", "สวัส.txt", "😀🎉🌸🚀.txt"]),
]


def frames(shot):
    """Card and row frames of the central area, top to bottom."""
    return [run for run in shot.runs_down(CARD_COLUMN, CARD, TOP_BAR_HEIGHT) if run[1] - run[0] > 20]


def name_pixels(shot, frame):
    """The left half of a row (icon and name), relative to the row's top."""
    y0, y1 = frame
    return [shot.at(x, y) for y in range(y0, y1) for x in range(CARD_COLUMN, shot.width // 2)]


def rows_differ_from_replacement(shot, count):
    rows = frames(shot)[2:]
    if len(rows) != count + 1:
        return False
    *named, replacement = rows  # newest first: the replacement row was sent first
    reference = name_pixels(shot, replacement)
    return all(name_pixels(shot, row) != reference for row in named)


@pytest.mark.parametrize("shot_name,names", SESSIONS)
def test_names_in_any_script_show_their_glyphs(receiver, shot_name, names):
    sender = connect_when_listening()
    sender.hello("Test iPhone", len(names) + 1, 10 * (len(names) + 1))
    for name in [REPLACEMENT, *names]:
        assert sender.send_file(name, "document", b"0123456789")["ok"] is True
    sender.bye()
    sender.close()
    shot = receiver.wait_for(shot_name, lambda s: rows_differ_from_replacement(s, len(names)))
    rows = frames(shot)[2:]
    assert len(rows) == len(names) + 1, "a row per file"
    *named, replacement = rows
    reference = name_pixels(shot, replacement)
    for name, row in zip(reversed(names), named):
        own_glyphs = name_pixels(shot, row) != reference
        assert own_glyphs, f"{name} looks like {REPLACEMENT}"
        y0, y1 = row
        assert shot.count_blended(TEXT, CARD, (CARD_COLUMN, y0, shot.width // 2, y1)) > 30, name
