#!/usr/bin/env bash
# Builds marrowcaster and the receiver, starts the receiver on 127.0.0.1,
# sends a few sample lines through marrowcaster and shows what arrived, one
# message per line.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target marrowcaster receiver >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/ready"

# The receiver says on stderr when it listens; wait for that line.
build/receiver -1 127.0.0.1 >"$work/received" 2>"$work/ready" &
receiver=$!
exec 3<"$work/ready"
read -r _ <&3

long=$(printf 'x%.0s' $(seq 1 300))
printf 'hello, marrowcaster\nCRLF line\r\n\nlong line: %s\nno final newline' "$long" |
	build/marrowcaster 127.0.0.1
wait "$receiver"

echo "marrowcaster exited with status 0; the receiver got these messages:"
cat "$work/received"
