#!/usr/bin/env bash
# Enables Debian's source packages (deb-src) for the Debian archive, mirroring
# the machine's own deb entries, so that `apt-get source` works. Idempotent.
set -euo pipefail

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

has_deb_src() {
  grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}
has_deb_src && exit 0

echo "setup: enabling deb-src for the Debian archive"
if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
  # deb822: copy every stanza of the main archive with Types: deb-src.
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /URIs:[^\n]*\/debian[[:space:]]*(\n|$)/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
    /etc/apt/sources.list.d/debian.sources | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/kesto-deb-src.sources >/dev/null
fi
if [[ -f /etc/apt/sources.list ]]; then
  grep -E '^deb [^#]*/debian/? ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
    "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/kesto-deb-src.list >/dev/null || true
fi
"${sudo_cmd[@]}" apt-get update -qq
