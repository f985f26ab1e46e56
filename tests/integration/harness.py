"""Runs the real kesto-receiver for a test and follows the events it prints.

The receiver is started with --headless --json: every event is one JSON object on its own
stdout line. A background thread turns the lines into dicts on a queue; tests wait for the
events they need with a deadline, never with fixed sleeps.
"""

import json
import queue
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

from peer import sha256_hex

START_TIMEOUT_SECONDS = 10
EVENT_TIMEOUT_SECONDS = 10
STOP_TIMEOUT_SECONDS = 10

_END_OF_OUTPUT = object()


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

    def command(self) -> list[str]:
        command = [str(self.binary), "--headless", "--json", "--dest", str(self.dest), "--name", self.name]
        command += self.extra_args
        if self.stack_bytes:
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
            text=True,
            encoding="utf-8",
            env=self.env,
        )
        threading.Thread(target=self._read_events, daemon=True).start()
        self.wait_for_event({"event": "Listening", "addr": "0.0.0.0:5960"}, START_TIMEOUT_SECONDS)
        return self

    def _read_events(self):
        for line in self.process.stdout:
            self.lines.append(line)
            try:
                event = json.loads(line)
            except json.JSONDecodeError:
                event = {"event": "<not JSON>", "line": line}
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

    def stop(self, sig: int = signal.SIGTERM) -> int:
        """Signals the receiver, waits for it to exit and returns its exit status."""
        if self.process.returncode is not None:
            return self.process.returncode  # stopped before
        self.process.send_signal(sig)
        try:
            status = self.process.wait(timeout=STOP_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"receiver did not exit within {STOP_TIMEOUT_SECONDS}s of {sig!r}")
        self.stderr = self.process.stderr.read()
        self.process.stderr.close()
        return status
