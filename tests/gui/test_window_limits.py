"""The window left running against what a sender may do: a flood of failing
files with long kinds keeps its memory small, and closing the window in the
middle of a file leaves no temporary file behind."""
import time

from Xlib import X, display, protocol

from kesto_sender import connect_when_listening

FLOOD_FILES = 12_000  # more rows than the window keeps
LONG_KIND = "k" * 40_000
GROWTH_BOUND_MIB = 100  # the kinds alone are 458 MiB


def memory_mib(pid: int, field: str) -> float:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError(f"no {field} for {pid}")


def close_window(app):
    """Asks the window to close as a window manager does when its close button is
    clicked: the WM_DELETE_WINDOW message of the window's WM_PROTOCOLS."""
    screen = display.Display(app.display)
    try:
        window = screen.create_resource_object("window", int(app.window))
        protocols = screen.intern_atom("WM_PROTOCOLS")
        delete = screen.intern_atom("WM_DELETE_WINDOW")
        message = protocol.event.ClientMessage(
            window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(message)
        screen.flush()
    finally:
        screen.close()


def wait_until(predicate, what: str, deadline_seconds=20):
    deadline = time.monotonic() + deadline_seconds
    while not predicate():
        assert time.monotonic() < deadline, f"{what} did not happen"
        time.sleep(0.05)


def test_a_flood_of_failing_files_with_long_kinds_keeps_the_window_small(start_receiver):
    app = start_receiver()
    sender = connect_when_listening()
    time.sleep(1)  # the first frames, fonts and atlas are in
    before = memory_mib(app.process.pid, "VmRSS")
    assert sender.hello("Flood", FLOOD_FILES, 0)["t"] == "WELCOME"
    for number in range(FLOOD_FILES):
        result = sender.send_file(f"{number}.bin", LONG_KIND, b"", digest="0" * 64)
        assert result["ok"] is False, result
    sender.bye()
    sender.close()
    time.sleep(2)  # the window applies what is still waiting
    assert app.process.poll() is None
    peak = memory_mib(app.process.pid, "VmHWM")
    print(f"\n{FLOOD_FILES} failing files with a {len(LONG_KIND)}-byte kind: the window from "
          f"{before:.0f} to a peak of {peak:.0f} MiB")
    assert peak - before < GROWTH_BOUND_MIB


def test_closing_the_window_in_the_middle_of_a_file_leaves_nothing_behind(start_receiver):
    app = start_receiver()
    sender = connect_when_listening()
    assert sender.hello("Phone", 1, 10_000_000)["t"] == "WELCOME"
    assert sender.announce("Long video.mov", "video", 10_000_000)["t"] == "READY"
    sender.content(b"v" * 100_000)
    part = app.inbox / "Long video.mov.part"
    wait_until(lambda: part.exists() and part.stat().st_size == 100_000, "the first bytes on the disk")

    close_window(app)
    assert app.process.wait(timeout=10) == 0
    assert list(app.inbox.iterdir()) == []
    sender.close()
