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

from screen import screenshot

BUILD = Path(os.environ.get("KESTO_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
SHOTS = BUILD / "gui-screenshots"


@pytest.fixture(scope="module")
def display():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    assert number, "Xvfb did not start"
    yield f":{number}"
    xvfb.terminate()
    xvfb.wait()


class Receiver:
    def __init__(self, folder: Path, display: str, extra_env: dict | None = None):
        self.folder = folder
        self.display = display
        self.inbox = folder / "inbox"
        self.inbox.mkdir()
        self.settings = folder / "kesto-receiver.json"
        self.settings.write_text(json.dumps(
            {"dest": str(self.inbox), "device_name": "Test Desk", "tol_url": "", "tol_email": ""}))
        shutil.copy2(BUILD / "kesto-receiver", folder / "kesto-receiver")
        self.env = {"DISPLAY": display, "HOME": str(folder), "PATH": "/usr/bin:/bin",
                    "LIBGL_ALWAYS_SOFTWARE": "1", "NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory"}
        self.process = subprocess.Popen([str(folder / "kesto-receiver")], env={**self.env, **(extra_env or {})},
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.window = self.xdotool("search", "--sync", "--name", "^KESTO$").split()[0]
        geometry = dict(line.split("=") for line in self.xdotool("getwindowgeometry", "--shell", self.window).split())
        self.geometry = tuple(int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def xdotool(self, *args: str) -> str:
        return subprocess.run(["xdotool", *args], env=self.env, check=True, capture_output=True, text=True,
                              timeout=30).stdout

    def shot(self, name: str):
        SHOTS.mkdir(parents=True, exist_ok=True)
        return screenshot(self.display, SHOTS / f"{name}.png", self.geometry)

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
