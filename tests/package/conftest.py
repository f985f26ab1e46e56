"""Fixtures for the Debian package's tests: the package itself (KESTO_DEB), its unpacked content,
and the package installed with dpkg in a throwaway copy of this machine's /usr, /etc and /var.

Run by scripts/package-tests.sh, inside a mount and network namespace of their own: the overlays
vanish with the namespace, and the installed receiver's port and multicast stay off the network."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

# The integration tests' receiver harness and Python peer.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "integration"))

from harness import require_loopback_only  # noqa: E402


def pytest_sessionstart(session):
    require_loopback_only("scripts/package-tests.sh")


@pytest.fixture(scope="session")
def deb() -> Path:
    path = Path(os.environ.get("KESTO_DEB", ""))
    if not path.is_file():
        pytest.fail(f"KESTO_DEB names no package ({path}): run scripts/package-tests.sh")
    return path


@pytest.fixture(scope="session")
def unpacked(deb, tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("unpacked")
    subprocess.run(["dpkg-deb", "-x", deb, folder], check=True)
    return folder


@pytest.fixture(scope="session")
def installed(deb, tmp_path_factory):
    """dpkg -i of the package over this machine's installed libraries, into overlays over /usr,
    /etc and /var whose upper layers live in a tmpfs: nothing of it outlives the namespace."""
    if os.environ.get("KESTO_PACKAGE_NAMESPACE") != "1":
        pytest.fail("installing needs the private mount namespace of scripts/package-tests.sh")
    layers = tmp_path_factory.mktemp("layers")
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", layers], check=True)
    for top in ("usr", "etc", "var"):
        upper, work = layers / f"{top}-upper", layers / f"{top}-work"
        upper.mkdir()
        work.mkdir()
        options = f"lowerdir=/{top},upperdir={upper},workdir={work}"
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options, f"/{top}"], check=True)
    done = subprocess.run(["dpkg", "-i", deb], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    yield layers
