"""Discovery on the LAN: the receiver's multicast DNS advertisement, seen from another host.

Each test builds a small LAN of its own from network namespaces: the receiver runs on one
host (10.77.0.1), an independent browser written with python3-zeroconf, or kesto-send, on
another (10.77.0.2), and a third host (10.77.0.3) may hold a name first. Multicast stays
on that LAN.
"""

import itertools
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from harness import EVENT_TIMEOUT_SECONDS, Matches, Receiver, log, not_on_windows

# Every test here needs the advertisement, or a browse for it.
pytestmark = not_on_windows("Wine 8 has no DnsServiceRegister or DnsServiceBrowse, so the receiver is never "
                            "advertised and kesto-send finds nothing; avahi-daemon is Linux's")

HERE = Path(__file__).resolve().parent
SERVICE_TYPE = "_duvivaduz._tcp.local."
OFFICE_PC = f"Office-PC.{SERVICE_TYPE}"
RECEIVER_ADDRESS = "10.77.0.1"
SENDER_ADDRESS = "10.77.0.2"
THIRD_ADDRESS = "10.77.0.3"
# Probing, announcing and a goodbye's one-second grace all fit well inside this.
DISCOVERY_TIMEOUT_SECONDS = 15
# No system bus: the receiver must fall back to its own responder.
NO_BUS = "unix:path=/nonexistent/kesto-tests"

_lan_numbers = itertools.count()


def ip(*arguments):
    subprocess.run(["ip", *arguments], check=True, capture_output=True, text=True)


class Lan:
    """Hosts in network namespaces of their own, each with an eth0 plugged into one bridge (the
    switch, in a namespace of its own): the receiver's host, the sender's and a third."""

    HOSTS = {"receiver": RECEIVER_ADDRESS, "sender": SENDER_ADDRESS, "third": THIRD_ADDRESS}

    def __init__(self):
        number = f"{os.getpid()}-{next(_lan_numbers)}"
        self.switch_ns = f"kesto-switch-{number}"
        self.namespaces = {host: f"kesto-{host}-{number}" for host in self.HOSTS}
        self.receiver_ns = self.namespaces["receiver"]
        self.sender_ns = self.namespaces["sender"]
        self.third_ns = self.namespaces["third"]

    def create(self):
        ip("netns", "add", self.switch_ns)
        ip("-n", self.switch_ns, "link", "add", "switch", "type", "bridge")
        ip("-n", self.switch_ns, "link", "set", "switch", "up")
        for host, address in self.HOSTS.items():
            ns = self.namespaces[host]
            port = f"port-{host}"
            ip("netns", "add", ns)
            ip("link", "add", "eth0", "netns", ns, "type", "veth",
               "peer", "name", port, "netns", self.switch_ns)
            ip("-n", self.switch_ns, "link", "set", port, "master", "switch", "up")
            ip("-n", ns, "addr", "add", f"{address}/24", "dev", "eth0")
            ip("-n", ns, "link", "set", "eth0", "up")
            ip("-n", ns, "link", "set", "lo", "up")

    def delete(self):
        for ns in (*self.namespaces.values(), self.switch_ns):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    @staticmethod
    def command(ns, argv, bus=NO_BUS):
        return ["ip", "netns", "exec", ns, "env", f"DBUS_SYSTEM_BUS_ADDRESS={bus}", *map(str, argv)]


class NamespacedReceiver(Receiver):
    def __init__(self, binary, dest, name, ns, bus):
        super().__init__(binary, dest, name)
        self.ns = ns
        self.bus = bus

    def command(self):
        # ip netns exec and env both exec: signals reach the receiver itself.
        return Lan.command(self.ns, super().command(), self.bus)


class LineProcess:
    """A helper process whose stdout lines are collected on a queue, for waits with a deadline."""

    def __init__(self, command, parse=json.loads):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines: queue.Queue = queue.Queue()
        self.seen = []
        self._parse = parse
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(self._parse(line))

    def wait_for(self, predicate, timeout=DISCOVERY_TIMEOUT_SECONDS):
        deadline = time.monotonic() + timeout
        for item in self.seen:
            if predicate(item):
                return item
        while True:
            try:
                item = self.lines.get(timeout=max(deadline - time.monotonic(), 0))
            except queue.Empty:
                raise AssertionError(f"nothing matching within {timeout}s; seen: {self.seen}") from None
            self.seen.append(item)
            if predicate(item):
                return item

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.stderr.read()


def added(name):
    return lambda event: event["event"] == "added" and event["name"] == name


def removed(name):
    return lambda event: event == {"event": "removed", "name": name}


@pytest.fixture
def lan():
    network = Lan()
    try:
        network.create()
        yield network
    finally:
        network.delete()


@pytest.fixture
def helpers():
    """Starts helper processes; every one is stopped at teardown, before the namespaces go."""
    started = []

    def start(command, **kwargs):
        process = LineProcess(command, **kwargs)
        started.append(process)
        return process

    yield start
    for process in reversed(started):
        process.stop()


@pytest.fixture
def browser(lan, helpers):
    def start():
        return helpers(Lan.command(lan.sender_ns, [sys.executable, HERE / "mdns_peer.py", "browse",
                                                            SERVICE_TYPE]))
    return start


@pytest.fixture
def start_receiver_on_lan(lan, receiver_binary, tmp_path):
    """Starts receivers in the receiver's namespace; each must exit with 0 on SIGTERM."""
    started = []

    def start(name, bus=NO_BUS):
        receiver = NamespacedReceiver(receiver_binary, tmp_path / "received", name, lan.receiver_ns, bus)
        started.append(receiver)
        return receiver.start()

    yield start
    statuses = [(receiver.stop(), receiver.stderr) for receiver in started]
    assert all(status == 0 for status, _ in statuses), statuses


def advertised(full_name, host, responder="the in-process Avahi responder"):
    return log(f"Advertised as {full_name} on host {host} by {responder}")


LONG_NAME = "Büro " + "x" * 70
LONG_LABEL = "B-ro-" + "x" * 58


@pytest.mark.parametrize(
    "name, label",
    [("Office PC", "Office-PC"), (LONG_NAME, LONG_LABEL), ("", "KESTO-Receiver")],
    ids=["plain", "long-non-ascii", "empty"],
)
def test_browser_finds_the_receiver_and_sees_it_withdrawn(start_receiver_on_lan, browser, name, label):
    peer = browser()
    receiver = start_receiver_on_lan(name)
    full_name = f"{label}.{SERVICE_TYPE}"

    found = peer.wait_for(added(full_name))
    assert found == {
        "event": "added",
        "name": full_name,
        "host": f"{label}.local.",
        "port": 5960,
        "addresses": [RECEIVER_ADDRESS],
        "txt": [["v", "1"], ["proto", "ktp"], ["name", name]],
    }
    receiver.wait_for_event(advertised(full_name, f"{label}.local."), DISCOVERY_TIMEOUT_SECONDS)

    assert receiver.stop() == 0
    peer.wait_for(removed(full_name))


def test_a_taken_name_is_renamed_and_the_receiver_stays_reachable(lan, start_receiver_on_lan, browser,
                                                                  receiver_binary, tmp_path):
    # Another receiver on the network already holds the name, and its host name with it.
    owner = NamespacedReceiver(receiver_binary, tmp_path / "owner", "Twin", lan.third_ns, NO_BUS).start()
    try:
        owner.wait_for_event(advertised(f"Twin.{SERVICE_TYPE}", "Twin.local."), DISCOVERY_TIMEOUT_SECONDS)
        peer = browser()
        peer.wait_for(added(f"Twin.{SERVICE_TYPE}"))

        receiver = start_receiver_on_lan("Twin")
        renamed = f"Twin #2.{SERVICE_TYPE}"
        found = peer.wait_for(added(renamed))
        assert (found["host"], found["addresses"], found["txt"]) == (
            "Twin-2.local.", [RECEIVER_ADDRESS], [["v", "1"], ["proto", "ktp"], ["name", "Twin"]])
        receiver.wait_for_event(advertised(renamed, "Twin-2.local."), DISCOVERY_TIMEOUT_SECONDS)
        assert receiver.logs() == [
            "The host name Twin.local. is taken on the network; using Twin-2.local.",
            f"The name Twin.{SERVICE_TYPE} is taken on the network; renamed to {renamed}",
            f"Advertised as {renamed} on host Twin-2.local. by the in-process Avahi responder",
        ]
    finally:
        assert owner.stop() == 0

    # Reachable by address all along: a sender on another host gets the receiver's welcome.
    say_hello = ("import sys; from peer import Peer; "
                 f"sys.stdout.buffer.write(Peer({RECEIVER_ADDRESS!r}).hello())")
    welcome = subprocess.run(Lan.command(lan.sender_ns, [sys.executable, "-c", say_hello]),
                             cwd=HERE, capture_output=True, text=True, timeout=EVENT_TIMEOUT_SECONDS)
    assert welcome.returncode == 0, welcome.stderr
    assert json.loads(welcome.stdout)["name"] == "Twin"


class AvahiHost:
    """A D-Bus system bus of its own in the receiver's namespace, with an avahi-daemon on it that
    can be stopped and started again."""

    READY = "Server startup complete. Host name is kesto-daemon-host.local."

    def __init__(self, lan, helpers, folder):
        self.lan = lan
        self.helpers = helpers
        socket_path = folder / "system_bus_socket"
        bus_config = folder / "bus.conf"
        bus_config.write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket_path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
""")
        self.avahi_config = folder / "avahi-daemon.conf"
        self.avahi_config.write_text("[server]\nhost-name=kesto-daemon-host\nuse-ipv6=no\nenable-dbus=yes\n"
                                     "[wide-area]\nenable-wide-area=no\n"
                                     "[publish]\npublish-hinfo=no\npublish-workstation=no\n")
        self.bus = f"unix:path={socket_path}"
        dbus = helpers(Lan.command(lan.receiver_ns, ["dbus-daemon", "--config-file", bus_config, "--nofork",
                                                              "--nopidfile", "--print-address"], self.bus),
                       parse=str.strip)
        dbus.wait_for(lambda line: line.startswith(self.bus), EVENT_TIMEOUT_SECONDS)
        self.daemon = None

    def start_daemon(self):
        # Its pid file and runtime folder go to a /run of its own; the shell and unshare exec,
        # so the process is the daemon itself.
        self.daemon = self.helpers(Lan.command(self.lan.receiver_ns, [
            "unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs tmpfs /run && exec avahi-daemon --file "$1" --no-drop-root --no-chroot --no-rlimits '
            "--no-proc-title 2>&1", "sh", self.avahi_config], self.bus), parse=str.strip)
        self.daemon.wait_for(lambda line: line.startswith(self.READY))

    def stop_daemon(self, sig):
        self.daemon.process.send_signal(sig)
        self.daemon.process.wait(timeout=EVENT_TIMEOUT_SECONDS)


@pytest.fixture
def avahi_host(lan, helpers, tmp_path):
    if not (shutil.which("avahi-daemon", path="/usr/sbin:/usr/bin") and shutil.which("dbus-daemon")):
        pytest.skip("avahi-daemon or dbus-daemon is not installed")
    host = AvahiHost(lan, helpers, tmp_path)
    host.start_daemon()
    return host


@pytest.fixture
def avahi_daemon(avahi_host):
    """An avahi-daemon with a D-Bus system bus of its own, in the receiver's namespace; yields
    the bus address."""
    return avahi_host.bus


def test_a_running_avahi_daemon_serves_the_advertisement(avahi_daemon, start_receiver_on_lan, browser):
    peer = browser()
    receiver = start_receiver_on_lan("Office PC", bus=avahi_daemon)
    full_name = OFFICE_PC

    found = peer.wait_for(added(full_name))
    # The daemon announces its own host name and addresses.
    assert (found["host"], found["port"], found["addresses"], found["txt"]) == (
        "kesto-daemon-host.local.", 5960, [RECEIVER_ADDRESS],
        [["v", "1"], ["proto", "ktp"], ["name", "Office PC"]])
    receiver.wait_for_event(advertised(full_name, "kesto-daemon-host.local.", "avahi-daemon"),
                            DISCOVERY_TIMEOUT_SECONDS)

    assert receiver.stop() == 0
    peer.wait_for(removed(full_name))


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["terminated", "killed"])
def test_the_advertisement_follows_avahi_daemon_through_a_restart(avahi_host, start_receiver_on_lan, browser,
                                                                  sig):
    receiver = start_receiver_on_lan("Office PC", bus=avahi_host.bus)
    by_daemon = advertised(OFFICE_PC, "kesto-daemon-host.local.", "avahi-daemon")
    receiver.wait_for_event(by_daemon, DISCOVERY_TIMEOUT_SECONDS)

    avahi_host.stop_daemon(sig)
    receiver.wait_for_event(log("avahi-daemon stopped; the service is advertised again when it is back"))
    avahi_host.start_daemon()
    receiver.wait_for_event(log("avahi-daemon is back; advertising the service again"),
                            DISCOVERY_TIMEOUT_SECONDS)
    receiver.wait_for_event(by_daemon, DISCOVERY_TIMEOUT_SECONDS)

    # A browser that starts now knows nothing from before: only the new daemon can answer it.
    found = browser().wait_for(added(OFFICE_PC))
    assert (found["host"], found["port"], found["addresses"], found["txt"]) == (
        "kesto-daemon-host.local.", 5960, [RECEIVER_ADDRESS],
        [["v", "1"], ["proto", "ktp"], ["name", "Office PC"]])
    assert receiver.logs() == [
        f"Advertised as {OFFICE_PC} on host kesto-daemon-host.local. by avahi-daemon",
        "avahi-daemon stopped; the service is advertised again when it is back",
        "avahi-daemon is back; advertising the service again",
        f"Advertised as {OFFICE_PC} on host kesto-daemon-host.local. by avahi-daemon",
    ]


@pytest.fixture
def kesto_send_discovery(build_dir):
    binary = build_dir / "kesto-send"
    if not binary.is_file():
        pytest.skip(f"{binary} is not built")
    usage = subprocess.run([binary, "--help"], capture_output=True, text=True).stdout
    if "--list" not in usage:
        pytest.skip("kesto-send has no --list yet")
    return binary


def test_kesto_send_lists_receivers(kesto_send_discovery, lan, start_receiver_on_lan):
    receiver = start_receiver_on_lan("Office PC")
    receiver.wait_for_event(advertised(OFFICE_PC, "Office-PC.local."), DISCOVERY_TIMEOUT_SECONDS)

    listed = subprocess.run(Lan.command(lan.sender_ns, [kesto_send_discovery, "--list"]),
                            capture_output=True, text=True, timeout=30)
    assert (listed.returncode, listed.stderr) == (0, "")
    # IPv4 first; the IPv6 link-local address follows where the kernel gave one.
    assert listed.stdout == Matches(rf"Office PC: host Office-PC\.local\., addresses {RECEIVER_ADDRESS}( fe80::\S+)?, "
                                    r"port 5960\n")


def test_kesto_send_sends_to_a_receiver_by_name(kesto_send_discovery, lan, start_receiver_on_lan, tmp_path):
    receiver = start_receiver_on_lan("Office PC")
    receiver.wait_for_event(advertised(OFFICE_PC, "Office-PC.local."), DISCOVERY_TIMEOUT_SECONDS)
    note = tmp_path / "note.txt"
    note.write_text("found by name\n")

    sent = subprocess.run(Lan.command(lan.sender_ns, [kesto_send_discovery, "--to", "Office PC", note]),
                          capture_output=True, text=True, timeout=30)
    assert (sent.returncode, sent.stderr) == (0, ""), sent.stdout
    receiver.wait_for_event({"event": "SessionEnded"})
    assert (tmp_path / "received" / "note.txt").read_text() == "found by name\n"


def test_kesto_send_names_a_receiver_it_cannot_find(kesto_send_discovery, lan, tmp_path):
    note = tmp_path / "note.txt"
    note.write_text("nobody home\n")
    sent = subprocess.run(Lan.command(lan.sender_ns, [kesto_send_discovery, "--to", "Nobody", note]),
                          capture_output=True, text=True, timeout=30)
    assert (sent.returncode, sent.stdout, sent.stderr) == (
        1, "", "Error: no receiver named Nobody found on the network\n")
