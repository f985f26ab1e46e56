"""The Windows program's window, under Wine on an Xvfb display: it opens,
receives a file sent over the loopback interface and draws it, and its
"Change…" opens the system's folder dialog, whose choice becomes the
destination. The screenshot is kept as build-windows/window-under-wine.png for
a person to look at.

Run by scripts/windows-tests.sh, inside its network namespace and Wine prefix."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests/gui"), str(ROOT / "tests/integration")]

from peer import Peer  # noqa: E402
from screen import ACCENT, CARD, OK, PANEL, TEXT, screenshot, xvfb  # noqa: E402

BUILD = Path(os.environ.get("KESTO_BUILD_DIR", ROOT / "build-windows"))
SCREEN = (1280, 900)
# Wine starts slowly the first time a prefix runs a window program.
WINDOW_DEADLINE_SECONDS = 90


def windows_path(path: Path) -> str:
    """Wine shows the Linux root as drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


@pytest.fixture
def display():
    with xvfb(*SCREEN) as name:
        yield name


def wait_for_file(path: Path, size: int):
    deadline = time.monotonic() + 30
    while not (path.exists() and path.stat().st_size == size) and time.monotonic() < deadline:
        time.sleep(0.2)


def test_window_opens_and_shows_a_received_file(display, tmp_path):
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    shutil.copy2(BUILD / "kesto-receiver.exe", tmp_path / "kesto-receiver.exe")
    (tmp_path / "kesto-receiver.json").write_text(json.dumps(
        {"dest": windows_path(inbox), "device_name": "Wine Desk", "tol_url": "", "tol_email": ""}))
    env = {**os.environ, "DISPLAY": display, "LIBGL_ALWAYS_SOFTWARE": "1"}
    window = subprocess.Popen(["wine", str(tmp_path / "kesto-receiver.exe")], cwd=tmp_path, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        found = subprocess.run(["xdotool", "search", "--sync", "--name", "^KESTO$"], env=env,
                               capture_output=True, text=True, timeout=WINDOW_DEADLINE_SECONDS).stdout.split()
        assert found, "no window named KESTO"

        content = os.urandom(300_000)
        name = "Grüße 日本.jpg"
        deadline = time.monotonic() + 30
        while True:
            try:
                sender = Peer()
                break
            except ConnectionRefusedError:
                assert time.monotonic() < deadline, "the receiver never listened on port 5960"
                time.sleep(0.2)
        with sender:
            sender.hello(device="Wine test", files=1, total_bytes=len(content))
            reply = sender.send_file(name, content)
            assert json.loads(reply).get("ok") is True, reply
            sender.summary([(name, hashlib.sha256(content).hexdigest())])
            sender.bye()
        wait_for_file(inbox / name, len(content))
        assert (inbox / name).read_bytes() == content

        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[0]], env=env,
                                  capture_output=True, text=True, check=True).stdout.split()
        values = dict(line.split("=") for line in geometry)
        box = tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        time.sleep(1)  # a frame or two after the last event
        shot = screenshot(display, BUILD / "window-under-wine.png", box)
        whole = (0, 0, shot.width, shot.height)
        assert shot.count(PANEL, whole) > shot.width * shot.height // 4, "the window's background"
        assert shot.count(ACCENT, whole) > 50, "the logo"
        assert shot.count(OK, whole) > 20, "the verified file's check mark and the listening dot"

        # "Change…" and "Open folder" end the path row of the destination card,
        # the second card frame: "Change…" is the second-to-last run of text.
        cards = [run for run in shot.runs_down(30, CARD, 54) if run[1] - run[0] > 20]
        assert len(cards) >= 2, "the listening and destination cards"
        top = cards[1][0]
        row = (top + 27, top + 47)
        labels = shot.labels_across(TEXT, CARD, *row)
        assert len(labels) >= 3, "the path, Change… and Open folder"
        change = labels[-2]
        subprocess.run(["xdotool", "mousemove", str(box[0] + (change[0] + change[1]) // 2),
                        str(box[1] + (row[0] + row[1]) // 2), "click", "1"], env=env, check=True)
        dialog = subprocess.run(["xdotool", "search", "--sync", "--name", "^Select Folder$"], env=env,
                                capture_output=True, text=True, timeout=30).stdout.split()
        assert dialog, "no folder dialog"
        other = tmp_path / "other folder"
        other.mkdir()
        subprocess.run(["xdotool", "windowfocus", "--sync", dialog[0]], env=env, check=True)
        subprocess.run(["xdotool", "type", "--delay", "20", windows_path(other)], env=env, check=True)
        subprocess.run(["xdotool", "key", "Return"], env=env, check=True)
        settings = tmp_path / "kesto-receiver.json"
        deadline = time.monotonic() + 20
        while json.loads(settings.read_text())["dest"] != windows_path(other) and time.monotonic() < deadline:
            time.sleep(0.2)
        assert json.loads(settings.read_text())["dest"] == windows_path(other)
    finally:
        window.terminate()
        try:
            window.wait(timeout=10)
        except subprocess.TimeoutExpired:
            window.kill()
            window.wait()
