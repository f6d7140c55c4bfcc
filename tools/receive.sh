#!/usr/bin/env bash
# usage: tools/receive.sh [-a ADDRESS] COMMAND [ARGUMENT ...]
#        tools/receive.sh --help
# Starts the receiver (build/receiver, or $RECEIVER) for one connection, on
# ADDRESS or else on a free loopback address that it picks, runs COMMAND
# with this script's standard input once it listens, with each ARGUMENT
# that is {} replaced by that address, then prints the messages that
# arrived, one per line. The receiver is stopped once COMMAND ends, whether
# or not it connected, after it has printed everything that arrived.
# Exits with COMMAND's status, or 1 with the receiver's own message when it
# cannot listen, or 2 with the usage on a bad use.
set -euo pipefail

usage="usage: tools/receive.sh [-a ADDRESS] COMMAND [ARGUMENT ...]"
# Prints the usage on standard error and exits 2.
bad_use() {
	echo "$usage" >&2
	exit 2
}

address=()
case ${1:-} in
--help)
	[ $# -eq 1 ] || bad_use
	echo "$usage"
	exit 0
	;;
-a)
	# An address is never an option: -a --help, -a -1 are bad uses.
	[ $# -ge 2 ] && [ -n "$2" ] && [ "${2:0:1}" != - ] || bad_use
	address=("$2")
	shift 2
	;;
esac
# No command, or an option where the command should be.
[ $# -gt 0 ] && [ "${1:0:1}" != - ] || bad_use
receiver=${RECEIVER:-"$(dirname "$0")/../build/receiver"}

work=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/said"

# The receiver says on stderr when it listens, and where; anything else
# it says first is why it cannot. The port is the one it names.
"$receiver" -1 "${address[@]}" >"$work/received" 2>"$work/said" &
pid=$!
exec 3<"$work/said"
said=
read -r said <&3 || true
case $said in
"receiver: listening on "*:*) listening=${said#receiver: listening on } ;;
*)
	echo "${said:-receiver: exited without listening}" >&2
	exit 1
	;;
esac
host=${listening%:*}
port=${listening##*:}

args=()
for arg in "$@"; do
	[ "$arg" = "{}" ] && arg=$host
	args+=("$arg")
done
status=0
"${args[@]}" || status=$?
# The receiver serves the first connection made to it, to its end, then
# exits. An empty connection of this script's own comes after the
# command's, if the command made one, and ends a receiver that got none.
# (A receiver that is gone refuses it.)
: 2>/dev/null <>"/dev/tcp/$host/$port" || true
wait "$pid" || true
pid=
cat "$work/received"
# What the receiver said after it listened, such as a message cut short.
cat <&3 >&2
exit "$status"
