#!/usr/bin/env bash
# Builds the Debian package (scripts/package-deb.sh) unless its path is given,
# and tests it (tests/package): its files and control fields, lintian, the
# desktop entry and AppStream validators, then dpkg -i into overlays over /usr,
# /etc and /var and the installed receiver run as an unprivileged user. All of
# it happens in a mount and network namespace of its own, so the installation
# vanishes with it and the receiver stays off the machine's network. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

deb=${1:-}
if [[ -z $deb ]]; then
  deb=$(scripts/package-deb.sh)
fi
echo "package-tests: $deb ($(du -h "$deb" | cut -f1))"
echo "package-tests: Depends: $(dpkg-deb -f "$deb" Depends)"
export KESTO_DEB=$(realpath "$deb") KESTO_PACKAGE_NAMESPACE=1
exec unshare --net --mount --propagation private -- \
  sh -c 'ip link set lo up && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/package "$@"' sh "${@:2}"
