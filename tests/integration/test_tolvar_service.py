"""The test Tolvar service and the simulated phone, checked without the receiver: the crypto
against published vectors, the API's answers and every failure switch, and whole transfers
between the phone and a receiver stub written here with the same primitives. The receiver's
internet-mode tests rely on both being right."""

import concurrent.futures
import gzip
import hashlib
import json
import os
import ssl
import time

import pytest
from cryptography.exceptions import InvalidTag

from harness import wait_for
from peer import ConnectionEnded, encode_json, frame, sha256_hex
from tolvar_phone import (
    MAX_RECORD_PLAINTEXT,
    DecryptFailed,
    Phone,
    RelaySocket,
    TunnelEnd,
    TunnelPeer,
    channel_fingerprint,
    format_fingerprint,
    hkdf_sha256,
    nonce,
    open_record,
    post_json,
    seal,
    session_key,
    websocket_url,
    x25519,
    x25519_private,
    x25519_public_bytes,
)
from tolvar_service import OMIT, TEST_APP_KEY, RelayFault, TolvarService, make_test_ca

EMAIL = "desk@example.org"
PASSWORD = "correct horse battery staple"
DEVICE = {"name": "Test Desk", "platform": "windows", "model": "x86_64", "hostname": "desk",
          "os_user": "tester", "mac": "00:1A:2B:3C:4D:5E", "bundle_id": "com.tolvar.kesto.receiver",
          "app_version": "1.0.0"}  # fmt: skip
# Long enough for any real wait on a loaded machine; only waits that expect nothing use less.
WAIT_SECONDS = 10
QUIET_SECONDS = 0.5


def unhex(text: str) -> bytes:
    return bytes.fromhex("".join(text.split()))


# Published vectors.

RFC7748_SCALAR_MULT = [
    (
        "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
        "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
        "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552",
    ),
    (
        "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
        "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
        "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957",
    ),
]


@pytest.mark.parametrize("scalar, u, expected", RFC7748_SCALAR_MULT)
def test_x25519_matches_rfc7748_scalar_multiplication(scalar, u, expected):
    assert x25519(x25519_private(unhex(scalar)), unhex(u)) == unhex(expected)


def test_x25519_matches_rfc7748_iterations():
    k = u = (9).to_bytes(32, "little")
    for iteration in range(1, 1001):
        k, u = x25519(x25519_private(k), u), k
        if iteration == 1:
            assert k == unhex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079")
    assert k == unhex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51")


def test_x25519_key_agreement_matches_rfc7748():
    alice = x25519_private(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))
    bob = x25519_private(unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))
    alice_public, bob_public = x25519_public_bytes(alice), x25519_public_bytes(bob)
    assert alice_public == unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")
    assert bob_public == unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")
    shared = unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742")
    assert x25519(alice, bob_public) == shared
    assert x25519(bob, alice_public) == shared


@pytest.mark.parametrize(
    "ikm, salt, info, length, okm",
    [
        (  # RFC 5869 A.1
            "0b" * 22,
            "000102030405060708090a0b0c",
            "f0f1f2f3f4f5f6f7f8f9",
            42,
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865",
        ),
        (  # RFC 5869 A.3: no salt, no info
            "0b" * 22,
            "",
            "",
            42,
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8",
        ),
    ],
)
def test_hkdf_sha256_matches_rfc5869(ikm, salt, info, length, okm):
    assert hkdf_sha256(unhex(ikm), unhex(salt), unhex(info), length) == unhex(okm)


def test_chacha20_poly1305_matches_rfc8439():
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

    key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f")
    iv = unhex("070000004041424344454647")
    aad = unhex("50515253c0c1c2c3c4c5c6c7")
    plaintext = (
        b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        b"future, sunscreen would be it."
    )
    ciphertext = unhex(
        """d31a8d34648e60db7b86afbc53ef7ec2 a4aded51296e08fea9e2b5a736ee62d6
           3dbea45e8ca9671282fafb69da92728b 1a71de0a9e060b2905d6a5b67ecd3b36
           92ddbd7f2d778b8c9803aee328091b58 fab324e4fad675945585808b4831d7bc
           3ff4def08e4b7a9de576d26586cec64b 6116"""
    )
    tag = unhex("1ae10b594f09e26a7e902ecbd0600691")
    assert ChaCha20Poly1305(key).encrypt(iv, plaintext, aad) == ciphertext + tag
    assert ChaCha20Poly1305(key).decrypt(iv, ciphertext + tag, aad) == plaintext


# The tunnel's own conventions.


def test_nonces_carry_the_direction_then_the_counter_big_endian():
    assert nonce(0x01, 0) == unhex("01 000000 0000000000000000")
    assert nonce(0x02, 0) == unhex("02 000000 0000000000000000")
    assert nonce(0x01, 1) == unhex("01 000000 0000000000000001")
    assert nonce(0x02, 0x0102030405060708) == unhex("02 000000 0102030405060708")


def test_a_record_is_the_ciphertext_then_a_16_byte_tag_without_associated_data():
    key = bytes(range(32))
    record = seal(key, 0x02, 5, b"hello")
    assert len(record) == len(b"hello") + 16
    assert open_record(key, 0x02, 5, record) == b"hello"
    assert len(seal(key, 0x01, 0, b"")) == 16
    for direction, counter in [(0x01, 5), (0x02, 4), (0x02, 6)]:
        with pytest.raises(InvalidTag):
            open_record(key, direction, counter, record)


@pytest.mark.parametrize("role, first_byte", [("phone", "02"), ("host", "01")])
def test_each_end_seals_with_its_direction_byte_and_counts_from_zero(role, first_byte):
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

    key = os.urandom(32)
    end = TunnelEnd(None, key, role)
    first, second = end.seal_next(b"first"), end.seal_next(b"")
    aead = ChaCha20Poly1305(key)
    assert aead.decrypt(unhex(first_byte + "000000 0000000000000000"), first, b"") == b"first"
    assert aead.decrypt(unhex(first_byte + "000000 0000000000000001"), second, b"") == b""
    assert end.send_counter == 2


def test_fingerprint_is_two_groups_of_four_upper_case_hex_digits_around_a_middle_dot():
    assert format_fingerprint(unhex("0a3f91c0") + bytes(28)) == "0A3F \u00b7 91C0"
    host, phone = os.urandom(32), os.urandom(32)
    fingerprint = channel_fingerprint(host, phone)
    digest = hashlib.sha256(host + phone).hexdigest().upper()
    assert fingerprint == f"{digest[0:4]} \u00b7 {digest[4:8]}"
    assert len(fingerprint) == 11 and len(fingerprint.encode("utf-8")) == 12
    assert channel_fingerprint(phone, host) != fingerprint


def test_session_key_takes_the_code_bytes_as_salt_and_tolvar_v1_as_info():
    shared = os.urandom(32)
    assert session_key(shared, "AB12CD") == hkdf_sha256(shared, b"AB12CD", b"tolvar-v1", 32)
    assert session_key(shared, "AB12CD") != session_key(shared, "ab12cd")


# The receiver's side, played by a stub built on the same primitives.


class HostStub:
    """Signs in, asks for a code and joins the relay as the host, as the receiver does."""

    def __init__(self, service: TolvarService, context: ssl.SSLContext | None = None):
        self.service = service
        self.context = context
        self.socket: RelaySocket | None = None

    def post(self, path: str, body, token: str | None = None, inflate: bool = True):
        headers = {"X-App-Key": TEST_APP_KEY}
        if token is not None:
            headers["Authorization"] = f"Bearer {token}"
        return post_json(self.service.url + "/api/v1" + path, body, headers, self.context, inflate)

    def sign_in(self, create: bool = False) -> dict:
        body = {"email": EMAIL, "password": PASSWORD, "device": DEVICE}
        status, _, data = self.post("/register" if create else "/login", body)
        assert status == 200, data
        return json.loads(data)

    def pairing(self) -> dict:
        signed_in = self.sign_in()
        status, _, data = self.post("/pair/new", {"device_id": signed_in["device_id"]}, signed_in["token"])
        assert status == 200, data
        return {**json.loads(data), **signed_in}

    def connect(self, pairing: dict) -> RelaySocket:
        url = (
            f"{websocket_url(self.service.url)}/ws/relay/{pairing['session_id']}"
            f"?token={pairing['token']}&role=host&app_key={TEST_APP_KEY}&device_id={pairing['device_id']}"
        )
        self.socket = RelaySocket(url, self.context)
        return self.socket

    def handshake(self, code: str) -> tuple[TunnelEnd, str]:
        private = x25519_private()
        public = x25519_public_bytes(private)
        self.socket.send_binary(public)
        while True:
            kind, data = self.socket.receive()
            if kind == "closed":
                raise AssertionError("relay closed during handshake")
            if kind == "binary":
                break
        if len(data) != 32:
            raise AssertionError(f"unexpected handshake frame of {len(data)} bytes")
        tunnel = TunnelEnd(self.socket, session_key(x25519(private, data), code), "host")
        return tunnel, channel_fingerprint(public, data)

    def close(self):
        if self.socket is not None:
            self.socket.close()


def receive_session(peer: TunnelPeer) -> dict[str, bytes]:
    """The receiver's half of the conversation, kept minimal: the stored files by name."""
    assert peer.receive()["t"] == "HELLO"
    peer.send({"dest": "/tmp/kesto", "free_bytes": 1, "name": "Test Desk", "t": "WELCOME", "v": 1})
    files: dict[str, bytes] = {}
    while True:
        message = peer.receive()
        if message["t"] == "FILE":
            peer.send({"t": "READY"})
            content = peer.receive_exactly(message["size"])
            verify = peer.receive()
            ok = verify["t"] == "VERIFY" and verify["sha256"] == sha256_hex(content)
            if ok:
                files[message["name"]] = content
            peer.send({"ok": ok, "sha256": sha256_hex(content), "t": "RESULT"})
        elif message["t"] == "SUMMARY":
            bad = [e["name"] for e in message["files"] if sha256_hex(files.get(e["name"], b"")) != e["sha256"]]
            peer.send({"failed": len(bad), "mismatch": bad, "ok": not bad, "t": "SUMMARY_ACK",
                       "verified": len(message["files"]) - len(bad)})  # fmt: skip
        elif message["t"] == "BYE":
            return files
        else:
            raise AssertionError(f"unexpected {message!r}")


@pytest.fixture
def service():
    with TolvarService() as started:
        started.add_account(EMAIL, PASSWORD)
        yield started


@pytest.fixture
def background():
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        yield pool


@pytest.fixture
def host(service):
    stub = HostStub(service)
    yield stub
    stub.close()


def joined_pair(service, host, background, context=None):
    """Host connected and waiting, phone joined: returns (pairing, phone)."""
    pairing = host.pairing()
    host.connect(pairing)
    phone = Phone(service.url, pairing["code"], TEST_APP_KEY, context)
    background.submit(phone.join).result(WAIT_SECONDS)
    assert host.socket.receive_notice() == "joined"
    return pairing, phone


def shake_hands(host, phone, pairing, background, **phone_options):
    """Both handshakes at once; returns (host tunnel, host fingerprint, phone fingerprint)."""
    phone_side = background.submit(phone.handshake, **phone_options)
    tunnel, fingerprint = host.handshake(pairing["code"])
    return tunnel, fingerprint, phone_side.result(WAIT_SECONDS)


FILES = [
    ("IMG_0001.HEIC", os.urandom(200_000)),
    ("Café ☕.mov", os.urandom(MAX_RECORD_PLAINTEXT * 2 + 123)),  # spans three records
    ("empty.txt", b""),
]


@pytest.mark.parametrize("context_kind", ["http", "https"])
def test_files_pass_through_the_relay_and_both_sides_show_the_same_fingerprint(
    context_kind, tmp_path, background
):
    ca = make_test_ca(tmp_path / "ca") if context_kind == "https" else None
    context = ca.client_context() if ca else None
    with TolvarService(tls=ca) as tls_service:
        tls_service.add_account(EMAIL, PASSWORD)
        assert tls_service.url.startswith(context_kind + "://")
        stub = HostStub(tls_service, context)
        try:
            pairing, phone = joined_pair(tls_service, stub, background, context)
            with phone:
                tunnel, host_fingerprint, phone_fingerprint = shake_hands(stub, phone, pairing, background)
                assert host_fingerprint == phone_fingerprint
                sending = background.submit(phone.send_files, FILES)
                received = receive_session(TunnelPeer(tunnel))
                answers = sending.result(WAIT_SECONDS)
        finally:
            stub.close()
    assert received == dict(FILES)
    assert json.loads(answers[0])["t"] == "WELCOME"
    assert [json.loads(a)["ok"] for a in answers[1:-1]] == [True] * len(FILES)
    assert json.loads(answers[-1]) == {"failed": 0, "mismatch": [], "ok": True, "t": "SUMMARY_ACK", "verified": 3}
    # One record per frame; content in records of at most 1 MiB, none for the empty file.
    frames = 1 + 3 * 2 + 1 + 1
    assert tunnel.receive_counter == frames + 1 + 3


@pytest.mark.parametrize("record_size", [1, 7, 1_000])
def test_a_buffered_phone_cuts_its_bytes_into_records_of_its_choice(service, host, background, record_size):
    files = [("a.bin", os.urandom(3_000)), ("b.bin", os.urandom(10))]
    pairing = host.pairing()
    host.connect(pairing)
    phone = Phone(service.url, pairing["code"], TEST_APP_KEY, record_size=record_size, buffered=True)
    background.submit(phone.join).result(WAIT_SECONDS)
    assert host.socket.receive_notice() == "joined"
    with phone:
        tunnel, _, _ = shake_hands(host, phone, pairing, background)
        sending = background.submit(phone.send_files, files)
        assert receive_session(TunnelPeer(tunnel)) == dict(files)
        assert len(sending.result(WAIT_SECONDS)) == 4
    assert tunnel.receive_counter == phone.tunnel.send_counter


def test_a_client_without_the_test_ca_refuses_the_service(tmp_path):
    ca = make_test_ca(tmp_path / "ca")
    with TolvarService(tls=ca) as tls_service:
        with pytest.raises(Exception) as refused:
            post_json(tls_service.url + "/api/v1/login", {}, context=ssl.create_default_context())
    assert "CERTIFICATE_VERIFY_FAILED" in str(refused.value)


def test_the_relay_records_what_the_host_connected_with(service, host, background):
    pairing, phone = joined_pair(service, host, background)
    phone.close()
    host_connection = service.relay_connections[0]
    assert host_connection["path"] == f"/ws/relay/{pairing['session_id']}"
    assert host_connection["query"] == {
        "token": pairing["token"],
        "role": "host",
        "app_key": TEST_APP_KEY,
        "device_id": str(pairing["device_id"]),
    }


# The API and its switches.


def test_sign_in_answers_a_token_and_a_device_id_and_pairing_a_code_and_a_session(service, host):
    signed_in = host.sign_in()
    assert isinstance(signed_in["token"], str) and isinstance(signed_in["device_id"], int)
    assert host.sign_in()["device_id"] == signed_in["device_id"]  # the same computer
    pairing = host.pairing()
    assert isinstance(pairing["code"], str) and isinstance(pairing["session_id"], str)
    assert pairing["expires_in"] == 600
    login = service.requests_to("/login")[0]
    assert login.headers["X-App-Key"] == TEST_APP_KEY
    assert login.json() == {"email": EMAIL, "password": PASSWORD, "device": DEVICE}
    assert service.requests_to("/pair/new")[0].headers["Authorization"] == f"Bearer {pairing['token']}"


@pytest.mark.parametrize(
    "path, body, token, app_key, status, detail",
    [
        ("/login", {"email": EMAIL, "password": "wrong", "device": DEVICE}, None, TEST_APP_KEY, 401,
         "Incorrect e-mail or password"),
        ("/register", {"email": EMAIL, "password": PASSWORD, "device": DEVICE}, None, TEST_APP_KEY, 409,
         "An account with this e-mail already exists"),
        ("/login", {"email": EMAIL, "password": PASSWORD}, None, TEST_APP_KEY, 422,
         {"message": "field required: device"}),
        ("/login", {"email": EMAIL, "password": PASSWORD, "device": DEVICE}, None, "test_ak" + "0" * 32, 403,
         "Unknown application"),
        ("/pair/new", {"device_id": 1}, "not-a-token", TEST_APP_KEY, 401, "Not authenticated"),
        ("/pair/new", {"device_id": 1}, None, TEST_APP_KEY, 401, "Not authenticated"),
    ],
)  # fmt: skip
def test_refusals_come_as_json_with_detail(service, path, body, token, app_key, status, detail):
    headers = {"X-App-Key": app_key}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    answer = post_json(service.url + "/api/v1" + path, body, headers)
    assert (answer[0], json.loads(answer[2])) == (status, {"detail": detail})


def test_register_creates_an_account_that_can_sign_in(service, host):
    service.accounts.clear()
    assert isinstance(host.sign_in(create=True)["token"], str)
    assert isinstance(host.sign_in()["token"], str)


@pytest.mark.parametrize(
    "switch, path, status, content_type, body",
    [
        (lambda s: s.refuse_sign_in("Account locked"), "/login", 401, "application/json",
         b'{"detail": "Account locked"}'),
        (lambda s: s.refuse_sign_in("Account locked"), "/register", 401, "application/json",
         b'{"detail": "Account locked"}'),
        (lambda s: s.reject("/login", "Password too short"), "/login", 422, "application/json",
         b'{"detail": {"message": "Password too short"}}'),
        (lambda s: s.html_error("/pair/new"), "/pair/new", 502, "text/html",
         b"<html><head><title>502 Bad Gateway</title></head><body>Bad Gateway</body></html>"),
        (lambda s: s.not_json("/login"), "/login", 200, "text/html", b"<html><body>Welcome</body></html>"),
        (lambda s: s.answer("/login", 400, {"message": "top level only"}), "/login", 400, "application/json",
         b'{"message": "top level only"}'),
        (lambda s: s.answer("/login", 403, {"detail": [1, 2]}), "/login", 403, "application/json",
         b'{"detail": [1, 2]}'),
        (lambda s: s.answer("/login", 200, [1, 2]), "/login", 200, "application/json", b"[1, 2]"),
    ],
)  # fmt: skip
def test_canned_answers(service, host, switch, path, status, content_type, body):
    switch(service)
    token = host.sign_in()["token"] if path == "/pair/new" else None
    answer = host.post(path, {"email": EMAIL, "password": PASSWORD, "device": DEVICE, "device_id": 1}, token)
    assert (answer[0], answer[1]["Content-Type"], answer[2]) == (status, content_type, body)


@pytest.mark.parametrize(
    "path, fields, expected",
    [
        ("/login", {"token": OMIT}, lambda a: "token" not in a and "device_id" in a),
        ("/login", {"token": 42}, lambda a: a["token"] == 42),
        ("/login", {"device_id": OMIT}, lambda a: "device_id" not in a and isinstance(a["token"], str)),
        ("/login", {"device_id": -5}, lambda a: a["device_id"] == -5),
        ("/login", {"device_id": 2.5}, lambda a: a["device_id"] == 2.5),
        ("/login", {"device_id": 18446744073709551615}, lambda a: a["device_id"] == 18446744073709551615),
        ("/pair/new", {"code": OMIT, "session_id": OMIT}, lambda a: set(a) == {"expires_in"}),
        ("/pair/new", {"session_id": OMIT}, lambda a: "session_id" not in a and "code" in a),
        ("/pair/new", {"expires_in": OMIT}, lambda a: "expires_in" not in a),
        ("/pair/new", {"expires_in": -1}, lambda a: a["expires_in"] == -1),
        ("/pair/new", {"expires_in": 90.5}, lambda a: a["expires_in"] == 90.5),
        ("/pair/new", {"expires_in": 120}, lambda a: a["expires_in"] == 120),
    ],
)
def test_changed_answers(service, host, path, fields, expected):
    service.change_answer(path, **fields)
    signed_in = json.loads(host.post("/login", {"email": EMAIL, "password": PASSWORD, "device": DEVICE})[2])
    if path == "/login":
        answer = signed_in
    else:
        answer = json.loads(host.post(path, {"device_id": 1}, signed_in["token"])[2])
    assert expected(answer), answer


def test_gzip_answers_are_compressed_on_the_wire(service, host):
    service.gzip_answers = True
    status, headers, raw = host.post("/login", {"email": EMAIL, "password": PASSWORD, "device": DEVICE}, inflate=False)
    assert (status, headers["Content-Encoding"]) == (200, "gzip")
    assert raw[:2] == b"\x1f\x8b"
    assert isinstance(json.loads(gzip.decompress(raw))["token"], str)
    assert service.requests_to("/login")[0].headers["Accept-Encoding"] == "gzip"


# Relay notices and switches before the tunnel.


@pytest.mark.parametrize("connect_first", [True, False])
def test_a_code_that_runs_out_is_reported_expired(service, host, connect_first):
    # Waiting on the relay when the code runs out, or connecting after it ran out.
    service.code_lifetime = 1 if connect_first else 0.1
    pairing = host.pairing()
    assert pairing["expires_in"] == 1
    if not connect_first:
        wait_for(lambda: service.code_expired(pairing["code"]), time.monotonic() + WAIT_SECONDS)
    host.connect(pairing)
    assert host.socket.receive_notice(WAIT_SECONDS) == "expired"
    assert host.socket.receive()[0] == "closed"
    status, _, body = post_json(service.url + "/api/v1/pair/join", {"code": pairing["code"]}, {"X-App-Key": TEST_APP_KEY})
    assert (status, json.loads(body)) == (410, {"detail": "Pairing code expired"})


def test_the_relay_can_close_before_pairing(service, host):
    service.close_before_pairing = True
    host.connect(host.pairing())
    assert host.socket.receive() == ("closed", None)


def test_the_relay_can_drop_the_host_before_pairing(service, host):
    service.drop_before_pairing = True
    host.connect(host.pairing())
    assert host.socket.receive() == ("closed", None)


def test_the_relay_can_send_odd_messages_before_the_phone_joins(background):
    odd = ['"joined"', '{"t":"joined"} x', "[" * 100_000, '{"t":1e999}', b"\x00" * 40]
    with TolvarService(on_host_connect=odd) as service:
        service.add_account(EMAIL, PASSWORD)
        stub = HostStub(service)
        try:
            pairing = stub.pairing()
            stub.connect(pairing)
            received = [stub.socket.receive()[1] for _ in odd]
            phone = Phone(service.url, pairing["code"], TEST_APP_KEY)
            background.submit(phone.join).result(WAIT_SECONDS)
            with phone:
                assert stub.socket.receive() == ("text", '{"t":"joined"}')
        finally:
            stub.close()
    assert received == odd


def test_the_relay_can_ping_the_host_and_records_its_pong(service, host, background):
    service.ping_host = True
    pairing, phone = joined_pair(service, host, background)  # the client answers while reading
    with phone:
        tunnel, _, _ = shake_hands(host, phone, pairing, background)
        phone.tunnel.send_record(b"after the ping")
        assert tunnel.receive_record() == b"after the ping"
    wait_for(lambda: service.pongs, time.monotonic() + WAIT_SECONDS)
    assert service.pongs == [("host", b"tolvar-ping")]


def test_switches_are_known_by_name():
    assert TolvarService(silent_relay=True).silent_relay
    with pytest.raises(TypeError):
        TolvarService(no_such_switch=True)


def test_a_silent_relay_sends_nothing_even_when_the_phone_joins(service, host, background):
    service.silent_relay = True
    pairing = host.pairing()
    host.connect(pairing)
    phone = Phone(service.url, pairing["code"], TEST_APP_KEY)
    background.submit(phone.join, wait_for_host=False).result(WAIT_SECONDS)
    with phone, pytest.raises(concurrent.futures.TimeoutError):
        host.socket.receive(QUIET_SECONDS)


def test_the_relay_refuses_a_wrong_token_or_session(service, host):
    pairing = host.pairing()
    with pytest.raises(Exception, match="403"):
        host.connect({**pairing, "token": "stolen"})
    with pytest.raises(Exception, match="404"):
        host.connect({**pairing, "session_id": "0" * 32})


def test_text_sent_by_a_side_is_recorded_and_not_forwarded(service, host, background):
    pairing, phone = joined_pair(service, host, background)
    with phone:
        phone.socket.send_text('{"t":"hello"}')
        phone.socket.send_binary(b"after")
        assert host.socket.receive() == ("binary", b"after")
    assert service.relay_texts == [("phone", '{"t":"hello"}')]


# Forwarding and its faults, seen by the host through the tunnel.


def host_outcomes(tunnel: TunnelEnd, count: int) -> list:
    """What the host makes of the next count WebSocket messages, stopping at a close."""
    outcomes = []
    while len(outcomes) < count:
        kind, data = tunnel.socket.receive()
        if kind == "closed":
            outcomes.append(("closed",))
            break
        if kind == "text":
            outcomes.append(("text", data))
            continue
        counter = tunnel.receive_counter
        tunnel.receive_counter += 1
        try:
            outcomes.append(("record", open_record(tunnel.key, 0x02, counter, data)))
        except (InvalidTag, ValueError):
            outcomes.append(("bad", len(data)))
    return outcomes


OVERSIZED = MAX_RECORD_PLAINTEXT + 16 + 1

# Message 0 from the phone is its public key, so its records start at index 1.
RELAY_FAULTS = [
    (None, [("record", b"one"), ("record", b"two"), ("record", b"three")]),
    # A record that fails still uses up its counter value, so the next one opens.
    (RelayFault("to_host", 1, "flip_tag"), [("bad", 19), ("record", b"two"), ("record", b"three")]),
    (RelayFault("to_host", 2, "truncate", size=15), [("record", b"one"), ("bad", 15), ("record", b"three")]),
    (RelayFault("to_host", 2, "truncate", size=18), [("record", b"one"), ("bad", 18), ("record", b"three")]),
    (RelayFault("to_host", 1, "oversize", size=OVERSIZED),
     [("bad", OVERSIZED), ("record", b"two"), ("record", b"three")]),
    # Records that arrive twice, out of order or not at all put the counters out of step.
    (RelayFault("to_host", 1, "replay"), [("record", b"one"), ("bad", 19), ("bad", 19)]),
    (RelayFault("to_host", 1, "reorder"), [("bad", 19), ("bad", 19), ("record", b"three")]),
    (RelayFault("to_host", 1, "drop"), [("bad", 19), ("bad", 21)]),
    (RelayFault("to_host", 2, "as_text", text="two"), [("record", b"one"), ("text", "two"), ("bad", 21)]),
    (RelayFault("to_host", 2, "text_before", text='{"t":"stats"}'),
     [("record", b"one"), ("text", '{"t":"stats"}'), ("record", b"two"), ("record", b"three")]),
    (RelayFault("to_host", 3, "drop_sender"),
     [("record", b"one"), ("record", b"two"), ("record", b"three"), ("text", '{"t":"peer_left"}')]),
    (RelayFault("to_host", 2, "close"), [("record", b"one"), ("closed",)]),
    # The start of a frame and no more: the connection ends under it.
    (RelayFault("to_host", 2, "cut", size=5), [("record", b"one"), ("closed",)]),
]  # fmt: skip


@pytest.mark.parametrize("fault, expected", RELAY_FAULTS)
def test_relay_faults_on_records(service, host, background, fault, expected):
    if fault:
        service.faults.append(fault)
    pairing, phone = joined_pair(service, host, background)
    with phone:
        tunnel, _, _ = shake_hands(host, phone, pairing, background)
        for plaintext in (b"one", b"two", b"three"):
            phone.tunnel.send_record(plaintext)
        assert host_outcomes(tunnel, len(expected)) == expected


def test_a_text_before_the_phone_key_is_passed_over(service, host, background):
    service.faults.append(RelayFault("to_host", 0, "text_before", text='{"t":"peer_left"}'))
    pairing, phone = joined_pair(service, host, background)
    with phone:
        _, host_fingerprint, phone_fingerprint = shake_hands(host, phone, pairing, background)
    assert host_fingerprint == phone_fingerprint


def test_a_33_byte_key_from_the_relay_or_the_phone_fails_the_handshake(service, host, background):
    service.faults.append(RelayFault("to_host", 0, "append", data=b"\0"))
    pairing, phone = joined_pair(service, host, background)
    with phone, pytest.raises(AssertionError, match="unexpected handshake frame of 33 bytes"):
        shake_hands(host, phone, pairing, background)
    service.faults.clear()
    host.close()
    pairing, phone = joined_pair(service, host, background)
    with phone, pytest.raises(AssertionError, match="unexpected handshake frame of 33 bytes"):
        shake_hands(host, phone, pairing, background, key_message=os.urandom(33))


def test_the_phone_can_send_an_oversized_record_that_opens(service, host, background):
    pairing, phone = joined_pair(service, host, background)
    with phone:
        tunnel, _, _ = shake_hands(host, phone, pairing, background)
        phone.tunnel.send_record(b"x" * (MAX_RECORD_PLAINTEXT + 1))
        assert host_outcomes(tunnel, 1) == [("record", b"x" * (MAX_RECORD_PLAINTEXT + 1))]


def test_a_tampered_record_is_refused_by_the_phone_too(service, host, background):
    service.faults.append(RelayFault("to_phone", 1, "flip_tag"))
    pairing, phone = joined_pair(service, host, background)
    with phone:
        tunnel, _, _ = shake_hands(host, phone, pairing, background)
        tunnel.send_record(b"welcome")
        with pytest.raises(DecryptFailed):
            phone.tunnel.receive_record()


@pytest.mark.parametrize(
    "leave, notice, close, expected",
    [
        (Phone.leave, True, False, [("text", '{"t":"peer_left"}')]),
        (Phone.drop, True, False, [("text", '{"t":"peer_left"}')]),
        (Phone.leave, False, True, [("closed",)]),
        (Phone.drop, False, True, [("closed",)]),
        (Phone.leave, True, True, [("text", '{"t":"peer_left"}'), ("closed",)]),
    ],
)
def test_the_phone_leaving_mid_session_reaches_the_host(service, host, background, leave, notice, close, expected):
    service.peer_left_notice, service.close_when_peer_leaves = notice, close
    pairing, phone = joined_pair(service, host, background)
    with phone:
        tunnel, _, _ = shake_hands(host, phone, pairing, background)
        hello = {"t": "HELLO", "device": "iPhone", "files": 1, "bytes": 10}
        phone.peer.send(hello)
        assert host_outcomes(tunnel, 1) == [("record", frame(encode_json(hello)))]
        leave(phone)
        assert host_outcomes(tunnel, len(expected)) == expected


def test_a_tunnel_peer_ends_at_peer_left(service, host, background):
    pairing, phone = joined_pair(service, host, background)
    tunnel, _, _ = shake_hands(host, phone, pairing, background)
    phone.peer.send_raw(b"\x00\x00")
    phone.leave()
    with pytest.raises(ConnectionEnded, match="after 2 of 4 bytes"):
        TunnelPeer(tunnel).receive_exactly(4)
