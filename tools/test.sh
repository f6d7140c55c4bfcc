#!/usr/bin/env bash
# usage: tools/test.sh
# Installs what the tests use where it is missing (tools/need.sh --tests),
# builds in build/ with warnings as errors, runs the whole suite, then
# says why each test that skipped did, as the test itself said it, and
# what about this machine makes it so. Exits with ctest's status.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/need.sh --tests
cmake -S . -B build -DMARROWCASTER_WERROR=ON
cmake --build build -j 4
status=0
ctest --test-dir build -j 8 --output-on-failure --no-tests=error | tee build/ctest-output.txt ||
	status=$?

# ctest's list of the tests that did not run: "  12 - NAME (Skipped)".
mapfile -t skipped < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' build/ctest-output.txt)
[ ${#skipped[@]} -gt 0 ] || exit "$status"

echo
echo "Why they skipped:"
# Each skipped test's reason from its output in ctest's log: a
# GoogleTest's text after "Skipped", a script's line with "skipped:".
awk -v names="$(printf '%s\n' "${skipped[@]}")" '
BEGIN { count = split(names, list, "\n"); for (i = 1; i <= count; i++) wanted[list[i]] = 1 }
/^[0-9]+\/[0-9]+ Test: / { name = substr($0, index($0, ": ") + 2); next }
/^Output:$/ { inside = name in wanted; reason = 0; next }
/^<end of output>$/ { if (inside && !said[name]) print "  " name ": (it gave no reason)"; inside = 0; next }
!inside || /^-+$/ { next }
/: Skipped$/ { reason = 1; next }
/^\[  SKIPPED \]/ { reason = 0; next }
reason || /skipped:/ { print "  " name ": " $0; said[name] = 1 }
' build/Testing/Temporary/LastTest.log

# What of this machine the skips come from, and how to get past it.
if [ "$(id -u)" -ne 0 ]; then
	echo "This user is not root: the network rig and the private hosts file need root" \
		"(run tools/test.sh as root)."
	command -v unshare >/dev/null && ! unshare --user --map-root-user --net true 2>/dev/null &&
		echo "This machine refuses user namespaces to a plain user: see the README's Troubleshooting."
elif ! awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo 2>/dev/null; then
	echo "This is a chroot whose / is not a mount point, where no mount namespace can make it" \
		"private: bind the root onto itself (mount --bind DIR DIR) before chroot DIR."
fi
exit "$status"
