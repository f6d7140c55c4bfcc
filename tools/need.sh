#!/usr/bin/env bash
# usage: tools/need.sh PACKAGE...
# Installs those of the Debian packages named that are not installed yet,
# with apt-get as root or through sudo; where neither can be had, prints
# the one command that would install them and fails. On a system without
# dpkg it checks nothing and leaves the packages to the user.
set -euo pipefail

command -v dpkg-query >/dev/null || {
	echo "need: no dpkg here; make sure these are installed: $*" >&2
	exit 0
}
missing=()
for package in "$@"; do
	dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
		missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
	as_root=()
elif command -v sudo >/dev/null; then
	as_root=(sudo)
else
	echo "need: missing ${missing[*]}; install them with:" >&2
	echo "  su -c 'apt-get update && apt-get install -y ${missing[*]}'" >&2
	exit 1
fi
echo "need: installing ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
	apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
