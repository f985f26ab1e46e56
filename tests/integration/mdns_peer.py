"""An independent multicast DNS peer for the discovery tests, built on python3-zeroconf.

browse TYPE: prints one JSON line per service that appears (resolved: host,
port, addresses, TXT pairs in wire order) or disappears, until killed.
register TYPE INSTANCE HOST ADDRESS PORT: announces a service of its own (to
take a name before the receiver starts), prints {"event": "registered"} and
stays until killed.
"""

import json
import queue
import signal
import socket
import sys

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf


def emit(**fields):
    print(json.dumps(fields), flush=True)


def txt_pairs(raw):
    """The TXT strings of one record, split at the first "=", in wire order."""
    pairs = []
    i = 0
    while i < len(raw):
        length = raw[i]
        entry = raw[i + 1 : i + 1 + length].decode("utf-8", "replace")
        i += 1 + length
        if entry:
            key, _, value = entry.partition("=")
            pairs.append([key, value])
    return pairs


def browse(zc, service_type):
    changes = queue.Queue()

    def on_change(zeroconf, service_type, name, state_change):
        changes.put((name, state_change))

    ServiceBrowser(zc, service_type, handlers=[on_change])
    while True:
        name, state_change = changes.get()
        if state_change is ServiceStateChange.Removed:
            emit(event="removed", name=name)
        elif state_change is ServiceStateChange.Added:
            info = zc.get_service_info(service_type, name, timeout=5000)
            if info is None:
                emit(event="unresolved", name=name)
                continue
            emit(
                event="added",
                name=name,
                host=info.server,
                port=info.port,
                addresses=info.parsed_addresses(IPVersion.V4Only),
                txt=txt_pairs(info.text),
            )


def register(zc, service_type, instance, host, address, port):
    info = ServiceInfo(
        service_type,
        f"{instance}.{service_type}",
        port=int(port),
        properties={"name": instance},
        server=host,
        addresses=[socket.inet_aton(address)],
    )
    zc.register_service(info)
    emit(event="registered", name=info.name)
    signal.pause()


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    try:
        if sys.argv[1] == "browse":
            browse(zc, sys.argv[2])
        else:
            register(zc, *sys.argv[2:7])
    finally:
        zc.close()


if __name__ == "__main__":
    main()
