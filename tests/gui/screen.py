"""What the test sees of the screen: screenshots of the Xvfb root window read
as RGB pixels, and the colours and shapes a person would look for."""
import os
import subprocess
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def hex_rgb(text: str) -> tuple[int, int, int]:
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


TEXT = hex_rgb("#E8EAF0")
MUTED = hex_rgb("#8A93A6")
ACCENT = hex_rgb("#5B8CFF")
OK = hex_rgb("#34D399")
ERROR = hex_rgb("#F87171")
CARD = hex_rgb("#161A22")
PANEL = hex_rgb("#0A0C10")
HEADER = hex_rgb("#12151C")
WELL = hex_rgb("#0E1016")


@dataclass
class Shot:
    width: int
    height: int
    pixels: bytes
    path: Path

    def at(self, x: int, y: int) -> tuple[int, int, int]:
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])

    def count(self, color, box, tolerance=0) -> int:
        """Pixels within `tolerance` of `color` on every channel inside box (x0, y0, x1, y1)."""
        x0, y0, x1, y1 = box
        found = 0
        for y in range(y0, y1):
            for x in range(x0, x1):
                if all(abs(a - b) <= tolerance for a, b in zip(self.at(x, y), color)):
                    found += 1
        return found

    def count_blended(self, color, background, box, tolerance=8) -> int:
        """Pixels that are `color` drawn over `background` with at least half
        coverage, as anti-aliased text is."""
        return len(self.ink(color, background, box, tolerance))

    def ink(self, color, background, box, tolerance=8) -> list[tuple[int, int]]:
        """The pixels (x, y) counted by count_blended."""
        x0, y0, x1, y1 = box
        x0, y0, x1, y1 = max(x0, 0), max(y0, 0), min(x1, self.width), min(y1, self.height)
        delta = [c - b for c, b in zip(color, background)]
        norm = sum(d * d for d in delta)
        found = []
        for y in range(y0, y1):
            for x in range(x0, x1):
                pixel = self.at(x, y)
                if pixel == background:
                    continue
                alpha = sum((p - b) * d for p, b, d in zip(pixel, background, delta)) / norm
                if alpha >= 0.5 and all(abs(p - (b + alpha * d)) <= tolerance
                                        for p, b, d in zip(pixel, background, delta)):
                    found.append((x, y))
        return found

    def crop(self, box) -> list[bytes]:
        """The pixels of box (x0, y0, x1, y1), one bytes object per line."""
        x0, y0, x1, y1 = box
        return [self.pixels[(y * self.width + x0) * 3:(y * self.width + x1) * 3] for y in range(y0, y1)]

    def runs_down(self, x: int, color, y0=0, y1=None) -> list[tuple[int, int]]:
        """Vertical stretches [start, end) of exactly `color` in column x."""
        runs, start = [], None
        for y in range(y0, y1 or self.height):
            if self.at(x, y) == color:
                start = y if start is None else start
            elif start is not None:
                runs.append((start, y))
                start = None
        if start is not None:
            runs.append((start, y1 or self.height))
        return runs

    def runs_across(self, y: int, color, x0=0, x1=None) -> list[tuple[int, int]]:
        runs, start = [], None
        for x in range(x0, x1 or self.width):
            if self.at(x, y) == color:
                start = x if start is None else start
            elif start is not None:
                runs.append((start, x))
                start = None
        if start is not None:
            runs.append((start, x1 or self.width))
        return runs

    def labels_across(self, color, background, y0: int, y1: int, gap: int = 10) -> list[tuple[int, int]]:
        """The labels drawn in `color` over `background` between lines y0 and y1,
        left to right, as column ranges [left, right]: runs of inked columns, where
        a space inside a label is narrower than `gap` and the gap between two
        buttons is wider."""
        inked = [x for x in range(20, self.width - 20)
                 if self.count_blended(color, background, (x, y0, x + 1, y1)) > 0]
        labels = []
        for x in inked:
            if labels and x - labels[-1][1] <= gap:
                labels[-1][1] = x
            else:
                labels.append([x, x])
        return [(left, right) for left, right in labels]

    def bounds(self, color, box=None) -> tuple[int, int, int, int] | None:
        """The smallest box (x0, y0, x1, y1) holding every pixel of exactly
        `color` inside box (the whole shot by default); None when there is none."""
        x0, y0, x1, y1 = box or (0, 0, self.width, self.height)
        target = bytes(color)
        found = None
        for y in range(y0, y1):
            line = self.pixels[(y * self.width + x0) * 3:(y * self.width + x1) * 3]
            first = line.find(target)
            while first != -1 and first % 3:
                first = line.find(target, first + 1)
            if first == -1:
                continue
            last = line.rfind(target)
            while last % 3:
                last = line.rfind(target, 0, last + 2)
            left, right = x0 + first // 3, x0 + last // 3 + 1
            found = (left, y, right, y + 1) if found is None else (
                min(found[0], left), found[1], max(found[2], right), y + 1)
        return found


@contextmanager
def xvfb(width: int, height: int):
    """An Xvfb display of that size for the block; its name (":N")."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    try:
        assert number, "Xvfb did not start"
        yield f":{number}"
    finally:
        server.terminate()
        server.wait()


def screenshot(display: str, path: Path, geometry: tuple[int, int, int, int]) -> Shot:
    """The window's area of the screen (x, y, width, height), saved as PNG."""
    x, y, width, height = geometry
    env = {"DISPLAY": display, "PATH": "/usr/bin:/bin"}
    whole = path.with_suffix(".root.png")
    subprocess.run(["import", "-window", "root", str(whole)], env=env, check=True)
    subprocess.run(["convert", str(whole), "-crop", f"{width}x{height}+{x}+{y}", "+repage", str(path)], check=True)
    whole.unlink()
    raw = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    return Shot(width, height, raw, path)


def differing_pixels(first: list[bytes], second: list[bytes]) -> int:
    """How many pixels differ between two crops of the same size."""
    assert len(first) == len(second) and all(len(a) == len(b) for a, b in zip(first, second))
    return sum(1 for a, b in zip(first, second) for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])


def qr_texts(path: Path) -> list[str]:
    """What a QR reader finds in an image file: one text per symbol."""
    result = subprocess.run(["zbarimg", "--raw", "-q", str(path)], capture_output=True, timeout=60)
    # 4: no symbol found.
    assert result.returncode in (0, 4), result.stderr
    return result.stdout.decode("utf-8").splitlines()


def ink_bounds(font, text: str) -> tuple[int, int, int, int]:
    """The box of the ink (coverage of at least half) of a text drawn from the
    origin, which lies one em in from the image's corner."""
    em_pixels = round(font.size)
    image = Image.new("L", (em_pixels * (len(text) + 2), em_pixels * 3), 0)
    ImageDraw.Draw(image).text((em_pixels, em_pixels), text, font=font, fill=255)
    x0, y0, x1, y1 = image.point(lambda v: 255 if v >= 128 else 0).getbbox()
    return x0 - em_pixels, y0 - em_pixels, x1 - em_pixels, y1 - em_pixels


def ink_size(font_file: str, text: str, em_pixels: int) -> tuple[int, int]:
    """Width and height of the ink of a text in a font at an em of that many pixels."""
    font = ImageFont.truetype(font_file, em_pixels, layout_engine=ImageFont.Layout.BASIC)
    x0, y0, x1, y1 = ink_bounds(font, text)
    return x1 - x0, y1 - y0


def dejavu_ink_width(text: str, em_pixels: int) -> int:
    return ink_size(DEJAVU_SANS, text, em_pixels)[0]


# Texts are measured this many times larger than the window draws them, where
# the hinter's rounding of each advance no longer adds up over a long line: the
# window lays its texts out without hinting.
UNHINTED_SCALE = 20


def dejavu_layout_width(text: str, em_pixels: float) -> float:
    """The ink width of a text in DejaVu Sans laid out without hinting, as
    the window lays out its texts."""
    return ink_size(DEJAVU_SANS, text, round(em_pixels * UNHINTED_SCALE))[0] / UNHINTED_SCALE


def dejavu_ink_shift(text: str, em_pixels: float) -> float:
    """How far right of the middle of its laid-out advance the middle of a
    text's ink lies in DejaVu Sans: the side bearings of its first and last
    glyph, which a window that centres by advance leaves in place."""
    font = ImageFont.truetype(DEJAVU_SANS, round(em_pixels * UNHINTED_SCALE), layout_engine=ImageFont.Layout.BASIC)
    x0, _, x1, _ = ink_bounds(font, text)
    return ((x0 + x1) / 2 - font.getlength(text) / 2) / UNHINTED_SCALE


def consecutive_runs(values) -> list[tuple[int, int]]:
    """Stretches [a, b) of consecutive integers among `values` (screen columns or lines that hold ink)."""
    runs = []
    for value in sorted(set(values)):
        if runs and runs[-1][1] == value:
            runs[-1] = (runs[-1][0], value + 1)
        else:
            runs.append((value, value + 1))
    return runs
