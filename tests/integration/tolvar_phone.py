"""A simulated phone for internet mode, written from the wire formats alone.

It joins a relay session with the pairing code, agrees a key with the host by X25519, derives the
session key with HKDF-SHA256 (salt: the code's bytes, info "tolvar-v1"), seals and opens
ChaCha20-Poly1305 records with direction-and-counter nonces, and then speaks the transfer protocol
through the records with the same frame code as the LAN sender in peer.py. It shares no code with
the receiver, so a fault there cannot hide by being mirrored here.

Everything is synchronous for the tests: each WebSocket runs on an event loop in a thread of its
own and every call waits for its result with a deadline.
"""

import asyncio
import concurrent.futures
import gzip
import hashlib
import json
import ssl
import struct
import threading
import urllib.error
import urllib.request

import aiohttp
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from peer import ConnectionEnded, Peer, encode_json, sha256_hex

IO_TIMEOUT_SECONDS = 10
MAX_RECORD_PLAINTEXT = 1_048_576
TAG_BYTES = 16
KEY_INFO = b"tolvar-v1"
HOST_SENDS = 0x01  # first nonce byte of records from the host (the receiver)
PHONE_SENDS = 0x02  # first nonce byte of records from the phone
# Room for the oversized records that tests send or expect on purpose.
MAX_CLIENT_MESSAGE = 8 * 1024 * 1024


# Primitives.


def x25519_private(raw: bytes | None = None) -> X25519PrivateKey:
    return X25519PrivateKey.from_private_bytes(raw) if raw is not None else X25519PrivateKey.generate()


def x25519_public_bytes(private: X25519PrivateKey) -> bytes:
    return private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def x25519(private: X25519PrivateKey, peer_public: bytes) -> bytes:
    return private.exchange(X25519PublicKey.from_public_bytes(peer_public))


def hkdf_sha256(ikm: bytes, salt: bytes, info: bytes, length: int) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def session_key(shared_secret: bytes, code: str) -> bytes:
    """The pairing code's bytes exactly as the service issued them are the salt."""
    return hkdf_sha256(shared_secret, code.encode("utf-8"), KEY_INFO, 32)


def format_fingerprint(digest: bytes) -> str:
    return f"{digest[0]:02X}{digest[1]:02X} \u00b7 {digest[2]:02X}{digest[3]:02X}"


def channel_fingerprint(host_public: bytes, phone_public: bytes) -> str:
    return format_fingerprint(hashlib.sha256(host_public + phone_public).digest())


def nonce(direction: int, counter: int) -> bytes:
    return bytes([direction, 0, 0, 0]) + struct.pack(">Q", counter)


def seal(key: bytes, direction: int, counter: int, plaintext: bytes) -> bytes:
    return ChaCha20Poly1305(key).encrypt(nonce(direction, counter), plaintext, b"")


def open_record(key: bytes, direction: int, counter: int, record: bytes) -> bytes:
    """Raises cryptography's InvalidTag for a record that does not verify."""
    return ChaCha20Poly1305(key).decrypt(nonce(direction, counter), record, b"")


# HTTP, for the phone's join and for receiver stubs in tests.


def post_json(
    url: str, body, headers: dict | None = None, context: ssl.SSLContext | None = None, inflate: bool = True
):
    """POSTs compact JSON; returns (status, response headers, body bytes, inflated if gzip
    unless inflate is off)."""
    request = urllib.request.Request(
        url,
        data=encode_json(body),
        method="POST",
        headers={"Content-Type": "application/json", "Accept-Encoding": "gzip", **(headers or {})},
    )
    try:
        with urllib.request.urlopen(request, timeout=IO_TIMEOUT_SECONDS, context=context) as response:
            status, response_headers, data = response.status, dict(response.headers), response.read()
    except urllib.error.HTTPError as error:
        status, response_headers, data = error.code, dict(error.headers), error.read()
    if inflate and response_headers.get("Content-Encoding") == "gzip":
        data = gzip.decompress(data)
    return status, response_headers, data


def websocket_url(base_url: str) -> str:
    return base_url.rstrip("/").replace("https://", "wss://").replace("http://", "ws://")


# WebSocket.


class RelaySocket:
    """A synchronous WebSocket client. receive() gives ("binary", bytes), ("text", str) or
    ("closed", None)."""

    def __init__(self, url: str, context: ssl.SSLContext | None = None):
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="relay-socket", daemon=True)
        self._thread.start()
        self._session = None
        self._ws = None
        try:
            self._call(self._connect(url, context))
        except BaseException:
            self.close()
            raise

    def _call(self, coroutine, timeout: float = IO_TIMEOUT_SECONDS):
        future = asyncio.run_coroutine_threadsafe(coroutine, self._loop)
        try:
            return future.result(timeout)
        except concurrent.futures.TimeoutError:
            future.cancel()  # a later call must not find a receive still waiting
            raise

    async def _connect(self, url, context):
        self._session = aiohttp.ClientSession()
        self._ws = await self._session.ws_connect(
            url, ssl=context if context is not None else True, max_msg_size=MAX_CLIENT_MESSAGE, autoping=True
        )

    def send_binary(self, data: bytes):
        self._call(self._ws.send_bytes(data))

    def send_text(self, text: str):
        self._call(self._ws.send_str(text))

    def receive(self, timeout: float = IO_TIMEOUT_SECONDS):
        message = self._call(self._ws.receive(), timeout)
        if message.type == aiohttp.WSMsgType.BINARY:
            return "binary", message.data
        if message.type == aiohttp.WSMsgType.TEXT:
            return "text", message.data
        return "closed", None

    def receive_notice(self, timeout: float = IO_TIMEOUT_SECONDS) -> str | None:
        """The "t" of the next text notice that is a JSON object; None when the relay closed."""
        while True:
            kind, data = self.receive(timeout)
            if kind == "closed":
                return None
            if kind == "text":
                try:
                    notice = json.loads(data)
                except (ValueError, RecursionError):
                    continue
                if isinstance(notice, dict) and isinstance(notice.get("t"), str):
                    return notice["t"]

    @property
    def closed(self) -> bool:
        return self._ws is None or self._ws.closed

    def close(self):
        """Closes with the WebSocket close handshake."""
        if self._loop.is_closed():
            return

        async def shut():
            if self._ws is not None:
                await self._ws.close()
            if self._session is not None:
                await self._session.close()

        try:
            self._call(shut())
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(IO_TIMEOUT_SECONDS)
            self._loop.close()

    def drop(self):
        """Cuts the TCP connection without a close handshake, as a phone that loses its
        network does."""
        if self._loop.is_closed():
            return

        async def cut():
            await self._session.connector.close()  # closes the TCP connection under the WebSocket

        try:
            self._call(cut())
        finally:
            self.close()


# The tunnel.


class DecryptFailed(Exception):
    pass


class TunnelEnd:
    """One end of the encrypted tunnel: the phone sends with direction byte 0x02 and opens 0x01,
    the host the other way round. Each direction counts its records from 0; a record that fails
    to open still uses up its counter value."""

    def __init__(self, socket: RelaySocket, key: bytes, role: str):
        self.socket = socket
        self.key = key
        self.send_direction, self.receive_direction = (
            (PHONE_SENDS, HOST_SENDS) if role == "phone" else (HOST_SENDS, PHONE_SENDS)
        )
        self.send_counter = 0
        self.receive_counter = 0

    def seal_next(self, plaintext: bytes) -> bytes:
        record = seal(self.key, self.send_direction, self.send_counter, plaintext)
        self.send_counter += 1
        return record

    def send_record(self, plaintext: bytes):
        self.socket.send_binary(self.seal_next(plaintext))

    def receive_record(self, timeout: float = IO_TIMEOUT_SECONDS) -> bytes | None:
        """The plaintext of the next record; None when the peer left or the relay closed.
        Text notices other than peer_left are skipped."""
        while True:
            kind, data = self.socket.receive(timeout)
            if kind == "closed":
                return None
            if kind == "text":
                if "peer_left" in data:
                    return None
                continue
            counter = self.receive_counter
            self.receive_counter += 1
            try:
                return open_record(self.key, self.receive_direction, counter, data)
            except Exception as error:  # InvalidTag, or a record too short to hold a tag
                raise DecryptFailed(f"record {counter} does not open: {error!r}") from error


class TunnelPeer(Peer):
    """The LAN sender's conversation steps over a tunnel.

    Unbuffered, every send_raw leaves at once as records of at most record_size bytes: one
    record per frame, file content cut in record_size pieces. Buffered, bytes wait until
    record_size of them are there or until the peer is about to wait for an answer (or says
    BYE), so one record may hold the end of a file, its VERIFY and more."""

    def __init__(self, tunnel: TunnelEnd, record_size: int = MAX_RECORD_PLAINTEXT, buffered: bool = False):
        self.tunnel = tunnel
        self.record_size = record_size
        self.buffered = buffered
        self._incoming = bytearray()
        self._outgoing = bytearray()

    def close(self):
        self.tunnel.socket.close()

    @property
    def local_address(self) -> str:
        raise AttributeError("a tunnel has no local address")

    def send_raw(self, data: bytes):
        self._outgoing += data
        while len(self._outgoing) >= self.record_size:
            self.tunnel.send_record(bytes(self._outgoing[: self.record_size]))
            del self._outgoing[: self.record_size]
        if not self.buffered:
            self.flush()

    def flush(self):
        if self._outgoing:
            self.tunnel.send_record(bytes(self._outgoing))
            self._outgoing.clear()

    def finish_sending(self):
        self.flush()  # a tunnel cannot be half-closed

    def bye(self):
        super().bye()
        self.flush()

    def receive_exactly(self, count: int) -> bytes:
        self.flush()
        while len(self._incoming) < count:
            record = self.tunnel.receive_record()
            if record is None:
                raise ConnectionEnded(f"tunnel ended after {len(self._incoming)} of {count} bytes")
            self._incoming += record
        data = bytes(self._incoming[:count])
        del self._incoming[:count]
        return data

    def receive_until_closed(self) -> bytes:
        self.flush()
        data = bytes(self._incoming)
        self._incoming.clear()
        while (record := self.tunnel.receive_record()) is not None:
            data += record
        return data


class Phone:
    """The phone's side of one internet-mode transfer.

        phone = Phone(service.url, code)
        phone.join()                    # relay session entered, host present
        fingerprint = phone.handshake() # keys agreed; compare with the receiver's
        phone.peer.hello(...); phone.peer.send_file(...); phone.peer.bye()
    """

    def __init__(
        self,
        base_url: str,
        code: str,
        app_key: str,
        context: ssl.SSLContext | None = None,
        record_size: int = MAX_RECORD_PLAINTEXT,
        buffered: bool = False,
    ):
        self.base_url = base_url.rstrip("/")
        self.record_size = record_size
        self.buffered = buffered
        self.code = code
        self.app_key = app_key
        self.context = context
        self.socket: RelaySocket | None = None
        self.tunnel: TunnelEnd | None = None
        self.peer: TunnelPeer | None = None
        self.fingerprint: str | None = None
        self.host_public: bytes | None = None
        self.public: bytes | None = None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def join(self, wait_for_host: bool = True):
        status, _, body = post_json(
            self.base_url + "/api/v1/pair/join",
            {"code": self.code},
            {"X-App-Key": self.app_key},
            self.context,
        )
        if status != 200:
            raise AssertionError(f"joining failed with {status}: {body!r}")
        answer = json.loads(body)
        url = (
            f"{websocket_url(self.base_url)}/ws/relay/{answer['session_id']}"
            f"?token={answer['token']}&role=phone&app_key={self.app_key}"
        )
        self.socket = RelaySocket(url, self.context)
        if wait_for_host:
            notice = self.socket.receive_notice()
            if notice != "joined":
                raise AssertionError(f"expected the joined notice, got {notice!r}")

    def handshake(self, private: X25519PrivateKey | None = None, key_message: bytes | None = None) -> str:
        """Waits for the host's public key, answers with ours (or with key_message, for tests
        of a malformed one) and derives the session key."""
        while True:
            kind, data = self.socket.receive()
            if kind == "binary":
                break
            if kind == "closed":
                raise ConnectionEnded("relay closed during the handshake")
        if len(data) != 32:
            raise AssertionError(f"the host's key has {len(data)} bytes")
        self.host_public = data
        private = private or x25519_private()
        self.public = x25519_public_bytes(private)
        self.socket.send_binary(self.public if key_message is None else key_message)
        key = session_key(x25519(private, self.host_public), self.code)
        self.fingerprint = channel_fingerprint(self.host_public, self.public)
        self.tunnel = TunnelEnd(self.socket, key, "phone")
        self.peer = TunnelPeer(self.tunnel, self.record_size, self.buffered)
        return self.fingerprint

    def send_files(self, files, device: str = "iPhone", summary: bool = True) -> list[bytes]:
        """HELLO, FILE, content and VERIFY for each (name, content), SUMMARY, BYE; returns the
        receiver's answers in order (WELCOME, each RESULT, SUMMARY_ACK)."""
        answers = [self.peer.hello(device, len(files), sum(len(content) for _, content in files))]
        for name, content in files:
            answers.append(self.peer.send_file(name, content))
        if summary:
            answers.append(self.peer.summary([(name, sha256_hex(content)) for name, content in files]))
        self.peer.bye()
        return answers

    def leave(self):
        """Leaves with a close handshake; the relay tells the host that the peer left."""
        if self.socket is not None:
            self.socket.close()

    def drop(self):
        """Loses the connection without a close handshake."""
        if self.socket is not None:
            self.socket.drop()

    def close(self):
        self.leave()
