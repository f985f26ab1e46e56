#!/usr/bin/python3
"""Tunnel record benchmark: sealing and opening 1 MiB records beside OpenSSL's own figure.

Run after a build that has tunnel_records_bench (build/ by default):

    bench/tunnel_records_bench.py [--build-dir build] [--mib 512] [--seconds 3]

Runs `openssl speed -evp chacha20-poly1305 -bytes 1048576` and tunnel_records_bench
one after the other, twice, in alternating order (other work on the machine moves
single figures), and prints each case's best MB/s (1 MB = 1,000,000 bytes) with
its share of OpenSSL's best. Target: seal and open at least 80 % of OpenSSL.
Exit status: 0 when the target is met, 1 when not, 2 when a program failed.
"""

import argparse
import pathlib
import subprocess
import sys


def openssl_mbps(seconds):
    out = subprocess.run(
        ["openssl", "speed", "-evp", "chacha20-poly1305", "-bytes", "1048576", "-seconds", str(seconds)],
        check=True, capture_output=True, text=True).stdout
    last = [line for line in out.splitlines() if line.lower().startswith("chacha20-poly1305")][-1]
    return float(last.split()[-1].rstrip("k")) * 1000 / 1e6


def ours(binary, mib):
    out = subprocess.run([str(binary), "--mib", str(mib)], check=True, capture_output=True, text=True).stdout
    return {name: float(value) for name, value in (line.split() for line in out.splitlines())}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--mib", type=int, default=512)
    parser.add_argument("--seconds", type=int, default=3)
    args = parser.parse_args()
    binary = pathlib.Path(args.build_dir) / "tunnel_records_bench"
    if not binary.exists():
        print(f"{binary} not found; build the target tunnel_records_bench first", file=sys.stderr)
        return 2
    reference, best = 0.0, {}
    try:
        for first_ours in (False, True):
            steps = [lambda: ours(binary, args.mib), lambda: openssl_mbps(args.seconds)]
            for step in (steps if first_ours else reversed(steps)):
                result = step()
                if isinstance(result, dict):
                    for name, value in result.items():
                        best[name] = max(best.get(name, 0.0), value)
                else:
                    reference = max(reference, result)
    except (subprocess.CalledProcessError, OSError, ValueError, IndexError) as error:
        print(f"benchmark failed: {error}", file=sys.stderr)
        return 2
    print(f"{'openssl speed':14} {reference:8.1f} MB/s")
    for name, value in best.items():
        print(f"{name:14} {value:8.1f} MB/s  {100 * value / reference:5.1f} %")
    met = all(best[name] >= 0.8 * reference for name in ("seal", "open"))
    print("target seal and open >= 80 % of openssl:", "met" if met else "MISSED")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
