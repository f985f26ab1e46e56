"""A Tolvar service for tests: the HTTP API (sign-in, account creation, pairing codes) and the
relay WebSocket, on loopback, with switches that make it misbehave in each way a receiver has to
survive.

It runs aiohttp on an event loop in a thread of its own, so synchronous tests can start it, point
a receiver or a simulated phone at it, flip switches between steps and read what it recorded.
Nothing here is shared with the receiver's code.

How a phone joins (the receiver never sees this part): it posts the code to /api/v1/pair/join,
gets the session id and a phone token back, and opens the relay WebSocket with role=phone.
"""

import asyncio
import datetime
import gzip
import ipaddress
import json
import math
import secrets
import ssl
import threading
from dataclasses import dataclass, field
from pathlib import Path

from aiohttp import WSMsgType, web

# The shape of a real key: seven lower-case letters or underscores, then 32 hex digits.
TEST_APP_KEY = "test_ak" + "0123456789abcdef" * 2
DEFAULT_LIFETIME_SECONDS = 600
MAX_RECORD_PLAINTEXT = 1_048_576
TAG_BYTES = 16
# The relay itself bounds nothing the receiver bounds; it only has to carry oversized records
# that tests send on purpose.
MAX_RELAY_MESSAGE = 8 * 1024 * 1024
START_TIMEOUT_SECONDS = 10
# How long a close waits for the other side's close reply; a receiver may simply drop the
# connection instead, and the relay must not hold up forwarding for long.
CLOSE_TIMEOUT_SECONDS = 2
# Characters that cannot be mistaken for one another when read off a screen.
CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
CODE_LENGTH = 6

OMIT = object()  # a field value for change_answer: leave the member out


@dataclass
class TestCA:
    """A certificate authority made for one test, and a server certificate it signed for
    "localhost" and 127.0.0.1."""

    ca_file: Path
    cert_file: Path
    key_file: Path

    def client_context(self) -> ssl.SSLContext:
        return ssl.create_default_context(cafile=str(self.ca_file))

    def server_context(self) -> ssl.SSLContext:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(self.cert_file), str(self.key_file))
        return context


def make_test_ca(directory: Path) -> TestCA:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    directory.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    validity = (now - datetime.timedelta(days=1), now + datetime.timedelta(days=30))

    def name(common_name: str) -> x509.Name:
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(name("Tolvar Test CA"))
        .issuer_name(name("Tolvar Test CA"))
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(validity[0])
        .not_valid_after(validity[1])
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    server_key = ec.generate_private_key(ec.SECP256R1())
    server_cert = (
        x509.CertificateBuilder()
        .subject_name(name("localhost"))
        .issuer_name(ca_cert.subject)
        .public_key(server_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(validity[0])
        .not_valid_after(validity[1])
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.SubjectAlternativeName(
                [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
            ),
            critical=False,
        )
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )
    ca = TestCA(directory / "test-ca.pem", directory / "server.pem", directory / "server-key.pem")
    ca.ca_file.write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
    ca.cert_file.write_bytes(server_cert.public_bytes(serialization.Encoding.PEM))
    ca.key_file.write_bytes(
        server_key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )
    return ca


@dataclass
class RecordedRequest:
    path: str
    headers: dict
    body: bytes

    def json(self):
        return json.loads(self.body)


@dataclass
class RelayFault:
    """What the relay does to one binary message instead of forwarding it unchanged.

    direction: "to_host" (from the phone) or "to_phone" (from the host).
    index: which binary message of that direction, counted from 0; the phone's public key is
    message 0 to the host, so its first record is message 1.
    action:
      "flip_tag"   forward it with the last byte (inside the tag) changed
      "truncate"   forward only its first `size` bytes
      "oversize"   forward `size` random bytes instead
      "append"     forward it with `data` appended (a 33-byte key: data=b"\\0" on message 0)
      "replay"     forward it twice
      "reorder"    hold it back and forward it after the next message
      "drop"       forward nothing
      "as_text"    forward `text` as a text message instead
      "text_before" send `text` as a text message, then forward it
      "drop_sender" forward it, then drop the sender's connection (the peer is told it left)
      "close"      send a close message to the receiving side instead
      "cut"        send the header of a frame for the whole message and only its first `size`
                   bytes, then end the receiving side's TCP connection (a close in mid-record)
    """

    direction: str
    index: int
    action: str
    size: int = 0
    data: bytes = b""
    text: str = ""


@dataclass
class Pairing:
    code: str
    session_id: str
    owner_token: str
    device_id: int
    lifetime: float
    expired: bool = False
    joined: bool = False
    phone_token: str | None = None
    host: web.WebSocketResponse | None = None
    phone: web.WebSocketResponse | None = None
    expiry: asyncio.TimerHandle | None = None
    counts: dict = field(default_factory=lambda: {"to_host": 0, "to_phone": 0})
    held: dict = field(default_factory=dict)
    transports: dict = field(default_factory=dict)  # by role, under the WebSocket layer


def frame_header(opcode: int, length: int) -> bytes:
    """The header of one final, unmasked frame (the relay's side) announcing length bytes."""
    first = bytes([0x80 | opcode])
    if length < 126:
        return first + bytes([length])
    if length < 1 << 16:
        return first + bytes([126]) + length.to_bytes(2, "big")
    return first + bytes([127]) + length.to_bytes(8, "big")


class TolvarService:
    """Start with start() (or as a context manager); url is the base URL to give a receiver.

    Switches, all plain attributes or helpers that may be changed between steps:
      refuse_sign_in(detail)          /login and /register answer 401 {"detail": detail}
      reject(path, message, status)   answer {"detail": {"message": message}} with status 422
      html_error(path, status)        answer an HTML error page
      not_json(path)                  answer 200 with a body that is not JSON
      answer(path, status, body, ct)  any canned answer
      change_answer(path, **fields)   the normal answer with members replaced (OMIT removes one)
      gzip_answers                    every API answer gzip-compressed, with Content-Encoding
      code_lifetime                   seconds a pairing code lives before "expired"
      close_before_pairing            the relay closes the host's connection right away
      drop_before_pairing             the relay drops the host's TCP connection, no close message
      on_host_connect                 messages sent to the host as soon as it connects (a str
                                      goes as text, bytes as binary): odd notices, stray binaries
      silent_relay                    the relay accepts the host and never sends a message
      ping_host                       the relay pings the host when it connects; pongs land in
                                      `pongs` as (role, payload)
      peer_left_notice                tell a side that its peer left (else only close it)
      close_when_peer_leaves          close a side's connection when its peer leaves
      faults                          RelayFault rules for forwarded binary messages
      next_tokens                     bearer tokens to issue first, in order (then random ones)
    Any of the attributes may also be given to the constructor by name.
    """

    def __init__(self, tls: TestCA | None = None, app_key: str | None = TEST_APP_KEY, **switches):
        self.tls = tls
        self.app_key = app_key
        self.port = 0
        self.accounts: dict[str, str] = {}
        self.requests: list[RecordedRequest] = []
        self.relay_connections: list[dict] = []  # path and query of every relay WebSocket
        self.relay_texts: list[tuple[str, str]] = []  # (role, text) received on the relay
        self.pongs: list[tuple[str, bytes]] = []

        self.canned: dict[str, tuple[int, bytes, str]] = {}
        self.changes: dict[str, dict] = {}
        self.gzip_answers = False
        self.code_lifetime: float = DEFAULT_LIFETIME_SECONDS
        self.close_before_pairing = False
        self.drop_before_pairing = False
        self.on_host_connect: list[str | bytes] = []
        self.silent_relay = False
        self.ping_host = False
        self.peer_left_notice = True
        self.close_when_peer_leaves = False
        self.faults: list[RelayFault] = []
        self.next_tokens: list[str] = []

        self._tokens: dict[str, tuple[str, int]] = {}  # token -> (email, device id)
        self._devices: dict[tuple, int] = {}
        self._pairings: dict[str, Pairing] = {}  # by session id
        self._codes: dict[str, Pairing] = {}
        self._sockets: set[web.WebSocketResponse] = set()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._runner: web.AppRunner | None = None
        for name, value in switches.items():
            if not hasattr(self, name) or name.startswith("_"):
                raise TypeError(f"no switch {name!r}")
            setattr(self, name, value)

    # Switches.

    def answer(self, path: str, status: int, body, content_type: str = "application/json"):
        if not isinstance(body, bytes):
            body = body.encode("utf-8") if isinstance(body, str) else json.dumps(body).encode()
        self.canned[path] = (status, body, content_type)

    def refuse_sign_in(self, detail="Incorrect e-mail or password"):
        for path in ("/login", "/register"):
            self.answer(path, 401, {"detail": detail})

    def reject(self, path: str, message: str, status: int = 422):
        self.answer(path, status, {"detail": {"message": message}})

    def html_error(self, path: str, status: int = 502):
        page = "<html><head><title>502 Bad Gateway</title></head><body>Bad Gateway</body></html>"
        self.answer(path, status, page, "text/html")

    def not_json(self, path: str):
        self.answer(path, 200, "<html><body>Welcome</body></html>", "text/html")

    def change_answer(self, path: str, **fields):
        self.changes.setdefault(path, {}).update(fields)

    # What happened.

    def requests_to(self, path: str) -> list[RecordedRequest]:
        return [r for r in self.requests if r.path == "/api/v1" + path]

    def code_expired(self, code: str) -> bool:
        return self._codes[code].expired

    def add_account(self, email: str, password: str):
        self.accounts[email] = password

    @property
    def url(self) -> str:
        return f"https://localhost:{self.port}" if self.tls else f"http://127.0.0.1:{self.port}"

    # Running.

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()

    def start(self):
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="tolvar-service", daemon=True)
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self._serve(), self._loop).result(START_TIMEOUT_SECONDS)
        return self

    def stop(self):
        if self._loop is None:
            return
        asyncio.run_coroutine_threadsafe(self._shutdown(), self._loop).result(START_TIMEOUT_SECONDS)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(START_TIMEOUT_SECONDS)
        self._loop.close()
        self._loop = None

    async def _serve(self):
        app = web.Application(client_max_size=1024 * 1024)
        app.router.add_post("/api/v1/login", self._login)
        app.router.add_post("/api/v1/register", self._register)
        app.router.add_post("/api/v1/pair/new", self._pair_new)
        app.router.add_post("/api/v1/pair/join", self._pair_join)
        app.router.add_get("/ws/relay/{session_id}", self._relay)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        context = self.tls.server_context() if self.tls else None
        site = web.TCPSite(self._runner, "127.0.0.1", 0, ssl_context=context, shutdown_timeout=0.5)
        await site.start()
        self.port = self._runner.addresses[0][1]

    async def _shutdown(self):
        for pairing in self._pairings.values():
            if pairing.expiry:
                pairing.expiry.cancel()
        # All at once: a peer that never answers the close costs one close timeout, not one each.
        await asyncio.gather(*(ws.close(code=1001) for ws in list(self._sockets)), return_exceptions=True)
        await self._runner.cleanup()

    # The HTTP API.

    async def _record(self, request: web.Request) -> RecordedRequest:
        recorded = RecordedRequest(request.path, dict(request.headers), await request.read())
        self.requests.append(recorded)
        return recorded

    def _reply(self, path: str, status: int, value) -> web.Response:
        if path in self.canned:
            status, body, content_type = self.canned[path]
        else:
            if status < 400 and isinstance(value, dict):
                for key, changed in self.changes.get(path, {}).items():
                    if changed is OMIT:
                        value.pop(key, None)
                    else:
                        value[key] = changed
            body, content_type = json.dumps(value).encode(), "application/json"
        headers = {"Content-Type": content_type}
        if self.gzip_answers:
            body = gzip.compress(body)
            headers["Content-Encoding"] = "gzip"
        return web.Response(status=status, body=body, headers=headers)

    def _error(self, path: str, status: int, detail) -> web.Response:
        return self._reply(path, status, {"detail": detail})

    def _app_key_refused(self, headers) -> bool:
        return self.app_key is not None and headers.get("X-App-Key") != self.app_key

    def _sign_in_body(self, recorded: RecordedRequest):
        try:
            body = json.loads(recorded.body)
        except ValueError:
            return None, "body is not JSON"
        if not isinstance(body, dict):
            return None, "body is not an object"
        for key, kind in (("email", str), ("password", str), ("device", dict)):
            if not isinstance(body.get(key), kind):
                return None, f"field required: {key}"
        return body, None

    def _issue_token(self, email: str, device: dict) -> dict:
        device_key = (email, device.get("name"), device.get("hostname"), device.get("mac"))
        device_id = self._devices.setdefault(device_key, len(self._devices) + 1)
        token = self.next_tokens.pop(0) if self.next_tokens else secrets.token_urlsafe(24)
        self._tokens[token] = (email, device_id)
        return {"token": token, "token_type": "bearer", "device_id": device_id}

    async def _login(self, request):
        return await self._sign_in(request, "/login", create=False)

    async def _register(self, request):
        return await self._sign_in(request, "/register", create=True)

    async def _sign_in(self, request, path: str, create: bool):
        recorded = await self._record(request)
        if self._app_key_refused(recorded.headers):
            return self._error(path, 403, "Unknown application")
        body, problem = self._sign_in_body(recorded)
        if problem:
            return self._reply(path, 422, {"detail": {"message": problem}})
        email, password = body["email"], body["password"]
        if create:
            if email in self.accounts:
                return self._error(path, 409, "An account with this e-mail already exists")
            self.accounts[email] = password
        elif self.accounts.get(email) != password:
            return self._error(path, 401, "Incorrect e-mail or password")
        return self._reply(path, 200, self._issue_token(email, body["device"]))

    def _bearer(self, headers) -> str | None:
        value = headers.get("Authorization", "")
        return value[len("Bearer ") :] if value.startswith("Bearer ") else None

    async def _pair_new(self, request):
        path = "/pair/new"
        recorded = await self._record(request)
        if self._app_key_refused(recorded.headers):
            return self._error(path, 403, "Unknown application")
        token = self._bearer(recorded.headers)
        if token not in self._tokens:
            return self._error(path, 401, "Not authenticated")
        _, device_id = self._tokens[token]
        lifetime = self.code_lifetime
        code = "".join(secrets.choice(CODE_ALPHABET) for _ in range(CODE_LENGTH))
        pairing = Pairing(code, secrets.token_hex(16), token, device_id, lifetime)
        self._pairings[pairing.session_id] = pairing
        self._codes[code] = pairing
        pairing.expiry = asyncio.get_running_loop().call_later(lifetime, self._expire, pairing)
        answer = {"code": code, "session_id": pairing.session_id, "expires_in": max(1, math.ceil(lifetime))}
        return self._reply(path, 200, answer)

    async def _pair_join(self, request):
        path = "/pair/join"
        recorded = await self._record(request)
        if self._app_key_refused(recorded.headers):
            return self._error(path, 403, "Unknown application")
        try:
            code = json.loads(recorded.body).get("code")
        except (ValueError, AttributeError):
            code = None
        pairing = self._codes.get(code)
        if pairing is None:
            return self._error(path, 404, "Unknown pairing code")
        if pairing.expired:
            return self._error(path, 410, "Pairing code expired")
        if pairing.phone_token is None:
            pairing.phone_token = secrets.token_urlsafe(24)
        return self._reply(path, 200, {"session_id": pairing.session_id, "token": pairing.phone_token})

    # The relay.

    def _expire(self, pairing: Pairing):
        if pairing.joined:
            return
        pairing.expired = True
        if pairing.host is not None:
            asyncio.ensure_future(self._send_expired(pairing.host))

    async def _send_expired(self, ws):
        if not ws.closed:
            await ws.send_str('{"t":"expired"}')
            await ws.close()

    async def _relay(self, request: web.Request):
        query = dict(request.query)
        self.relay_connections.append({"path": request.path, "query": query, "query_string": request.query_string})
        pairing = self._pairings.get(request.match_info["session_id"])
        if self.app_key is not None and query.get("app_key") != self.app_key:
            raise web.HTTPForbidden(text="Unknown application")
        if pairing is None:
            raise web.HTTPNotFound(text="Unknown relay session")
        role = query.get("role")
        expected_token = pairing.owner_token if role == "host" else pairing.phone_token
        if role not in ("host", "phone") or expected_token is None or query.get("token") != expected_token:
            raise web.HTTPForbidden(text="Not allowed in this relay session")
        if getattr(pairing, role) is not None:
            raise web.HTTPConflict(text="Already connected")

        pinging = role == "host" and self.ping_host
        # Without autoping the relay sees the pongs, and answers pings itself.
        ws = web.WebSocketResponse(max_msg_size=MAX_RELAY_MESSAGE, autoping=not pinging, timeout=CLOSE_TIMEOUT_SECONDS)
        await ws.prepare(request)
        self._sockets.add(ws)
        try:
            if pinging:
                await ws.ping(b"tolvar-ping")
            if role == "host":
                for message in self.on_host_connect:
                    await (ws.send_str(message) if isinstance(message, str) else ws.send_bytes(message))
            if role == "host" and self.drop_before_pairing:
                request.transport.abort()
                return ws
            if role == "host" and self.close_before_pairing:
                await ws.close()
                return ws
            if role == "host" and self.silent_relay:
                async for _ in ws:
                    pass
                return ws
            if role == "host" and pairing.expired:
                await self._send_expired(ws)
                return ws
            setattr(pairing, role, ws)
            pairing.transports[role] = request.transport
            if pairing.host is not None and pairing.phone is not None and not pairing.joined:
                pairing.joined = True
                if pairing.expiry:
                    pairing.expiry.cancel()
                for side in (pairing.host, pairing.phone):
                    await side.send_str('{"t":"joined"}')
            await self._forward_from(pairing, role, ws, request.transport)
        finally:
            self._sockets.discard(ws)
            if getattr(pairing, role) is ws:
                setattr(pairing, role, None)
                await self._peer_left(pairing, role)
        return ws

    async def _forward_from(self, pairing: Pairing, role: str, ws: web.WebSocketResponse, transport):
        direction = "to_phone" if role == "host" else "to_host"
        other_role = "phone" if role == "host" else "host"
        async for message in ws:
            if message.type == WSMsgType.TEXT:
                self.relay_texts.append((role, message.data))
            elif message.type == WSMsgType.PING:
                await ws.pong(message.data)
            elif message.type == WSMsgType.PONG:
                self.pongs.append((role, message.data))
            elif message.type == WSMsgType.BINARY and pairing.joined:
                other = getattr(pairing, other_role)
                index = pairing.counts[direction]
                pairing.counts[direction] += 1
                if other is None or other.closed:
                    continue
                if await self._deliver(pairing, direction, index, message.data, other) == "drop_sender":
                    transport.abort()  # no close handshake: the sender is simply gone
                    return

    async def _deliver(self, pairing: Pairing, direction: str, index: int, data: bytes, other) -> str | None:
        fault = next((f for f in self.faults if f.direction == direction and f.index == index), None)
        held = pairing.held.pop(direction, None)
        action = fault.action if fault else None
        if action == "flip_tag":
            data = data[:-1] + bytes([data[-1] ^ 0x01]) if data else data
        elif action == "truncate":
            data = data[: fault.size]
        elif action == "oversize":
            data = secrets.token_bytes(fault.size)
        elif action == "append":
            data = data + fault.data
        elif action == "reorder":
            pairing.held[direction] = data
            return action
        elif action == "drop":
            data = None
        elif action == "as_text":
            await other.send_str(fault.text)
            data = None
        elif action == "text_before":
            await other.send_str(fault.text)
        elif action == "close":
            await other.close()
            return action
        elif action == "cut":
            transport = pairing.transports["host" if direction == "to_host" else "phone"]
            # Whole frames only ever reach the transport, so these bytes start a frame of their own.
            transport.write(frame_header(0x2, len(data)) + data[: fault.size])
            if transport.can_write_eof():
                transport.write_eof()  # the bytes before it still arrive
            else:
                transport.abort()
            return action
        if data is not None:
            await other.send_bytes(data)
            if action == "replay":
                await other.send_bytes(data)
        if held is not None:
            await other.send_bytes(held)
        return action

    async def _peer_left(self, pairing: Pairing, role: str):
        other = pairing.phone if role == "host" else pairing.host
        if other is None or other.closed or not pairing.joined:
            return
        if self.peer_left_notice:
            await other.send_str('{"t":"peer_left"}')
        if self.close_when_peer_leaves:
            await other.close()
