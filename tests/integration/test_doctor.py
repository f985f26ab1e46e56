"""kesto-receiver --doctor on hosts of its own: a bare one with only loopback, one on a small LAN
with a receiver running, and ones where another program holds the receiver's port: one of
another name, one only named as the receiver, another user's receiver, and a receiver whose
program file was replaced while it ran.

The doctor prints one line per check ("✔ {title}: {detail}" or "✖ {title}: {detail}" with
"    fix: {fix}" under it) and a summary line, and exits with 0 only when every check passed.
"""

import contextlib
import os
import re
import shutil
import subprocess
import sys

import pytest

from harness import EVENT_TIMEOUT_SECONDS, STOP_STATUS, Receiver, not_on_windows
from test_discovery import (DISCOVERY_TIMEOUT_SECONDS, NO_BUS, RECEIVER_ADDRESS, Lan, NamespacedReceiver,
                            advertised, lan)  # noqa: F401 (lan is a fixture)
from test_faults import UserReceiver, shared_folder  # noqa: F401 (shared_folder is a fixture)

pytestmark = not_on_windows("Wine has none of the facts the Windows doctor reads (network profiles, the "
                            "firewall's rules, DNS-SD), and no namespace of its own to look at")

# Browsing takes three seconds; the firewall commands run meanwhile, three seconds at most each.
DOCTOR_TIMEOUT_SECONDS = 30
# No firewall is installed on the test machine, or it has no rules in a new network namespace.
NO_FIREWALL = re.compile(r"✔ Firewall: (none found \(ufw, firewalld, nft, iptables\)|\w+: inactive|"
                         r"\w+ lets TCP 5960 and UDP 5353 in)")


def run_doctor(command, sudo_uid=None):
    """Runs the doctor as the test's user, root; with sudo_uid, as sudo would for that user (the
    test's own SUDO_UID, if it was started with sudo, is not passed on)."""
    env = {name: value for name, value in os.environ.items() if name != "SUDO_UID"}
    if sudo_uid is not None:
        env["SUDO_UID"] = sudo_uid
    done = subprocess.run(command, capture_output=True, timeout=DOCTOR_TIMEOUT_SECONDS, env=env)
    assert done.stderr == b""
    return done.returncode, done.stdout.decode("utf-8").splitlines()


def split_firewall(lines):
    """The lines of the firewall checks, and the others."""
    firewall = [line for line in lines if line.startswith(("✔ Firewall:", "✖ Firewall:"))]
    return firewall, [line for line in lines if line not in firewall]


def test_a_bare_host_has_no_address_a_phone_can_reach(receiver_binary):
    status, lines = run_doctor([receiver_binary, "--doctor"])
    firewall, others = split_firewall(lines)
    assert others == [
        "✔ Port 5960: free",
        "✖ Addresses: none a phone can reach: lo 127.0.0.1 (loopback)",
        "    fix: connect this computer to the same Wi-Fi or LAN as the phone",
        "✔ Multicast DNS: the receiver's own responder would answer for the receiver; "
        "no other program holds UDP 5353",
        "✖ Discovery: this computer's receiver is not seen on the network (no receiver runs here)",
        "    fix: start kesto-receiver",
        f"2 of {4 + len(firewall)} checks failed.",
    ]
    assert all(NO_FIREWALL.fullmatch(line) for line in firewall), firewall
    assert status == 1


def test_a_running_receiver_on_a_lan_passes_every_check(lan, receiver_binary, tmp_path):  # noqa: F811
    receiver = NamespacedReceiver(receiver_binary, tmp_path / "received", "Office PC", lan.receiver_ns, NO_BUS)
    receiver.start()
    try:
        receiver.wait_for_event(advertised("Office-PC._duvivaduz._tcp.local.", "Office-PC.local."),
                                DISCOVERY_TIMEOUT_SECONDS)
        status, lines = run_doctor(Lan.command(lan.receiver_ns, [receiver_binary, "--doctor"]))
    finally:
        assert receiver.stop() == 0
    firewall, others = split_firewall(lines)
    assert others == [
        f"✔ Port 5960: held by kesto-receiver (pid {receiver.process.pid})",
        f"✔ Addresses: lo 127.0.0.1 (loopback), eth0 {RECEIVER_ADDRESS} (private LAN)",
        "✔ Multicast DNS: the receiver's own responder would answer for the receiver; "
        "no other program holds UDP 5353",
        "✔ Discovery: seen from this computer: Office PC",
        "All checks passed.",
    ]
    assert all(NO_FIREWALL.fullmatch(line) for line in firewall), firewall
    assert status == 0


@contextlib.contextmanager
def port_held_by(python):
    """The Python program python listening on TCP 5960, as another server would."""
    holder = subprocess.Popen(
        [python, "-c",
         "import socket, sys; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('0.0.0.0', 5960)); s.listen(); "
         "print('ready', flush=True); sys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        yield holder
    finally:
        holder.stdin.close()
        holder.wait(timeout=EVENT_TIMEOUT_SECONDS)


@pytest.fixture
def port_holder():
    with port_held_by(sys.executable) as holder:
        yield holder


def test_another_program_on_the_port_is_named_with_its_pid(receiver_binary, port_holder):
    status, lines = run_doctor([receiver_binary, "--doctor"])
    pid = port_holder.pid
    assert lines[:2] == [f"✖ Port 5960: held by python3 (pid {pid})", f"    fix: kill {pid}"]
    assert "✖ Discovery: this computer's receiver is not seen on the network (no receiver runs here)" in lines
    assert f"    fix: kill {pid}, then start kesto-receiver" in lines
    assert status == 1


def test_a_program_only_named_kesto_receiver_is_named_with_its_program_file(receiver_binary, tmp_path):
    # Started through a link of that name, Python runs as "kesto-receiver" from its own file.
    named = tmp_path / "kesto-receiver"
    named.symlink_to(sys.executable)
    with port_held_by(named) as holder:
        status, lines = run_doctor([receiver_binary, "--doctor"])
    pid = holder.pid
    assert lines[:2] == [
        f"✖ Port 5960: held by another program named kesto-receiver: {os.path.realpath(sys.executable)} "
        f"(pid {pid})",
        f"    fix: kill {pid}",
    ]
    assert status == 1


@pytest.mark.parametrize("sudo_uid, passed", [(None, False), ("65534", True)], ids=["root", "sudo by nobody"])
def test_this_program_run_by_another_user_is_not_this_users(shared_folder, sudo_uid, passed):
    program = shared_folder
    receiver = UserReceiver(program, program.parent / "inbox", env={**os.environ, "HOME": str(program.parent)})
    receiver.start()
    try:
        status, lines = run_doctor([program, "--doctor"], sudo_uid)
    finally:
        assert receiver.stop() == STOP_STATUS, receiver.stderr
    pid = receiver.process.pid
    if passed:
        assert lines[0] == f"✔ Port 5960: held by kesto-receiver (pid {pid})"
    else:
        assert lines[:2] == [
            f"✖ Port 5960: held by another user's kesto-receiver: {program} (pid {pid})",
            f"    fix: sudo kill {pid}",
        ]
        assert status == 1


def test_a_receiver_whose_program_file_was_replaced_is_named_with_it(shared_folder, receiver_binary):
    program = shared_folder
    receiver = Receiver(program, program.parent / "inbox")
    receiver.start()
    try:
        # As an upgrade does: a new file takes the name, the running receiver keeps the old one.
        new = program.with_name("kesto-receiver.new")
        shutil.copy2(receiver_binary, new)
        os.replace(new, program)
        status, lines = run_doctor([program, "--doctor"])
    finally:
        assert receiver.stop() == STOP_STATUS, receiver.stderr
    pid = receiver.process.pid
    assert lines[:2] == [
        f"✖ Port 5960: held by kesto-receiver (pid {pid}), whose program file {program} was deleted or "
        "replaced since it started",
        f"    fix: kill {pid}",
    ]
    assert status == 1


def test_the_doctor_takes_no_other_options(receiver_binary):
    done = subprocess.run([receiver_binary, "--doctor", "--headless"], capture_output=True, text=True,
                          timeout=EVENT_TIMEOUT_SECONDS)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith("Error: --doctor takes no other options\n")


NFT_RULES = """table inet filter {
  chain input {
    type filter hook input priority 0; policy drop;
    iifname "lo" accept
    ct state established,related accept
    tcp dport { 22, 5960 } accept
  }
}
"""


@pytest.fixture
def host_ns():
    """A network namespace of its own, with loopback up: its firewall rules touch no other test."""
    ns = f"kesto-doctor-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        yield ns
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


@pytest.mark.skipif(not shutil.which("nft", path="/usr/sbin:/sbin"), reason="nftables is not installed")
def test_an_nftables_rule_set_that_drops_multicast_dns_is_named_with_its_fix(receiver_binary, host_ns, tmp_path):
    rules = tmp_path / "rules.nft"
    rules.write_text(NFT_RULES)
    subprocess.run(["ip", "netns", "exec", host_ns, "nft", "-f", rules], check=True)
    status, lines = run_doctor(Lan.command(host_ns, [receiver_binary, "--doctor"]))
    assert "✖ Firewall: nftables drops UDP 5353 (multicast DNS)" in lines
    assert "    fix: sudo nft insert rule inet filter input udp dport 5353 accept" in lines
    assert status == 1
