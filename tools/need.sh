#!/usr/bin/env bash
# usage: tools/need.sh [--tests] PACKAGE...
#        tools/need.sh --help
# Installs those of the Debian packages named that are not installed yet,
# with apt-get (non-interactive) as root or through sudo: sudo without a
# password, or sudo asking for one where there is a terminal to ask on.
# --tests stands for everything the test suite uses (and, as root, the
# network rig's packages too). Where neither can be had, it installs
# nothing and prints the one command that installs what is missing of
# these and of the suite's packages, so that one round sets up both README
# commands, and fails. On a system without dpkg it checks nothing and
# leaves the packages to the user. An option it does not know gets the
# usage and status 2.
set -euo pipefail

usage="usage: tools/need.sh [--tests] PACKAGE..."
tests=(g++ cmake make libgtest-dev python3 valgrind iproute2 nftables util-linux strace)
[ "$(id -u)" -ne 0 ] || tests+=(vde-switch vde-wirefilter)

wanted=()
for package in "$@"; do
	case $package in
	--tests) wanted+=("${tests[@]}") ;;
	--help)
		echo "$usage"
		exit 0
		;;
	-*)
		echo "$usage" >&2
		exit 2
		;;
	*) wanted+=("$package") ;;
	esac
done

command -v dpkg-query >/dev/null || {
	echo "need: no dpkg here; make sure these are installed: ${wanted[*]}" >&2
	exit 0
}
# The packages of the list given that are not installed, each once.
missing_of() {
	local package seen=" "
	for package in "$@"; do
		case $seen in *" $package "*) continue ;; esac
		seen+="$package "
		dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
			printf '%s\n' "$package"
	done
}
mapfile -t missing < <(missing_of "${wanted[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0

# True when this process has a terminal on which sudo can ask for a password.
has_terminal() { { : </dev/tty; } 2>/dev/null; }

if [ "$(id -u)" -eq 0 ]; then
	as_root=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
	as_root=(sudo -n)
elif command -v sudo >/dev/null && has_terminal && sudo true; then
	as_root=(sudo)
else
	mapfile -t all < <(missing_of "${wanted[@]}" "${tests[@]}")
	echo "need: missing ${missing[*]}; install what both README commands use with:" >&2
	echo "  su -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive" \
		"apt-get install -y -qq --no-install-recommends ${all[*]}'" >&2
	exit 1
fi
echo "need: installing ${missing[*]}" >&2
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# apt-get's own lines but for debconf's note that apt-utils is missing.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
	apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>"$log" || status=$?
grep -v '^debconf: delaying package configuration' "$log" >&2 || true
exit "$status"
