#!/usr/bin/env bash
# usage: packaging/fresh-debian.sh [SUITE] [--plain-user] [--ci] [--test-command=COMMAND]
#        (as root; CI runs it)
# Makes a fresh Debian root of SUITE (bookworm, Debian 12, by default; or
# trixie, Debian 13) with debootstrap --variant=minbase, bound onto itself
# so that its / is a mount point as a real machine's is, with /proc, /dev,
# /dev/pts and /sys bound into it and an /etc/hosts; copies in the
# machine's apt sources and the apt settings by which it reaches them
# (bookworm's sources renamed for another suite), clones this commit into it
# and runs the README's commands there, exactly as the README writes them,
# taken from its ```sh blocks: the first block's two (the demo, then the
# test command), then each other block in turn, as one script that stops at
# its first failing command. It fails when any test skips there. With
# --plain-user it first runs the test command as a plain user with neither
# root nor sudo, in a root made the namespace's own (pivot_root, not
# chroot, so that the user may have namespaces of its own): once, which
# prints the su line that installs what is missing; that line, as root;
# then again, which must pass with no skip but of the tests that need root.
# With --ci it then runs CI there too, on a second clean clone. With
# --test-command, root runs COMMAND in place of the README's test command
# (CI's, which leaves out the rows whose subject is time; the plain user's
# run keeps the README's).
#
# However it ends, it unmounts what it bound, and it removes the root only
# when /proc/mounts lists nothing under it any more: a recursive removal of a
# root with the machine's /dev or /proc still bound into it would delete the
# machine's own files.
set -euo pipefail
cd "$(dirname "$0")/.."
run_ci=false
test_command=
plain_user=false
suite=bookworm
for arg in "$@"; do
	case $arg in
	--ci) run_ci=true ;;
	--plain-user) plain_user=true ;;
	--test-command=?*) test_command=${arg#--test-command=} ;;
	bookworm | trixie) suite=$arg ;;
	*) echo "usage: packaging/fresh-debian.sh [bookworm|trixie] [--plain-user] [--ci]" \
		"[--test-command=COMMAND]" >&2; exit 2 ;;
	esac
done

[ "$(id -u)" -eq 0 ] || { echo "fresh-debian: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }
tools/need.sh debootstrap git
commit=$(git rev-parse HEAD)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

root=$(mktemp -d /var/tmp/marrowcaster-debian.XXXXXX)
chmod 755 "$root"	# apt's own user reads its lists in there

# Lists the mount points at or below the root, deepest first.
mounts_under_root() {
	awk -v root="$root" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/mounts | sort -r
}

cleanup() {
	local point
	# The logs kept beside the root, of a run that ended early.
	rm -f "$root.out" "$root.err" "$root.log"
	for point in $(mounts_under_root); do
		umount "$point" 2>/dev/null || umount -l "$point" || true
	done
	if [ -n "$(mounts_under_root)" ]; then
		echo "fresh-debian: still mounted under $root, so it is left in place:" >&2
		mounts_under_root >&2
		return 1
	fi
	rm -rf --one-file-system "$root"
}
trap cleanup EXIT

step() { printf '\n=== fresh Debian: %s\n' "$*"; }

step "debootstrap --variant=minbase $suite into $root"
start=$(date +%s)
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.log" 2>&1 ||
	{ tail -n 20 "$root.log" >&2; rm -f "$root.log"; exit 1; }
rm -f "$root.log"
# The root a mount point of its own, as / is on a machine: the tests' mount
# namespaces make / private, which fails (EINVAL) on a plain directory.
mount --bind "$root" "$root"
for point in proc dev dev/pts sys; do
	mount --bind "/$point" "$root/$point"
done
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

# The apt sources that the machine reads, and the settings with which it
# reaches them (a proxy, an archive whose Release files have expired).
rm -f "$root/etc/apt/sources.list"
cp -a /etc/apt/sources.list "$root/etc/apt/" 2>/dev/null || true
find /etc/apt/sources.list.d -maxdepth 1 \( -name '*.list' -o -name '*.sources' \) \
	-exec cp -a {} "$root/etc/apt/sources.list.d/" \;
# The machine's sources name its own suite; the root's are of $suite.
host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
if [ "$suite" != "$host_suite" ]; then
	find "$root/etc/apt" -maxdepth 2 \( -name '*.list' -o -name '*.sources' \) \
		-exec sed -i "s/\\b$host_suite\\b/$suite/g" {} +
fi
grep -l '^[[:space:]]*Acquire' /etc/apt/apt.conf.d/* 2>/dev/null |
	while read -r conf; do cp -a "$conf" "$root/etc/apt/apt.conf.d/"; done
cp /etc/resolv.conf "$root/etc/resolv.conf"

# A clean clone of the commit for the README's commands, another for CI.
for clone in marrowcaster marrowcaster-ci; do
	git clone -q "$PWD" "$root/root/$clone"
	git -C "$root/root/$clone" checkout -q "$commit"
done

# Runs $command in the fresh root's clone $clone, with a login's bare
# environment and the NAME=value settings given.
in_root() {
	chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
		PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
		"$@" bash -c 'cd "/root/$1" && eval "$0"' "${command:?}" "${clone:?}"
}

# The README's ```sh blocks, as it writes them, each in a file of its own
# (1, 2, ...); the first is its two commands.
blocks=$(mktemp -d)
trap 'rm -rf "$blocks"; cleanup' EXIT
awk -v dir="$blocks" '/^```sh$/ { n++; inside = 1; next } /^```$/ { inside = 0; next }
	inside { print > (dir "/" n) }' README.md
[ -f "$blocks/1" ] || { echo "fresh-debian: the README has no sh block" >&2; exit 1; }
mapfile -t commands <"$blocks/1"
[ ${#commands[@]} -eq 2 ] || { echo "fresh-debian: the README no longer opens with two commands" >&2; exit 1; }
echo "fresh-debian: root made in $(($(date +%s) - start)) s"

# Runs $command as the user plain in their clone, with a plain user's
# login PATH, in a mount namespace whose root is the fresh root itself.
as_plain_user() {
	unshare --mount --propagation private -- /bin/bash -c '
		cd "$1" && mkdir -p .old-root && pivot_root . .old-root && cd / &&
			umount -l /.old-root && rmdir /.old-root &&
			exec setpriv --reuid=plain --regid=plain --init-groups /usr/bin/env -i \
				HOME=/home/plain TERM=dumb LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin \
				/bin/bash -c "cd /home/plain/marrowcaster && $2"' _ "$root" "${command:?}"
}

if $plain_user; then
	step "the test command as a plain user"
	chroot "$root" useradd --create-home --shell /bin/bash plain
	git clone -q "$PWD" "$root/home/plain/marrowcaster"
	git -C "$root/home/plain/marrowcaster" checkout -q "$commit"
	chroot "$root" chown -R plain:plain /home/plain/marrowcaster
	command=${commands[1]}
	# Without root or sudo, the first run can only say what to install.
	if as_plain_user 2>"$root.err"; then
		echo "fresh-debian: the test command passed with nothing installed" >&2
		exit 1
	fi
	cat "$root.err" >&2
	install=$(sed -n "s/^  su -c '\(.*\)'\$/\1/p" "$root.err")
	rm -f "$root.err"
	[ -n "$install" ] || { echo "fresh-debian: no su line to install with" >&2; exit 1; }
	step "as root: $install"
	clone=marrowcaster
	(command=$install && in_root)
	step "the test command again, as the plain user"
	as_plain_user | tee "$root.out"
	# The only skips are of what needs root, each saying so.
	log=$root/home/plain/marrowcaster/build/Testing/Temporary/LastTest.log
	bad=0
	for test in $(sed -n 's/.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*/\1/p' "$root.out"); do
		case $test in
		NetworkRig | Lookup.OnlyTheFirstOfSeveralAddressesIsTried | \
			Lookup.HostWithOnlyAnIPv6AddressIsUnknown | Lookup.NameFromTheHostsFileConnects) ;;
		*) echo "fresh-debian: $test skipped for a plain user" >&2; bad=1 ;;
		esac
	done
	[ "$(grep -cE 'needs root' "$log")" -ge 4 ] ||
		{ echo "fresh-debian: a root-only skip does not say it needs root" >&2; bad=1; }
	rm -f "$root.out"
	[ "$bad" -eq 0 ] || { grep -A3 -E '^\[  SKIPPED \]|skipped:' "$log" >&2 || true; exit 1; }
	echo "fresh-debian: the test command passed for a plain user, $(($(date +%s) - start)) s in all"
fi
clone=marrowcaster
[ -z "$test_command" ] || commands[1]=$test_command
for command in "${commands[@]}"; do
	step "$command"
	in_root | tee "$root.out"
done
# Every test runs in a fresh root: it has all that the README's commands
# install, root, and namespaces.
skipped=$(grep -E '\*\*\*Skipped|Not Run' "$root.out" || true)
rm -f "$root.out"
if [ -n "$skipped" ]; then
	printf 'fresh-debian: tests skipped in the fresh %s root:\n%s\n' "$suite" "$skipped" >&2
	grep -A3 -E '^\[  SKIPPED \]|^skipped:' "$root/root/$clone/build/Testing/Temporary/LastTest.log" >&2 || true
	exit 1
fi
echo "fresh-debian: from bare Debian $suite to a green test run with no test skipped in $(($(date +%s) - start)) s"

# The README's other blocks, each as one script that stops at its first
# failing command, in the order the README gives them. Its socat example
# listens on the port of 127.0.0.1, which a root's chroot shares with the
# machine: two roots made side by side take turns.
exec 9>/var/tmp/marrowcaster-readme-blocks.lock
flock 9
number=2
while [ -f "$blocks/$number" ]; do
	command="set -e
$(cat "$blocks/$number")"
	step "the README's block $number"
	sed 's/^/    /' "$blocks/$number"
	in_root >"$root.out" 2>&1 ||
		{ status=$?; tail -n 30 "$root.out" >&2
		  echo "fresh-debian: the README's block $number failed (status $status)" >&2; exit 1; }
	tail -n 5 "$root.out"
	number=$((number + 1))
done
rm -f "$root.out"
echo "fresh-debian: every command of the README ran in the fresh $suite root, $(($(date +%s) - start)) s in all"

if $run_ci; then
	command='CI=true bash .ci/run </dev/null'
	clone=marrowcaster-ci
	step "$command"
	in_root MARROWCASTER_IN_FRESH_ROOT=1
	echo "fresh-debian: CI passed in the fresh root, $(($(date +%s) - start)) s in all"
fi
