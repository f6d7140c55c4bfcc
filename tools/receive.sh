#!/usr/bin/env bash
# usage: tools/receive.sh ADDRESS COMMAND [ARGUMENT ...]
# Starts the receiver (build/receiver, or $RECEIVER) on ADDRESS for one
# connection, runs COMMAND with this script's standard input once it
# listens, then prints the messages that arrived, one per line. Exits with
# COMMAND's status.
set -euo pipefail
address=$1
shift
receiver=${RECEIVER:-"$(dirname "$0")/../build/receiver"}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/ready"

# The receiver says on stderr when it listens; wait for that line.
"$receiver" -1 "$address" >"$work/received" 2>"$work/ready" &
pid=$!
exec 3<"$work/ready"
read -r _ <&3

status=0
"$@" || status=$?
# A command that failed may never have connected: then nothing ends the
# receiver but this.
[ "$status" -eq 0 ] || kill "$pid" 2>/dev/null || true
wait "$pid" || true
cat "$work/received"
exit "$status"
