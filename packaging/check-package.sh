#!/usr/bin/env bash
# usage: packaging/check-package.sh PACKAGE.deb   (as root; CI runs it)
# Lints the package, installs it, checks that the installed marrowcaster
# relays to a receiver on loopback and that man finds its page, then
# removes the package again.
set -euo pipefail
deb=$1
cd "$(dirname "$0")/.."

lintian --fail-on error --display-level '>=warning' "$deb"
dpkg -i "$deb"
trap 'dpkg -r marrowcaster >/dev/null' EXIT

[ "$(command -v marrowcaster)" = /usr/bin/marrowcaster ]
received=$(printf 'from the package\n' | tools/receive.sh marrowcaster {})
[ "$received" = 'from the package\n' ] || { echo "received: $received" >&2; exit 1; }
[ "$(man -w marrowcaster)" = /usr/share/man/man1/marrowcaster.1.gz ]
MANPAGER=cat MANWIDTH=80 man marrowcaster 2>/dev/null | grep -q 'zero-terminated'
echo "package: installed, relayed, manual page found"
