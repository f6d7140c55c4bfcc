#!/usr/bin/env bash
# Installs what the build needs when it is missing, builds everything, then
# sends a few sample lines through marrowcaster to the receiver, on a free
# loopback address, and shows what arrived, one message per line.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/need.sh g++ cmake make

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

long=$(printf 'x%.0s' $(seq 1 300))
printf 'hello, marrowcaster\nCRLF line\r\n\nlong line: %s\nno final newline' "$long" |
	tools/receive.sh build/marrowcaster {} >build/demo.txt
# The sample makes six messages (the long line two); anything else fails.
[ "$(wc -l <build/demo.txt)" -eq 6 ] ||
	{ cat build/demo.txt; echo "demo: expected 6 messages" >&2; exit 1; }
echo "marrowcaster exited with status 0; the receiver got these messages:"
cat build/demo.txt
