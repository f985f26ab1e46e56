"""The settings file next to the executable: whatever lies there, the receiver starts at once,
uses the stored values only from a usable file, and stops on SIGTERM.

The file is found beside the running program (/proc/self/exe, or the module path on Windows), so
each test runs its own link or copy of kesto-receiver in a fresh folder, without --dest and
--name."""

import getpass
import json
import os
import socket

import pytest

from harness import STOP_STATUS, WINDOWS, Receiver, program_command
from peer import Peer

STORED = {"dest": "", "device_name": "Stored Desk", "tol_url": "", "tol_email": ""}


class SettingsReceiver(Receiver):
    """A receiver run with nothing but its settings file to go by."""

    def command(self) -> list[str]:
        return program_command(self.binary, "--headless", "--json")


def settings_text(stored_dest) -> str:
    return json.dumps({**STORED, "dest": str(stored_dest)}, indent=2)


def fifo(path, stored_dest):
    os.mkfifo(path)


def link_to_dev_zero(path, stored_dest):
    os.symlink("/dev/zero", path)


def folder(path, stored_dest):
    path.mkdir()


def two_mib(path, stored_dest):
    # Valid settings, but far longer than any settings file.
    path.write_text(settings_text(stored_dest) + " " * (2 << 20))


def huge_number(path, stored_dest):
    content = settings_text(stored_dest)
    path.write_text(content[:-1] + ', "x": 1e400, "y": [-1E309], "x": 2\n}')


def regular(path, stored_dest):
    path.write_text(settings_text(stored_dest))


@pytest.mark.parametrize(
    "make_settings, usable",
    [
        pytest.param(fifo, False, id="FIFO"),
        pytest.param(link_to_dev_zero, False, id="link to /dev/zero"),
        pytest.param(folder, False, id="folder"),
        pytest.param(two_mib, False, id="2 MiB file"),
        pytest.param(huge_number, True, id="extra huge number and repeated extra key"),
        pytest.param(regular, True, id="regular file"),
    ],
)
def test_receiver_starts_whatever_the_settings_file_is(
    private_program, tmp_path, monkeypatch, make_settings, usable
):
    program = private_program
    program_folder = program.parent
    stored_dest = tmp_path / "stored inbox"
    make_settings(program_folder / "kesto-receiver.json", stored_dest)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("USERPROFILE", raising=False)

    receiver = SettingsReceiver(program, dest=None)
    try:
        receiver.start()  # fails unless Listening comes within the start deadline
        with Peer() as peer:
            welcome = json.loads(peer.hello())
        if usable:
            assert (welcome["name"], welcome["dest"]) == ("Stored Desk", str(stored_dest))
        elif WINDOWS:
            # Wine sets USERPROFILE to its own profile folder, whatever the environment says.
            profile = f"C:\\users\\{getpass.getuser()}"
            assert (welcome["name"], welcome["dest"]) == (socket.gethostname(), f"{profile}\\KESTO")
        else:
            assert (welcome["name"], welcome["dest"]) == (socket.gethostname(), str(home / "KESTO"))
    finally:
        if receiver.process is not None:
            assert receiver.stop() == STOP_STATUS, receiver.stderr
