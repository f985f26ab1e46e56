"""Internet mode end to end: the real headless receiver started with --tolvar signs in to the
test Tolvar service, shows a pairing code, waits on the relay, agrees a key with the simulated
phone and receives through the encrypted tunnel. Every way an attempt can fail ends it with one
Error line as its last relay event, while the LAN listener goes on.

Each receiver runs as its own copy of the program: --server and --email are saved in the
settings file beside it."""

import json
import os
import pty
import random
import select
import subprocess
import termios
import time

import pytest

from harness import (
    SESSION_ENDED,
    STOP_SIGNAL,
    STOP_STATUS,
    WINDOWS,
    Matches,
    content_log,
    file_finished,
    output_text,
    program_command,
    wait_for,
)
from peer import ConnectionEnded, Peer, sha256_hex
from tolvar_phone import MAX_RECORD_PLAINTEXT, DecryptFailed, Phone
from tolvar_service import TAG_BYTES, TEST_APP_KEY, RelayFault, TolvarService, make_test_ca

EMAIL = "desk@example.org"
PASSWORD = "correct horse battery staple"
DEVICE_NAME = "Test Desk"  # the --name start_receiver gives
LIFETIME_SECONDS = 300
# Generous: two cores shared with builds. Only a failing test waits this long.
WAIT_SECONDS = 30
SETTINGS_FILE = "kesto-receiver.json"

RELAY_EVENT_KINDS = {"Status", "SignedIn", "PairingCode", "Fingerprint", "Error"}


def status(text: str) -> dict:
    return {"event": "Status", "text": text}


def error(message) -> dict:
    return {"event": "Error", "message": message}


def pairing_code(code=Matches("[A-Z2-9]{6}"), expires_in: int = LIFETIME_SECONDS) -> dict:
    return {"event": "PairingCode", "code": code, "expires_in": expires_in}


def fingerprint(text=Matches("[0-9A-F]{4} \u00b7 [0-9A-F]{4}")) -> dict:
    return {"event": "Fingerprint", "text": text}


SIGNING_IN = status("Signing in to Tolvar\u2026")
SIGNED_IN = {"event": "SignedIn"}
WAITING = status("Waiting for the iPhone to enter the code\u2026")
PHONE_JOINED = status("iPhone connected \u2014 securing channel\u2026")
TUNNEL_READY = status("Encrypted tunnel established.")
FINISHED = status("Session finished.")
UNTIL_WAITING = [SIGNING_IN, SIGNED_IN, pairing_code(), WAITING]
UNTIL_TUNNEL = [*UNTIL_WAITING, PHONE_JOINED, fingerprint(), TUNNEL_READY]


def content_of(size: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(size)


def relay_events(events: list[dict]) -> list[dict]:
    return [e for e in events if e["event"] in RELAY_EVENT_KINDS]


def stored_files(folder) -> dict[str, bytes]:
    """Everything in the folder, temporary files included, by name."""
    if not folder.exists():
        return {}
    return {path.name: path.read_bytes() for path in folder.iterdir()}


def await_event(receiver, expected) -> dict:
    """The first event equal to expected (a dict) or satisfying it (a predicate), looked for
    in everything the receiver printed; fails at once when the attempt ended with an Error
    that is not the one expected."""
    matches = expected if callable(expected) else (lambda event: event == expected)
    settled = lambda events: any(matches(e) or e["event"] == "Error" for e in events)  # noqa: E731
    events = receiver.wait_until(settled, WAIT_SECONDS)
    found = next((e for e in events if matches(e)), None)
    assert found is not None, f"no {expected!r}; events: {events}"
    return found


def of_kind(kind: str):
    return lambda event: event["event"] == kind


def issued_tokens(service: TolvarService) -> list[str]:
    """The bearer tokens the receiver got from the service, as it sent them back."""
    return [r.headers["Authorization"].removeprefix("Bearer ") for r in service.requests_to("/pair/new")]


def assert_no_secrets(receiver, service: TolvarService, program, password: str = PASSWORD):
    """Neither the password, the app key nor a token the service issued shows in the output or
    the settings file."""
    secrets = [password, TEST_APP_KEY, *issued_tokens(service)]
    settings = program.parent / SETTINGS_FILE
    places = {
        "stdout": "".join(receiver.lines),
        "stderr": receiver.stderr,
        "settings": settings.read_text() if settings.exists() else "",
    }
    for place, text in places.items():
        for secret in secrets:
            assert secret not in text, f"a secret in {place}: {text!r}"


def assert_lan_still_served(receiver, dest):
    """The LAN listener goes on after the attempt: a sender is welcomed on port 5960."""
    with Peer() as peer:
        assert json.loads(peer.hello())["t"] == "WELCOME"
        peer.bye()
    receiver.wait_for_event(lambda e: e["event"] == "SessionStarted" and e["via"] == "LAN", WAIT_SECONDS)
    receiver.wait_for_session_end(WAIT_SECONDS)


@pytest.fixture
def make_service():
    """Starts test services with the account EMAIL/PASSWORD and the given switches."""
    started: list[TolvarService] = []

    def make(**switches) -> TolvarService:
        service = TolvarService(**{"code_lifetime": LIFETIME_SECONDS, **switches}).start()
        started.append(service)
        service.add_account(EMAIL, PASSWORD)
        return service

    yield make
    for service in started:
        service.stop()


@pytest.fixture
def service(make_service) -> TolvarService:
    return make_service()


@pytest.fixture
def start_tolvar(make_service, start_receiver, private_program, dest):
    """Starts the program copy with --tolvar against a service. Depends on make_service so that
    the receivers stop before the services."""

    def start(service, *options, email=EMAIL, password=PASSWORD, ca_file=None, server=True):
        env = {**os.environ, "KESTO_APP_KEY": TEST_APP_KEY, "KESTO_TOLVAR_PASSWORD": password}
        env.pop("KESTO_CA_FILE", None)
        if ca_file is not None:
            env["KESTO_CA_FILE"] = str(ca_file)
        args = ["--tolvar", *options]
        if server:
            args += ["--server", service.url]
        if email is not None:
            args += ["--email", email]
        return start_receiver(dest, DEVICE_NAME, binary=private_program, extra_args=args, env=env)

    return start


def join(service, receiver, context=None) -> Phone:
    """A phone joined with the code the receiver printed, once the receiver is on the relay."""
    code = await_event(receiver, of_kind("PairingCode"))["code"]
    wait_for(lambda: service.relay_connections, time.monotonic() + WAIT_SECONDS)
    phone = Phone(service.url, code, TEST_APP_KEY, context)
    phone.join()
    return phone


# A whole attempt.

FILES = [
    ("IMG_0001.HEIC", content_of(300_000, seed=1)),
    ("Clip.mov", content_of(MAX_RECORD_PLAINTEXT * 2 + 4321, seed=2)),  # cut into three records
    ("empty.txt", b""),
]


@pytest.mark.parametrize("way", ["sign in", "create account", "HTTPS and WSS"])
def test_a_whole_attempt_receives_through_the_tunnel(
    make_service, start_tolvar, private_program, dest, tmp_path, way
):
    ca = make_test_ca(tmp_path / "ca") if way == "HTTPS and WSS" else None
    service = make_service(tls=ca)
    email = "new@example.org" if way == "create account" else EMAIL
    options = ["--create-account"] if way == "create account" else []
    receiver = start_tolvar(service, *options, email=email, ca_file=ca.ca_file if ca else None)

    with join(service, receiver, ca.client_context() if ca else None) as phone:
        phone_fingerprint = phone.handshake()
        await_event(receiver, TUNNEL_READY)  # printed before the phone says HELLO
        answers = [json.loads(answer) for answer in phone.send_files(FILES)]
        await_event(receiver, FINISHED)
    code = phone.code

    assert answers[0] == {
        "dest": str(dest), "free_bytes": answers[0]["free_bytes"], "name": DEVICE_NAME, "t": "WELCOME", "v": 1,
    }  # fmt: skip
    assert answers[1:-1] == [{"ok": True, "sha256": sha256_hex(content), "t": "RESULT"} for _, content in FILES]
    assert answers[-1] == {"failed": 0, "mismatch": [], "ok": True, "t": "SUMMARY_ACK", "verified": 3}
    assert stored_files(dest) == dict(FILES)

    file_events = []
    for name, content in FILES:
        file_events += [
            {"event": "FileStarted", "kind": "photo", "name": name, "size": len(content)},
            content_log(name, len(content)),
            file_finished(name, content, saved=name),
        ]
    total = sum(len(content) for _, content in FILES)
    # The advertisement runs beside the attempt; its line comes whenever the responder is done.
    attempt_events = [
        e
        for e in receiver.events
        if e["event"] not in ("FileProgress", "Listening")
        and not (e["event"] == "Log" and e["line"].startswith("Advertised as "))
    ]
    assert attempt_events == [
        SIGNING_IN,
        SIGNED_IN,
        pairing_code(code, LIFETIME_SECONDS),
        WAITING,
        PHONE_JOINED,
        fingerprint(phone_fingerprint),
        TUNNEL_READY,
        {"event": "SessionStarted", "bytes": total, "device": "iPhone", "files": 3, "via": "Tolvar"},
        *file_events,
        {"event": "Summary", "failed": 0, "mismatched": [], "verified": 3},
        SESSION_ENDED,
        FINISHED,
    ]
    assert not service.code_expired(code)  # a code the service issued

    if way == "create account":
        assert (len(service.requests_to("/register")), len(service.requests_to("/login"))) == (1, 0)
        assert service.accounts[email] == PASSWORD
    else:
        assert (len(service.requests_to("/register")), len(service.requests_to("/login"))) == (0, 1)
    [pair_request] = service.requests_to("/pair/new")
    device_id = pair_request.json()["device_id"]
    assert device_id == 1  # the service's first device
    [token] = issued_tokens(service)
    [connection] = [c for c in service.relay_connections if c["query"].get("role") != "phone"]
    assert connection["path"].startswith("/ws/relay/")
    assert connection["query_string"] == f"token={token}&role=host&app_key={TEST_APP_KEY}&device_id={device_id}"

    settings = json.loads((private_program.parent / SETTINGS_FILE).read_text())
    assert (settings["tol_url"], settings["tol_email"]) == (service.url, email)
    assert receiver.stop() == STOP_STATUS
    assert_no_secrets(receiver, service, private_program)


def test_server_and_e_mail_come_from_the_settings_file(service, start_tolvar, private_program):
    (private_program.parent / SETTINGS_FILE).write_text(
        json.dumps({"dest": "", "device_name": "", "tol_url": service.url, "tol_email": EMAIL})
    )
    receiver = start_tolvar(service, server=False, email=None)
    await_event(receiver, WAITING)
    assert service.requests_to("/login")[0].json()["email"] == EMAIL


# Attempts that fail: one Error, the last relay event, and the receiver goes on.

FIRST = ("first.jpg", content_of(300_000, seed=3))
SECOND = ("second.mov", content_of(MAX_RECORD_PLAINTEXT * 2 + 500, seed=4))
# The phone's binary messages to the receiver: 0 is its key; 1 HELLO; 2 FILE, 3 the content and
# 4 VERIFY of FIRST; 5 FILE of SECOND, 6 to 8 its content in three records; 9 its VERIFY.
SECOND_FILE_FRAME, SECOND_CONTENT_MIDDLE = 5, 7
OVERSIZED = MAX_RECORD_PLAINTEXT + TAG_BYTES + 1


def shake_hands(phone, receiver):
    phone.handshake()


def send_first_file(phone, receiver):
    phone.handshake()
    await_event(receiver, TUNNEL_READY)
    assert json.loads(phone.peer.hello("iPhone", 2, len(FIRST[1]) + len(SECOND[1])))["t"] == "WELCOME"
    assert json.loads(phone.peer.send_file(*FIRST))["ok"] is True


def send_both_files(phone, receiver):
    send_first_file(phone, receiver)
    phone.peer.send_file(*SECOND)  # the receiver ends the session on the way


def leave_after_first_file(phone, receiver):
    send_first_file(phone, receiver)
    phone.leave()


def untrusted_certificate(tmp_path) -> dict:
    """HTTPS and WSS with a certificate from a CA the receiver is not told of."""
    return {"tls": make_test_ca(tmp_path / "ca")}


FAILURES = [
    # (switches of the service, options of the receiver, what the phone does, the relay
    # events, the files kept)
    pytest.param(
        {}, {"password": "wrong password"}, None,
        [SIGNING_IN, error("HTTP 401: Incorrect e-mail or password")], {}, id="sign-in refused",
    ),
    pytest.param(
        untrusted_certificate, {}, None,
        [SIGNING_IN, error(Matches("(?i).*certificate.*"))], {}, id="certificate of an unknown CA",
    ),
    pytest.param(
        {"changes": {"/pair/new": {"session_id": "0" * 32}}}, {}, None,
        [*UNTIL_WAITING, error(Matches(".*404.*"))], {}, id="relay refuses the session",
    ),
    pytest.param(
        {"changes": {"/pair/new": {"session_id": "bad\u0001id"}}}, {}, None,
        [*UNTIL_WAITING, error(Matches(".*/ws/relay/bad.id"))], {},
        id="relay URL with a control character",
    ),
    pytest.param(
        {"code_lifetime": 0.5}, {}, None,
        [SIGNING_IN, SIGNED_IN, pairing_code(expires_in=1), WAITING, error("pairing code expired")], {},
        id="code expired",
    ),
    pytest.param(
        {"close_before_pairing": True}, {}, None,
        [*UNTIL_WAITING, error("relay closed before pairing")], {}, id="relay closed before pairing",
    ),
    pytest.param(
        {"drop_before_pairing": True}, {}, None,
        [*UNTIL_WAITING, error(Matches(".+"))], {}, id="relay dropped before pairing",
    ),
    pytest.param(
        {"faults": [RelayFault("to_host", 0, "append", data=b"\0")]}, {}, shake_hands,
        [*UNTIL_WAITING, PHONE_JOINED, error("unexpected handshake frame")], {}, id="33-byte key",
    ),
    pytest.param(
        {"faults": [RelayFault("to_host", SECOND_CONTENT_MIDDLE, "flip_tag")]}, {}, send_both_files,
        [*UNTIL_TUNNEL, error("decrypt failed")], dict([FIRST]), id="record with a bad tag",
    ),
    pytest.param(
        {"faults": [RelayFault("to_host", SECOND_CONTENT_MIDDLE, "oversize", size=OVERSIZED)]}, {},
        send_both_files, [*UNTIL_TUNNEL, error("decrypt failed")], dict([FIRST]), id="oversized record",
    ),
    pytest.param(
        {}, {}, leave_after_first_file,
        [*UNTIL_TUNNEL, error("failed to fill whole buffer")], dict([FIRST]), id="phone left between frames",
    ),
    pytest.param(
        {"faults": [RelayFault("to_host", SECOND_FILE_FRAME, "close")]}, {}, send_both_files,
        [*UNTIL_TUNNEL, error("failed to fill whole buffer")], dict([FIRST]), id="relay closed mid-session",
    ),
]  # fmt: skip


@pytest.mark.parametrize("switches, receiver_options, phone_steps, expected, kept", FAILURES)
def test_a_failed_attempt_ends_with_one_error(
    make_service, start_tolvar, private_program, dest, tmp_path,
    switches, receiver_options, phone_steps, expected, kept,
):  # fmt: skip
    switches = dict(switches(tmp_path) if callable(switches) else switches)
    changes = switches.pop("changes", {})
    service = make_service(**switches)
    for path, fields in changes.items():
        service.change_answer(path, **fields)
    receiver = start_tolvar(service, **receiver_options)

    if phone_steps is not None:
        with join(service, receiver) as phone:
            try:
                phone_steps(phone, receiver)
            except (ConnectionEnded, DecryptFailed, OSError):
                pass  # the receiver ended the session under the phone's feet
            await_event(receiver, of_kind("Error"))
    else:
        await_event(receiver, of_kind("Error"))

    # A failed session is over for the window too before the Error comes, and its temporary
    # file is gone.
    tunnel = expected[: len(UNTIL_TUNNEL)] == UNTIL_TUNNEL
    ends = [e for e in receiver.events if e["event"] in ("SessionEnded", "Error")]
    assert ends == ([SESSION_ENDED] if tunnel else []) + [expected[-1]]
    assert stored_files(dest) == kept

    assert_lan_still_served(receiver, dest)
    assert receiver.stop() == STOP_STATUS
    receiver.take_remaining()
    assert relay_events(receiver.events) == expected  # nothing after the Error
    assert len([line for line in receiver.lines if '"Error"' in line]) == 1
    assert_no_secrets(receiver, service, private_program, receiver_options.get("password", PASSWORD))


# The command line.


@pytest.mark.parametrize(
    "args, password, message",
    [
        pytest.param(
            ["--tolvar", "--server", "http://127.0.0.1:9"], PASSWORD,
            "Error: --tolvar needs an e-mail address: --email ADDRESS", id="no e-mail",
        ),
        pytest.param(
            ["--tolvar", "--server", "http://127.0.0.1:9", "--email", EMAIL], None,
            "Error: --tolvar needs a password: set KESTO_TOLVAR_PASSWORD or run it on a terminal",
            id="no password and no terminal",
        ),
        pytest.param(
            ["--tolvar", "--server", "http://127.0.0.1:9", "--email", EMAIL], "",
            "Error: --tolvar needs a password: set KESTO_TOLVAR_PASSWORD or run it on a terminal",
            id="empty password",
        ),
    ],
)  # fmt: skip
def test_tolvar_needs_an_e_mail_and_a_password(private_program, dest, args, password, message):
    env = {**os.environ, "KESTO_APP_KEY": TEST_APP_KEY}
    env.pop("KESTO_TOLVAR_PASSWORD", None)
    if password is not None:
        env["KESTO_TOLVAR_PASSWORD"] = password
    command = program_command(private_program, "--headless", "--json", "--dest", dest, *args)
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=WAIT_SECONDS)
    assert (done.returncode, output_text(done.stdout), output_text(done.stderr)) == (2, "", message + "\n")
    assert not (private_program.parent / SETTINGS_FILE).exists()


@pytest.mark.parametrize("option", [["--server", "http://127.0.0.1:9"], ["--email", EMAIL], ["--create-account"]])
def test_tolvar_options_need_tolvar(private_program, option):
    command = program_command(private_program, "--headless", *option)
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT_SECONDS)
    assert (done.returncode, output_text(done.stdout)) == (2, "")
    assert output_text(done.stderr).splitlines()[0] == "Error: --create-account, --server and --email need --tolvar"


def read_until(fd: int, wanted: bytes, deadline: float) -> bytes:
    data = b""
    while wanted not in data:
        ready, _, _ = select.select([fd], [], [], max(deadline - time.monotonic(), 0))
        if not ready:
            raise AssertionError(f"no {wanted!r} in time; read {data!r}")
        chunk = os.read(fd, 4096)
        if not chunk:
            raise AssertionError(f"no {wanted!r} before the end; read {data!r}")
        data += chunk
    return data


def read_available(fd: int) -> bytes:
    data = b""
    while select.select([fd], [], [], 0)[0]:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the other side is closed
            break
        if not chunk:
            break
        data += chunk
    return data


def test_a_password_typed_at_a_terminal_is_not_echoed(service, private_program, dest):
    env = {**os.environ, "KESTO_APP_KEY": TEST_APP_KEY}
    env.pop("KESTO_TOLVAR_PASSWORD", None)
    terminal, terminal_side = pty.openpty()
    command = program_command(private_program, "--headless", "--json", "--dest", dest, "--tolvar",
                              "--server", service.url, "--email", EMAIL)  # fmt: skip
    process = subprocess.Popen(
        command, stdin=terminal_side, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env
    )
    os.close(terminal_side)
    try:
        deadline = time.monotonic() + WAIT_SECONDS
        assert read_until(process.stderr.fileno(), b"Tolvar password: ", deadline) == b"Tolvar password: "
        # Under Wine the console host turns the terminal's own echo off a moment after the program
        # starts (and then takes Enter as a raw terminal sends it, "\r"): type only once it has.
        wait_for(lambda: not termios.tcgetattr(terminal)[3] & termios.ECHO, deadline)
        os.write(terminal, PASSWORD.encode() + (b"\r" if WINDOWS else b"\n"))
        wait_for(lambda: service.requests_to("/login"), deadline)
        assert service.requests_to("/login")[0].json()["password"] == PASSWORD
        assert PASSWORD.encode() not in read_available(terminal)
    finally:
        process.send_signal(STOP_SIGNAL)
        status = process.wait(WAIT_SECONDS)
        process.stderr.close()
        os.close(terminal)
    assert status == STOP_STATUS
