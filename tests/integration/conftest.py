"""Fixtures for the integration tests: a fresh kesto-receiver per test, its destination folder,
and small file systems for running out of space."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from harness import STOP_STATUS, WINDOWS, Receiver, program_path, require_loopback_only

# A receiver built with the thread sanitizer ends at its first race report, with a status of its
# own: every test that stops it then fails, and one that reads its output sees the report. Other
# builds ignore the variable. A run that sets it itself keeps its own.
TSAN_SUPPRESSIONS = Path(__file__).resolve().parents[1] / "tsan.supp"
os.environ.setdefault("TSAN_OPTIONS", f"halt_on_error=1 exitcode=66 suppressions={TSAN_SUPPRESSIONS}")


def pytest_sessionstart(session):
    require_loopback_only("scripts/integration-tests.sh")


@pytest.fixture(scope="session")
def build_dir() -> Path:
    return Path(os.environ.get("KESTO_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))


@pytest.fixture(scope="session")
def receiver_binary(build_dir) -> Path:
    binary = program_path(build_dir, "kesto-receiver")
    if not binary.is_file():
        preset = "windows" if WINDOWS else "ci"
        pytest.fail(f"{binary} is missing: build first (cmake --preset {preset} && cmake --build --preset {preset})")
    return binary


@pytest.fixture(scope="session")
def sanitized_build(receiver_binary) -> bool:
    """Whether the receiver runs under the address or thread sanitizer, whose shadow memory (and
    the former's quarantine) make its memory figures meaningless."""
    binary = receiver_binary.read_bytes()
    return b"__asan_init" in binary or b"__tsan_init" in binary


@pytest.fixture
def dest(tmp_path) -> Path:
    """Where the receiver stores files; it does not exist yet (the receiver creates it)."""
    return tmp_path / "received" / "kesto"


@pytest.fixture
def start_receiver(receiver_binary):
    """Starts receivers on demand; each is stopped at teardown and must exit as a stopped receiver
    does (with 0 on Linux)."""
    started: list[Receiver] = []

    def start(
        dest: Path,
        name: str = "Test Desk",
        stack_bytes: int | None = None,
        binary: Path | None = None,
        extra_args: list[str] | None = None,
        env: dict[str, str] | None = None,
    ) -> Receiver:
        receiver = Receiver(binary or receiver_binary, dest, name, stack_bytes, extra_args, env)
        started.append(receiver)
        return receiver.start()

    yield start
    failures = []
    for receiver in started:
        if receiver.killed:
            continue
        status = receiver.stop()
        if status != STOP_STATUS:
            failures.append(f"receiver exited with {status}; stderr: {receiver.stderr!r}")
    assert not failures, failures


@pytest.fixture
def private_program(receiver_binary, tmp_path) -> Path:
    """A kesto-receiver of its own in a fresh folder: the settings file it reads and writes
    lies beside it, not in the build folder."""
    folder = tmp_path / "program"
    folder.mkdir()
    program = program_path(folder, "kesto-receiver")
    try:
        os.link(receiver_binary, program)
    except OSError:  # another file system
        shutil.copy2(receiver_binary, program)
    return program


@pytest.fixture
def receiver(start_receiver, dest) -> Receiver:
    return start_receiver(dest)


@pytest.fixture
def small_volume(tmp_path):
    """A tmpfs of 256 KiB, private to this test's mount namespace."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount_point)], check=True)
    yield mount_point
    subprocess.run(["umount", str(mount_point)], check=True)
