"""The Debian package: its files and control fields, lintian's and the validators' verdicts, and the
package installed with dpkg, run as an unprivileged user the way the user service runs it."""

import gzip
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from harness import Receiver, wait_for
from peer import sha256_hex

APP_ID = "app.kesto.Receiver"
# Every file of the package with its mode; dpkg-deb lists folders too, which are left out here.
FILES = {
    "./usr/bin/kesto-receiver": "-rwxr-xr-x",
    "./usr/bin/kesto-send": "-rwxr-xr-x",
    f"./usr/share/applications/{APP_ID}.desktop": "-rw-r--r--",
    f"./usr/share/icons/hicolor/512x512/apps/{APP_ID}.png": "-rw-r--r--",
    f"./usr/share/metainfo/{APP_ID}.metainfo.xml": "-rw-r--r--",
    "./usr/lib/systemd/user/kesto-receiver.service": "-rw-r--r--",
    "./usr/share/man/man1/kesto-receiver.1.gz": "-rw-r--r--",
    "./usr/share/man/man1/kesto-send.1.gz": "-rw-r--r--",
    "./usr/share/doc/kesto-receiver/changelog.gz": "-rw-r--r--",
    "./usr/share/doc/kesto-receiver/copyright": "-rw-r--r--",
}
NOBODY = 65534
LINE_TIMEOUT_SECONDS = 10
UNREACHABLE_SERVICE = "http://127.0.0.1:9"
EMAIL = "desk@example.org"
SIGNING_IN = {"event": "Status", "text": "Signing in to Tolvar\u2026"}
ADVERT_LINE = re.compile(
    r"(Advertised as|Not advertised|Advertising|The name|The host name|The mDNS responder|avahi-daemon) "
)


def run(*command, **options) -> subprocess.CompletedProcess:
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, **options)


def field(deb, name) -> str:
    return run("dpkg-deb", "-f", deb, name).stdout.strip()


def test_the_package_holds_exactly_its_files(deb):
    listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
    files = {}
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        assert owner == "root/root", line
        if not mode.startswith("d"):
            files[path] = mode
    assert files == FILES


def test_control_fields(deb, unpacked):
    assert field(deb, "Package") == "kesto-receiver"
    assert field(deb, "Architecture") == "amd64"
    assert field(deb, "Section") == "net"
    assert field(deb, "Priority") == "optional"
    assert field(deb, "Homepage").startswith("https://")
    assert re.fullmatch(r".+ <[^<>@\s]+@[^<>@\s]+>", field(deb, "Maintainer"))
    assert field(deb, "Suggests") == "avahi-daemon"
    version = field(deb, "Version")
    assert re.fullmatch(r"\d+\.\d+\.\d+", version)
    changelog = gzip.decompress((unpacked / "usr/share/doc/kesto-receiver/changelog.gz").read_bytes())
    assert changelog.decode().startswith(f"kesto-receiver ({version}) ")


def depends(deb) -> set[str]:
    """The package names in Depends, without versions."""
    return {re.match(r"[a-z0-9.+-]+", alternative.strip()).group(0)
            for clause in field(deb, "Depends").split(",") for alternative in clause.split("|")}


def test_depends_covers_every_shared_library_the_programs_need(deb, unpacked):
    wanted = depends(deb)
    assert {"libc6", "libstdc++6", "libavahi-client3", "libssl3", "libcurl4", "libglfw3"} <= wanted
    for program in ("kesto-receiver", "kesto-send"):
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]",
                            run("readelf", "-d", unpacked / "usr/bin" / program).stdout)
        assert needed, program
        for soname in needed:
            found = run("dpkg", "-S", f"*/{soname}").stdout
            owners = {line.split(":")[0] for line in found.splitlines()}
            assert owners & wanted, f"{program} needs {soname} ({owners}), which Depends does not name"


def test_lintian_finds_no_error_or_warning(deb):
    done = run("lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb)
    assert done.returncode == 0, done.stdout + done.stderr
    assert not re.search(r"^[EW]: ", done.stdout, re.MULTILINE), done.stdout


def test_desktop_entry_and_metainfo_are_valid(unpacked):
    desktop = unpacked / f"usr/share/applications/{APP_ID}.desktop"
    done = run("desktop-file-validate", desktop)
    assert done.returncode == 0 and done.stdout == "", done.stdout + done.stderr
    entry = dict(line.split("=", 1) for line in desktop.read_text().splitlines() if "=" in line)
    assert entry["Name"] == "KESTO Receiver"
    assert entry["Exec"] == "kesto-receiver"
    assert entry["Icon"] == APP_ID
    assert entry["Categories"] == "Network;FileTransfer;"

    metainfo = unpacked / f"usr/share/metainfo/{APP_ID}.metainfo.xml"
    done = run("appstreamcli", "validate", "--no-net", "--explain", metainfo)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"<launchable type=\"desktop-id\">{APP_ID}.desktop</launchable>" in metainfo.read_text()

    icon = unpacked / f"usr/share/icons/hicolor/512x512/apps/{APP_ID}.png"
    assert icon.read_bytes()[16:24] == (512).to_bytes(4, "big") * 2, "a 512 x 512 PNG"


def service_command(unit: Path) -> list[str]:
    lines = unit.read_text().splitlines()
    assert "Restart=on-failure" in lines
    assert "WantedBy=default.target" in lines
    assert any(line.startswith("Description=") for line in lines)
    [exec_start] = [line.removeprefix("ExecStart=") for line in lines if line.startswith("ExecStart=")]
    return shlex.split(exec_start)


@pytest.fixture
def user_home():
    """A home folder of the unprivileged user nobody, outside the test's own folder (which only
    root may enter)."""
    home = Path(tempfile.mkdtemp(prefix="kesto-package-"))
    os.chown(home, NOBODY, NOBODY)
    yield home
    shutil.rmtree(home)


def as_nobody(command: list[str]) -> list[str]:
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--", *command]


def user_environment(home: Path) -> dict[str, str]:
    environment = {"HOME": str(home), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    # The machine's system bus is reachable from any namespace: never register through its daemon.
    environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/kesto-package-tests"
    return environment


class ServiceReceiver:
    """The installed receiver started with the user service's own command, as nobody; its plain
    output lines are kept."""

    def __init__(self, command: list[str], home: Path):
        self.process = subprocess.Popen(as_nobody(command), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=user_environment(home), cwd=home)
        self.lines: list[str] = []
        self.ended = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.append(raw.decode("utf-8", "replace").removesuffix("\n"))
        self.ended = True

    def wait_for_line(self, predicate) -> str:
        deadline = time.monotonic() + LINE_TIMEOUT_SECONDS
        wait_for(lambda: self.ended or any(predicate(line) for line in self.lines), deadline)
        matching = [line for line in self.lines if predicate(line)]
        assert matching, f"no such line; output: {self.lines}"
        return matching[0]

    def stop(self) -> int:
        self.process.terminate()
        status = self.process.wait(timeout=LINE_TIMEOUT_SECONDS)
        wait_for(lambda: self.ended, time.monotonic() + LINE_TIMEOUT_SECONDS)
        return status


def test_installed_service_receives_a_file_sent_with_the_installed_sender(installed, user_home):
    assert run("dpkg-query", "-W", "-f=${Status}", "kesto-receiver").stdout == "install ok installed"
    version = run("dpkg-query", "-W", "-f=${Version}", "kesto-receiver").stdout
    assert version in run("/usr/bin/kesto-receiver", "--version").stdout
    command = service_command(Path("/usr/lib/systemd/user/kesto-receiver.service"))
    assert command == ["/usr/bin/kesto-receiver", "--headless"]
    bin_before = sorted(os.listdir("/usr/bin"))

    content = os.urandom(300_000)
    outbox = user_home / "outbox"
    outbox.mkdir()
    (outbox / "photo.jpg").write_bytes(content)
    receiver = ServiceReceiver(command, user_home)
    try:
        assert receiver.wait_for_line(lambda line: line.startswith("Listening")) == "Listening on 0.0.0.0:5960"
        assert receiver.lines[0] == "Listening on 0.0.0.0:5960" or ADVERT_LINE.match(receiver.lines[0])
        receiver.wait_for_line(ADVERT_LINE.match)
        sent = run(*as_nobody(["/usr/bin/kesto-send", "127.0.0.1", str(outbox / "photo.jpg")]),
                   env=user_environment(user_home), timeout=30)
        assert sent.returncode == 0, sent.stdout + sent.stderr
        receiver.wait_for_line(lambda line: line.startswith("Session ended"))
    finally:
        status = receiver.stop()
    assert status == 0, receiver.process.stderr.read()

    inbox = user_home / "KESTO"  # the default destination: HOME joined with KESTO
    assert sorted(os.listdir(inbox)) == ["photo.jpg"]
    assert sha256_hex((inbox / "photo.jpg").read_bytes()) == sha256_hex(content)
    assert (inbox / "photo.jpg").stat().st_uid == NOBODY
    assert not (user_home / ".config").exists(), "nothing saved: no setting changed"
    assert sorted(os.listdir("/usr/bin")) == bin_before


class TolvarAttempt(Receiver):
    """The installed receiver with an internet-mode attempt, which saves the settings before it
    starts (and then fails: nothing listens at the service's address)."""

    def __init__(self, *arguments, as_root: bool, **options):
        super().__init__(*arguments, **options)
        self.as_root = as_root

    def command(self) -> list[str]:
        command = ["/usr/bin/kesto-receiver", "--headless", "--json", "--tolvar",
                   "--server", UNREACHABLE_SERVICE, "--email", EMAIL]
        return command if self.as_root else as_nobody(command)


@pytest.mark.parametrize(
    "config_home, as_root",
    [
        pytest.param(None, False, id="XDG_CONFIG_HOME unset"),
        pytest.param("config", False, id="XDG_CONFIG_HOME set"),
        pytest.param("relative/config", False, id="XDG_CONFIG_HOME relative"),
        pytest.param("", False, id="XDG_CONFIG_HOME empty"),
        # root may write to /usr/bin, but an installed program is never a portable copy.
        pytest.param(None, True, id="root"),
    ],
)
def test_installed_receiver_saves_its_settings_in_the_user_configuration_folder(
    installed, user_home, config_home, as_root
):
    environment = {**user_environment(user_home), "KESTO_TOLVAR_PASSWORD": "not stored"}
    config_folder = user_home / ".config"
    if config_home is not None:
        environment["XDG_CONFIG_HOME"] = str(user_home / config_home) if config_home == "config" else config_home
        if config_home == "config":
            config_folder = user_home / "config"
    bin_before = sorted(os.listdir("/usr/bin"))

    receiver = TolvarAttempt(Path("/usr/bin/kesto-receiver"), user_home / "inbox", env=environment, as_root=as_root)
    try:
        receiver.start()
        # The attempt starts right after saving; its first line may come before or after Listening.
        receiver.wait_until(lambda events: SIGNING_IN in events)
    finally:
        assert receiver.stop() == 0, receiver.stderr

    settings = config_folder / "kesto-receiver" / "kesto-receiver.json"
    saved = json.loads(settings.read_text())
    assert saved == {"dest": str(user_home / "KESTO"), "device_name": socket.gethostname(),
                     "tol_url": UNREACHABLE_SERVICE, "tol_email": EMAIL}
    assert "not stored" not in settings.read_text()
    assert settings.stat().st_uid == (0 if as_root else NOBODY)
    assert (settings.parent.stat().st_mode & 0o777) == 0o700
    assert sorted(os.listdir("/usr/bin")) == bin_before, "nothing saved beside the program"
