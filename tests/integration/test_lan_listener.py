"""The LAN listener: what it logs for connections that end before it gets to them."""

import signal
import socket
import struct

import pytest

from harness import SESSION_ENDED, WINDOWS, Matches, log
from peer import Peer

LISTEN_ADDRESS = ("127.0.0.1", 5960)


def end_with_reset(connection: socket.socket):
    # A zero linger time makes close send RST instead of FIN.
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()


def end_with_close(connection: socket.socket):
    connection.close()


@pytest.mark.parametrize(
    "end, error",
    [(end_with_reset, "Connection reset by peer"), (end_with_close, "failed to fill whole buffer")],
    ids=["reset", "closed"],
)
def test_a_connection_ended_before_it_is_accepted_is_logged_with_its_peer(receiver, end, error):
    # Stopped, the receiver cannot accept: the kernel completes the handshake and queues the
    # connection, which the client then ends before the receiver ever sees it.
    receiver.process.send_signal(signal.SIGSTOP)
    try:
        connection = socket.create_connection(LISTEN_ADDRESS)
        peer = "%s:%d" % connection.getsockname()
        end(connection)
    finally:
        receiver.process.send_signal(signal.SIGCONT)

    if WINDOWS and end is end_with_reset:
        # Windows fails the accept itself for a connection reset while it waited in the queue
        # (WSAECONNRESET; Wine says WSAENOTCONN): that accept is logged, and the listener goes on.
        receiver.wait_for_event(lambda event: event["event"] == "Log")
        assert receiver.events == [{"event": "Listening", "addr": "0.0.0.0:5960"}, log(Matches("Accept error: .+"))]
        with Peer() as later:
            later.hello()
            later.bye()
        receiver.wait_for_event(SESSION_ENDED)
        return
    receiver.wait_for_event(SESSION_ENDED)
    assert receiver.events == [
        {"event": "Listening", "addr": "0.0.0.0:5960"},
        log(f"Connection from {peer}"),
        log(f"Session error: {error}"),
        SESSION_ENDED,
    ]
