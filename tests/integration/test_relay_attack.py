"""A relay that misbehaves, and secrets that must stay in: the real headless receiver with
--tolvar against the test Tolvar service, whose relay mangles what it forwards, and a simulated
phone.

Whatever the relay does to the records, the attempt ends with exactly one Error line naming
what went wrong, the process goes on serving the LAN, and the destination folder holds the files
verified before the fault and nothing else: no final file with part of a content, no temporary
file left behind.

A relay that falls silent is given up after a minute of silence (half of it waiting for the
answer to a ping); the WebSocket client's unit tests check that with short timeouts."""

import json
import os
import subprocess
import threading

import pytest

from harness import _END_OF_OUTPUT, SESSION_ENDED, STOP_STATUS, WINDOWS, Receiver, output_text
from peer import ConnectionEnded
from test_tolvar_receiver import (  # noqa: F401 (fixtures)
    EMAIL,
    FILES,
    FINISHED,
    FIRST,
    PHONE_JOINED,
    SECOND,
    SETTINGS_FILE,
    TUNNEL_READY,
    UNTIL_TUNNEL,
    UNTIL_WAITING,
    WAIT_SECONDS,
    assert_lan_still_served,
    await_event,
    error,
    join,
    make_service,
    of_kind,
    relay_events,
    start_tolvar,
    stored_files,
)
from tolvar_phone import MAX_RECORD_PLAINTEXT, DecryptFailed, Phone
from tolvar_service import TAG_BYTES, RelayFault, TolvarService

# The phone's binary messages to the receiver: 0 is its key, 1 HELLO; 2 FILE, 3 the content and
# 4 VERIFY of FIRST; 5 FILE of SECOND, 6 to 8 its content in three records, 9 its VERIFY.
KEY, SECOND_CONTENT_MIDDLE = 0, 7
FULL_RECORD = MAX_RECORD_PLAINTEXT + TAG_BYTES
# What the session says when its stream ends after the first of SECOND's three records.
MID_FILE = f"connection closed mid-file ({MAX_RECORD_PLAINTEXT}/{len(SECOND[1])} bytes of {SECOND[0]})"


def to_receiver(index: int, action: str, **details) -> list[RelayFault]:
    return [RelayFault("to_host", index, action, **details)]


def send_both_files(phone, receiver):
    """The whole batch; the receiver ends the session somewhere on the way."""
    phone.handshake()
    await_event(receiver, TUNNEL_READY)
    assert json.loads(phone.peer.hello("iPhone", 2, len(FIRST[1]) + len(SECOND[1])))["t"] == "WELCOME"
    assert json.loads(phone.peer.send_file(*FIRST))["ok"] is True
    phone.peer.send_file(*SECOND)


def say_hello(phone, receiver):
    """The key, then HELLO at once, as the phone does: for faults that end the handshake."""
    phone.handshake()
    phone.peer.hello("iPhone", 1, len(FIRST[1]))


IN_THE_TUNNEL = [*UNTIL_TUNNEL]
IN_THE_HANDSHAKE = [*UNTIL_WAITING, PHONE_JOINED]

ATTACKS = [
    # (the relay's faults, what the phone does, the relay events up to the Error, its message,
    # the files kept)
    pytest.param(
        to_receiver(SECOND_CONTENT_MIDDLE, "truncate", size=10), send_both_files,
        IN_THE_TUNNEL, "decrypt failed", dict([FIRST]), id="record truncated below a tag",
    ),
    pytest.param(
        to_receiver(SECOND_CONTENT_MIDDLE, "truncate", size=0), send_both_files,
        IN_THE_TUNNEL, "decrypt failed", dict([FIRST]), id="record truncated to nothing",
    ),
    pytest.param(
        to_receiver(SECOND_CONTENT_MIDDLE, "truncate", size=FULL_RECORD - 1), send_both_files,
        IN_THE_TUNNEL, "decrypt failed", dict([FIRST]), id="record one byte short",
    ),
    pytest.param(
        to_receiver(KEY, "truncate", size=31), say_hello,
        IN_THE_HANDSHAKE, "unexpected handshake frame", {}, id="key truncated",
    ),
    pytest.param(
        to_receiver(SECOND_CONTENT_MIDDLE, "oversize", size=FULL_RECORD + 1), send_both_files,
        IN_THE_TUNNEL, "decrypt failed", dict([FIRST]), id="record one byte over the limit",
    ),
    pytest.param(
        to_receiver(SECOND_CONTENT_MIDDLE, "oversize", size=4 * MAX_RECORD_PLAINTEXT), send_both_files,
        IN_THE_TUNNEL, "decrypt failed", dict([FIRST]), id="record of 4 MiB",
    ),
    pytest.param(
        to_receiver(SECOND_CONTENT_MIDDLE, "replay"), send_both_files,
        IN_THE_TUNNEL, "decrypt failed", dict([FIRST]), id="record replayed",
    ),
    pytest.param(
        to_receiver(KEY, "replay"), send_both_files,
        IN_THE_TUNNEL, "decrypt failed", {}, id="key replayed as a record",
    ),
    pytest.param(
        to_receiver(SECOND_CONTENT_MIDDLE, "reorder"), send_both_files,
        IN_THE_TUNNEL, "decrypt failed", dict([FIRST]), id="records reordered",
    ),
    pytest.param(
        to_receiver(SECOND_CONTENT_MIDDLE, "as_text", text='{"t":"record"}'), send_both_files,
        IN_THE_TUNNEL, "decrypt failed", dict([FIRST]), id="record as a text message",
    ),
    # The only text the tunnel acts on: the content stops short.
    pytest.param(
        to_receiver(SECOND_CONTENT_MIDDLE, "as_text", text='{"t":"peer_left"}'), send_both_files,
        IN_THE_TUNNEL, MID_FILE, dict([FIRST]), id="record as a peer_left text",
    ),
    pytest.param(
        to_receiver(KEY, "as_text", text="0" * 32), say_hello,
        IN_THE_HANDSHAKE, "unexpected handshake frame", {}, id="key as a text message",
    ),
    pytest.param(
        to_receiver(SECOND_CONTENT_MIDDLE, "cut", size=1000), send_both_files,
        IN_THE_TUNNEL, "the relay connection ended in the middle of a message", dict([FIRST]),
        id="connection ended in mid-record",
    ),
    pytest.param(
        to_receiver(SECOND_CONTENT_MIDDLE, "close"), send_both_files,
        IN_THE_TUNNEL, MID_FILE, dict([FIRST]), id="close message in mid-file",
    ),
]  # fmt: skip


@pytest.mark.parametrize("faults, phone_steps, before, message, kept", ATTACKS)
def test_a_misbehaving_relay_ends_the_attempt_with_one_line(
    make_service, start_tolvar, dest, faults, phone_steps, before, message, kept
):
    service = make_service(faults=faults)
    receiver = start_tolvar(service)

    with join(service, receiver) as phone:
        try:
            phone_steps(phone, receiver)
        except (ConnectionEnded, DecryptFailed, OSError):
            pass  # the receiver ended the session under the phone's feet
        await_event(receiver, of_kind("Error"))

    # The session is over for the window before the Error comes, and nothing of the file it
    # was receiving stays: neither a final file nor its temporary file.
    tunnel = before == IN_THE_TUNNEL
    ends = [e for e in receiver.events if e["event"] in ("SessionEnded", "Error")]
    assert ends == ([SESSION_ENDED] if tunnel else []) + [error(message)]
    assert stored_files(dest) == kept

    # No crash: the LAN listener still serves, and the process stops as it should.
    assert_lan_still_served(receiver, dest)
    assert receiver.stop() == STOP_STATUS
    receiver.take_remaining()
    assert relay_events(receiver.events) == [*before, error(message)]  # nothing after the Error
    assert [line for line in receiver.lines if '"Error"' in line] == [
        json.dumps({"event": "Error", "message": message}, separators=(",", ":")) + "\n"
    ]
    if not WINDOWS:  # under Wine standard error also carries the runner's lines
        assert receiver.stderr == ""
    assert stored_files(dest) == kept


# Secrets.

# Distinct enough that no other text holds them by chance; only characters that neither JSON,
# percent-encoding nor the plain output's escapes would change.
SECRET_PASSWORD = "pw-Qx7Rk2-nobody-guesses-Zebra91"
SECRET_TOKEN = "tok-Vm93kQ-unique-bearer-8844-Lyra"
SECRET_APP_KEY = "secr_ak" + "9f8e7d6c5b4a3928" * 2  # the shape of a real key


class PlainReceiver(Receiver):
    """The receiver with --headless without --json: every line is taken as it is."""

    def command(self) -> list[str]:
        return [part for part in super().command() if part != "--json"]

    def _read_events(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace")
            self.lines.append(line)
            self._queue.put({"event": "<plain>", "line": output_text(raw)})
        self._queue.put(_END_OF_OUTPUT)

    def start(self):
        self.process = subprocess.Popen(
            self.command(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env
        )
        threading.Thread(target=self._read_events, daemon=True).start()
        self.wait_for_event(lambda e: e["line"].startswith("Listening on "), WAIT_SECONDS)
        return self


def plain_line(starts: str):
    return lambda event: event["line"].startswith(starts)


def whole_attempt(service, receiver, plain: bool):
    if plain:
        code = receiver.wait_for_event(plain_line("Pairing code "), WAIT_SECONDS)["line"].split()[2]
    else:
        code = await_event(receiver, of_kind("PairingCode"))["code"]
    with Phone(service.url, code, SECRET_APP_KEY) as phone:
        phone.join()
        phone.handshake()
        phone.send_files(FILES)
        if plain:
            receiver.wait_for_event(plain_line("Tolvar: " + FINISHED["text"]), WAIT_SECONDS)
        else:
            await_event(receiver, FINISHED)


def unusable_relay_address(service, receiver, plain: bool):
    """The relay's address holds a control character: the failure shows the address, whose
    query holds the token and the app key."""
    if plain:
        line = receiver.wait_for_event(plain_line("Tolvar error: "), WAIT_SECONDS)["line"]
    else:
        line = await_event(receiver, of_kind("Error"))["message"]
    assert "/ws/relay/bad" in line


@pytest.mark.parametrize("plain", [False, True], ids=["json", "plain"])
@pytest.mark.parametrize(
    "attempt", [whole_attempt, unusable_relay_address], ids=["whole attempt", "relay address in the failure"]
)
def test_no_secret_in_anything_the_program_writes(private_program, dest, attempt, plain):
    service = TolvarService(app_key=SECRET_APP_KEY, next_tokens=[SECRET_TOKEN]).start()
    try:
        service.add_account(EMAIL, SECRET_PASSWORD)
        if attempt is unusable_relay_address:
            service.change_answer("/pair/new", session_id="bad\u0001id")
        env = {**os.environ, "KESTO_APP_KEY": SECRET_APP_KEY, "KESTO_TOLVAR_PASSWORD": SECRET_PASSWORD}
        env.pop("KESTO_CA_FILE", None)
        args = ["--tolvar", "--server", service.url, "--email", EMAIL]
        receiver = Receiver if not plain else PlainReceiver
        started = receiver(private_program, dest, "Test Desk", extra_args=args, env=env)
        started.start()
        try:
            attempt(service, started, plain)
        finally:
            status = started.stop()
        started.take_remaining()

        # The secrets did travel, so their absence below means something.
        [sign_in] = service.requests_to("/login")
        assert sign_in.json()["password"] == SECRET_PASSWORD
        assert sign_in.headers["X-App-Key"] == SECRET_APP_KEY
        [pair_request] = service.requests_to("/pair/new")
        assert pair_request.headers["Authorization"] == "Bearer " + SECRET_TOKEN
        if attempt is whole_attempt:
            [connection] = [c for c in service.relay_connections if c["query"].get("role") == "host"]
            assert (connection["query"]["token"], connection["query"]["app_key"]) == (SECRET_TOKEN, SECRET_APP_KEY)
    finally:
        service.stop()

    assert status == STOP_STATUS
    if attempt is whole_attempt:
        assert stored_files(dest) == dict(FILES)
    assert (private_program.parent / SETTINGS_FILE).is_file()
    places = {
        "standard output": "".join(started.lines),
        "standard error": started.stderr,
        "log events": "\n".join(e["line"] for e in started.events if "line" in e),
    }
    for folder in (private_program.parent, dest):
        for path in sorted(folder.rglob("*")):
            if path.is_file() and path != private_program:
                places[str(path)] = path.read_bytes().decode("utf-8", "replace")
                places[f"name of {path}"] = str(path)
    for place, text in places.items():
        for secret in (SECRET_PASSWORD, SECRET_TOKEN, SECRET_APP_KEY):
            assert secret not in text, f"{secret!r} in {place}"
