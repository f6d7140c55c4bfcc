#!/usr/bin/env bash
# usage: tools/receive.sh [-a ADDRESS] COMMAND [ARGUMENT ...]
# Starts the receiver (build/receiver, or $RECEIVER) for one connection, on
# ADDRESS or else on a free loopback address that it picks, runs COMMAND
# with this script's standard input once it listens, with each ARGUMENT
# that is {} replaced by that address, then prints the messages that
# arrived, one per line. Exits with COMMAND's status, or 1 with the
# receiver's own message when it cannot listen, or 2 with the usage when
# no COMMAND is given.
set -euo pipefail
address=()
if [ "${1:-}" = -a ]; then
	address=("$2")
	shift 2
fi
receiver=${RECEIVER:-"$(dirname "$0")/../build/receiver"}
if [ $# -eq 0 ]; then
	echo "usage: tools/receive.sh [-a ADDRESS] COMMAND [ARGUMENT ...]" >&2
	exit 2
fi

work=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/said"

# The receiver says on stderr when it listens, and where; anything else
# it says first is why it cannot.
"$receiver" -1 "${address[@]}" >"$work/received" 2>"$work/said" &
pid=$!
exec 3<"$work/said"
said=
read -r said <&3 || true
case $said in
"receiver: listening on "*:7701) listening=${said#receiver: listening on } ;;
*)
	echo "${said:-receiver: exited without listening}" >&2
	exit 1
	;;
esac
host=${listening%:7701}

args=()
for arg in "$@"; do
	[ "$arg" = "{}" ] && arg=$host
	args+=("$arg")
done
status=0
"${args[@]}" || status=$?
# A command that failed may never have connected: then nothing ends the
# receiver but this.
[ "$status" -eq 0 ] || kill "$pid" 2>/dev/null || true
wait "$pid" || true
pid=
cat "$work/received"
exit "$status"
