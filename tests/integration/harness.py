"""Runs the real kesto-receiver for a test and follows the events it prints.

The receiver is started with --headless --json: every event is one JSON object on its own
stdout line. A background thread turns the lines into dicts on a queue; tests wait for the
events they need with a deadline, never with fixed sleeps.

With KESTO_RECEIVER_RUNNER set (to wine) the build folder holds the Windows programs: each is
started through the runner, its lines end in CRLF, and a stop ends it at once (see stop()).
"""

import json
import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from peer import sha256_hex

START_TIMEOUT_SECONDS = 10
EVENT_TIMEOUT_SECONDS = 10
STOP_TIMEOUT_SECONDS = 10

_END_OF_OUTPUT = object()

# What runs the Windows programs; empty for the programs of this system.
RUNNER = os.environ.get("KESTO_RECEIVER_RUNNER", "")
WINDOWS = bool(RUNNER)
# The C runtime writes standard output in text mode on Windows.
LINE_END = "\r\n" if WINDOWS else "\n"
# A GUI-subsystem program whose output goes to pipes has no console, so no Ctrl+C or Ctrl+Break
# can reach it; Wine turns SIGINT into nothing for it and SIGTERM into an immediate end of the
# process, as TerminateProcess would. That end is the only stop a test can give it.
STOP_SIGNAL = signal.SIGTERM
STOP_STATUS = -signal.SIGTERM if WINDOWS else 0
# Wine 8 has no DnsServiceRegister: every Windows receiver under it notes that once at start.
WINE_ADVERT_NOTE = {
    "event": "Log",
    "line": "Not advertised on the network: this system has no DNS-SD service "
    "(DnsServiceConstructInstance is missing)",
}


def require_loopback_only(script: str):
    """Ends the test session unless loopback is the sole network interface: the receiver
    advertises itself by multicast DNS on every interface, so it may only run in a network
    namespace such as `script` makes."""
    interfaces = sorted(name for _, name in socket.if_nameindex())
    if interfaces != ["lo"]:
        pytest.exit(f"refusing to run with network interfaces {interfaces}; use {script}", returncode=2)


def not_on_windows(reason: str):
    """Marks a test that cannot apply to the Windows program, saying why."""
    return pytest.mark.skipif(WINDOWS, reason=f"Windows program: {reason}")


def program_path(folder: Path, name: str) -> Path:
    """A program of this project in folder, by its name on this platform."""
    return folder / (f"{name}.exe" if WINDOWS else name)


def program_command(program: Path, *arguments) -> list[str]:
    """The command that runs program with arguments, through the runner when there is one."""
    return [*([RUNNER] if RUNNER else []), str(program), *map(str, arguments)]


def output_text(raw: bytes) -> str:
    """A program's output as text with "\n" line ends; only its platform's line end counts as one
    (on Linux a stray "\r" stays in the text, and on Windows a bare "\n" or "\r" fails here)."""
    text = raw.decode("utf-8")
    if LINE_END != "\n":
        bare = text.replace(LINE_END, "")
        assert "\n" not in bare and "\r" not in bare, f"a line end other than {LINE_END!r} in {text!r}"
        text = text.replace(LINE_END, "\n")
    return text


def wait_for(predicate, deadline: float, interval: float = 0.01):
    """Polls predicate until it holds; deadline is a time.monotonic() value."""
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"condition {predicate!r} did not hold in time")
        time.sleep(interval)


class Matches:
    """Compares equal to a text that fully matches a regular expression; for the parts of an
    event that depend on timing (durations, rates)."""

    def __init__(self, pattern: str):
        self.pattern = re.compile(pattern)

    def __eq__(self, other):
        return isinstance(other, str) and self.pattern.fullmatch(other) is not None

    def __repr__(self):
        return f"Matches({self.pattern.pattern!r})"


def _as_predicate(expected):
    if callable(expected):
        return expected
    return lambda event: event == expected


def log(line: str) -> dict:
    return {"event": "Log", "line": line}


SESSION_ENDED = {"event": "SessionEnded"}


def file_finished(name: str, content: bytes, saved: str = "", error: str = "") -> dict:
    return {
        "event": "FileFinished",
        "error": error,
        "name": name,
        "ok": not error,
        "saved": saved,
        "sha256": sha256_hex(content),
    }


def content_log(name: str, size: int) -> dict:
    """The Log line that closes a file's content; only the time and the rate vary."""
    return log(Matches(rf"{re.escape(name)}: {size / 1e6:.1f} MB in \d+\.\ds \(\d+\.\d MB/s\)"))


class Receiver:
    """One kesto-receiver process; stop() must be called (the fixtures do)."""

    def __init__(
        self,
        binary: Path,
        dest: Path,
        name: str = "Test Desk",
        stack_bytes: int | None = None,
        extra_args: list[str] | None = None,
        env: dict[str, str] | None = None,
    ):
        self.binary = binary
        self.dest = dest
        self.name = name
        self.extra_args = list(extra_args or [])
        self.env = env  # the whole environment, or None for the test's own
        # glibc sizes every new thread's stack from the stack limit: with 1 MiB the
        # receiver's threads get the stack a Windows thread gets by default.
        self.stack_bytes = stack_bytes
        self.events: list[dict] = []  # every event taken off the queue so far, in order
        self.lines: list[str] = []  # the raw stdout lines behind them
        self._cursor = 0  # events before this index were passed by an earlier wait
        self._queue: queue.Queue = queue.Queue()
        self.process: subprocess.Popen | None = None
        self.stderr = ""
        self.advert_note: dict | None = None
        self.killed = False  # ended on purpose by kill(): no stop status is expected of it

    def command(self) -> list[str]:
        command = program_command(self.binary, "--headless", "--json", "--dest", self.dest, "--name", self.name)
        command += self.extra_args
        # Windows sizes thread stacks from the executable, whatever the limit here says.
        if self.stack_bytes and not WINDOWS:
            # prlimit sets the limit and then becomes the receiver (same process).
            command = ["prlimit", f"--stack={self.stack_bytes}", "--", *command]
        return command

    def start(self):
        # No terminal on stdin: nothing may wait for a password typed there.
        self.process = subprocess.Popen(
            self.command(),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=self.env,
        )
        threading.Thread(target=self._read_events, daemon=True).start()
        self.wait_for_event({"event": "Listening", "addr": "0.0.0.0:5960"}, START_TIMEOUT_SECONDS)
        return self

    def _read_events(self):
        for raw in self.process.stdout:
            try:
                line = output_text(raw)
                body = line.removesuffix("\n")
                if body == line or "\r" in body:  # JSON text never holds a raw CR
                    event = {"event": "<not a JSON line>", "line": line}
                else:
                    event = json.loads(body)
            except (AssertionError, UnicodeDecodeError, json.JSONDecodeError) as error:
                line = raw.decode("utf-8", "replace")
                event = {"event": "<not a JSON line>", "line": line, "error": str(error)}
            self.lines.append(line)
            if WINDOWS and event == WINE_ADVERT_NOTE and self.advert_note is None:
                self.advert_note = event  # comes before or after Listening; kept out of the events
                continue
            self._queue.put(event)
        self._queue.put(_END_OF_OUTPUT)

    def _take(self, timeout: float) -> bool:
        """Moves one event from the queue to self.events; False when none came in time."""
        try:
            event = self._queue.get(timeout=max(timeout, 0))
        except queue.Empty:
            return False
        if event is _END_OF_OUTPUT:
            self._queue.put(_END_OF_OUTPUT)  # later waits fail the same way
            raise AssertionError(f"receiver output ended; events: {self.events}")
        self.events.append(event)
        return True

    def wait_for_event(self, expected, timeout: float = EVENT_TIMEOUT_SECONDS) -> dict:
        """Returns the first event after the previous match that equals expected (a dict) or
        satisfies it (a predicate)."""
        predicate = _as_predicate(expected)
        deadline = time.monotonic() + timeout
        while True:
            while self._cursor < len(self.events):
                event = self.events[self._cursor]
                self._cursor += 1
                if predicate(event):
                    return event
            if not self._take(deadline - time.monotonic()) and time.monotonic() >= deadline:
                raise AssertionError(f"no event {expected!r} within {timeout}s; events: {self.events}")

    def wait_until(self, condition, timeout: float = EVENT_TIMEOUT_SECONDS) -> list[dict]:
        """Takes events until condition(all events so far) holds; returns them. Leaves the
        cursor of wait_for_event alone."""
        deadline = time.monotonic() + timeout
        while not condition(self.events):
            if not self._take(deadline - time.monotonic()) and time.monotonic() >= deadline:
                raise AssertionError(f"condition {condition!r} did not hold within {timeout}s; events: {self.events}")
        return self.events

    def take_remaining(self) -> list[dict]:
        """After stop(): every event the receiver printed before it exited."""
        try:
            while self._take(STOP_TIMEOUT_SECONDS):
                pass
        except AssertionError:  # the end of the output
            pass
        return self.events

    def wait_for_session_end(self, timeout: float = EVENT_TIMEOUT_SECONDS) -> dict:
        return self.wait_for_event(SESSION_ENDED, timeout)

    def logs(self) -> list[str]:
        return [e["line"] for e in self.events if e["event"] == "Log"]

    def kill(self):
        """Ends the receiver at once with SIGKILL, as a crash or a power cut would: nothing of
        it runs after this. Waits until the process is gone."""
        self.killed = True
        self.process.kill()
        self.process.wait(timeout=STOP_TIMEOUT_SECONDS)

    def stop(self, sig: int = STOP_SIGNAL) -> int:
        """Signals the receiver, waits for it to exit and returns its exit status (STOP_STATUS
        after STOP_SIGNAL, for a receiver that stopped as it should)."""
        if self.process.returncode is not None:
            return self.process.returncode  # stopped before
        self.process.send_signal(sig)
        try:
            status = self.process.wait(timeout=STOP_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"receiver did not exit within {STOP_TIMEOUT_SECONDS}s of {sig!r}")
        # Not output_text: under Wine, standard error also carries the runner's own lines.
        self.stderr = self.process.stderr.read().decode("utf-8", "replace").replace(LINE_END, "\n")
        self.process.stderr.close()
        return status
