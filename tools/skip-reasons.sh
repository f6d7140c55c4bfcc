#!/usr/bin/env bash
# usage: tools/skip-reasons.sh CTEST-OUTPUT LAST-TEST-LOG
# Says why each test that ctest skipped did: CTEST-OUTPUT is what ctest
# printed (its list of the tests that did not run), LAST-TEST-LOG the log
# it wrote (build/Testing/Temporary/LastTest.log), where each test's own
# output gives the reason: a GoogleTest's text after "Skipped", a script's
# line with "skipped:". Then says what about this machine makes tests skip,
# and how to get past it. Prints nothing when no test skipped.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: tools/skip-reasons.sh CTEST-OUTPUT LAST-TEST-LOG" >&2; exit 2; }

# ctest's list of the tests that did not run: "  12 - NAME (Skipped)".
mapfile -t skipped < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$1")
[ ${#skipped[@]} -gt 0 ] || exit 0

echo
echo "Why they skipped:"
awk -v names="$(printf '%s\n' "${skipped[@]}")" '
BEGIN { count = split(names, list, "\n"); for (i = 1; i <= count; i++) wanted[list[i]] = 1 }
/^[0-9]+\/[0-9]+ Test: / { name = substr($0, index($0, ": ") + 2); next }
/^Output:$/ { inside = name in wanted; reason = 0; next }
/^<end of output>$/ { if (inside && !said[name]) print "  " name ": (it gave no reason)"; inside = 0; next }
!inside || /^-+$/ { next }
/: Skipped$/ { reason = 1; next }
/^\[  SKIPPED \]/ { reason = 0; next }
/^[[:space:]]*$/ { next }
reason || /skipped:/ { print "  " name ": " $0; said[name] = 1 }
' "$2"

# What of this machine the skips come from.
if [ "$(id -u)" -ne 0 ]; then
	echo "This user is not root: the network rig and the private hosts file need root" \
		"(run tools/test.sh as root)."
	if command -v unshare >/dev/null && ! unshare --user --map-root-user --net true 2>/dev/null; then
		echo "This machine refuses user namespaces to a plain user: see the README's Troubleshooting."
	fi
elif ! awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo 2>/dev/null; then
	echo "This is a chroot whose / is not a mount point, where no mount namespace can make it" \
		"private: bind the root onto itself (mount --bind DIR DIR) before chroot DIR."
fi
