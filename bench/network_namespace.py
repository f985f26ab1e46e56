"""The benchmarks' network namespace: the receiver advertises itself on every interface, so a
benchmark runs it only where loopback is the one interface."""

import os
import subprocess
import sys
from pathlib import Path

NAMESPACE_MARK = "KESTO_BENCH_IN_NETNS"


def enter_network_namespace(script: str) -> None:
    """Re-executes `script` (the running benchmark) in a network namespace of its own, once."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    argv = ["unshare", "--net", "--", sys.executable, str(Path(script).resolve()), *sys.argv[1:]]
    os.execvpe("unshare", argv, env)
