"""Fixtures of the window tests: an Xvfb display and the real kesto-receiver
on it, started from a copy in a temporary folder so that its settings file
(kept next to the executable) belongs to the test."""
import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from screen import screenshot, xvfb

BUILD = Path(os.environ.get("KESTO_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
SHOTS = BUILD / "gui-screenshots"
SCREEN = (1280, 900)


@pytest.fixture(scope="module")
def display():
    with xvfb(*SCREEN) as name:
        yield name


class Receiver:
    def __init__(self, folder: Path, display: str, extra_env: dict | None = None, dest: Path | None = None,
                 device_name: str = "Test Desk"):
        self.folder = folder
        self.display = display
        self.inbox = dest or folder / "inbox"
        self.inbox.mkdir(parents=True, exist_ok=True)
        self.settings = folder / "kesto-receiver.json"
        self.settings.write_text(json.dumps(
            {"dest": str(self.inbox), "device_name": device_name, "tol_url": "", "tol_email": ""}))
        shutil.copy2(BUILD / "kesto-receiver", folder / "kesto-receiver")
        self.env = {"DISPLAY": display, "HOME": str(folder), "PATH": "/usr/bin:/bin",
                    "LIBGL_ALWAYS_SOFTWARE": "1", "NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory"}
        self.process = subprocess.Popen([str(folder / "kesto-receiver")], env={**self.env, **(extra_env or {})},
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.window = self.xdotool("search", "--sync", "--name", "^KESTO$").split()[0]
        self.geometry = self.read_geometry()

    def read_geometry(self) -> tuple[int, int, int, int]:
        geometry = dict(line.split("=") for line in self.xdotool("getwindowgeometry", "--shell", self.window).split())
        return tuple(int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def resize(self, width: int, height: int):
        """Resizes the window as a user would and waits until the X server has it."""
        self.xdotool("windowsize", self.window, str(width), str(height))
        deadline = time.monotonic() + 10
        while self.read_geometry()[2:] != (width, height) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.geometry = self.read_geometry()
        assert self.geometry[2:] == (width, height), f"the window is {self.geometry[2:]}"

    def xdotool(self, *args: str) -> str:
        return subprocess.run(["xdotool", *args], env=self.env, check=True, capture_output=True, text=True,
                              timeout=30).stdout

    def shot(self, name: str):
        SHOTS.mkdir(parents=True, exist_ok=True)
        return screenshot(self.display, SHOTS / f"{name}.png", self.geometry)

    def shot_screen(self, name: str):
        """The whole screen, for what opens outside the window (dialogs)."""
        SHOTS.mkdir(parents=True, exist_ok=True)
        return screenshot(self.display, SHOTS / f"{name}.png", (0, 0, *SCREEN))

    def wait_for(self, name: str, seen, deadline_seconds=20):
        """Screenshots until `seen(shot)` holds or the deadline passes; the last shot."""
        deadline = time.monotonic() + deadline_seconds
        while True:
            shot = self.shot(name)
            if seen(shot) or time.monotonic() > deadline:
                return shot
            time.sleep(0.2)

    def click(self, x: int, y: int):
        self.xdotool("mousemove", str(self.geometry[0] + x), str(self.geometry[1] + y))
        time.sleep(0.1)
        self.xdotool("click", "1")
        self.park_pointer()

    def select_all(self):
        """Selects the focused field's text; the keys are held across frames, as a person's are."""
        self.xdotool("keydown", "ctrl")
        self.xdotool("keydown", "a")
        time.sleep(0.2)
        self.xdotool("keyup", "a")
        self.xdotool("keyup", "ctrl")
        time.sleep(0.2)

    def park_pointer(self):
        """Moves the pointer off every widget, so nothing is drawn hovered."""
        self.xdotool("mousemove", str(self.geometry[0] + 500), str(self.geometry[1] + self.geometry[3] - 5))
        time.sleep(0.1)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


@pytest.fixture(scope="module")
def receiver(display, tmp_path_factory):
    app = Receiver(tmp_path_factory.mktemp("app"), display)
    yield app
    app.stop()


@pytest.fixture
def start_receiver(display, tmp_path):
    """Starts receivers of this test, each in its own folder, with the given
    settings (`dest`, `device_name`); stops every one when the test ends."""
    started = []

    def start(name: str = "app", **settings) -> Receiver:
        folder = tmp_path / name
        folder.mkdir()
        started.append(Receiver(folder, display, **settings))
        return started[-1]

    yield start
    for app in started:
        app.stop()
