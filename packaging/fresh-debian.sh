#!/usr/bin/env bash
# usage: packaging/fresh-debian.sh [--ci]     (as root; CI runs it)
# Makes a fresh Debian 12 root (debootstrap --variant=minbase bookworm),
# binds /proc, /dev, /dev/pts and /sys into it, copies in the machine's apt
# sources and the apt settings by which it reaches them, clones this commit
# into it and runs the README's two commands there, exactly as the README
# writes them. With --ci it then runs CI there too, on a second clean clone.
#
# However it ends, it unmounts what it bound, and it removes the root only
# when /proc/mounts lists nothing under it any more: a recursive removal of a
# root with the machine's /dev or /proc still bound into it would delete the
# machine's own files.
set -euo pipefail
cd "$(dirname "$0")/.."
run_ci=false
[ "${1:-}" = --ci ] && run_ci=true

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

step "debootstrap --variant=minbase bookworm into $root"
start=$(date +%s)
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 ||
	{ tail -n 20 "$root.log" >&2; rm -f "$root.log"; exit 1; }
rm -f "$root.log"
for point in proc dev dev/pts sys; do
	mount --bind "/$point" "$root/$point"
done

# The apt sources that the machine reads, and the settings with which it
# reaches them (a proxy, an archive whose Release files have expired).
rm -f "$root/etc/apt/sources.list"
cp -a /etc/apt/sources.list "$root/etc/apt/" 2>/dev/null || true
find /etc/apt/sources.list.d -maxdepth 1 \( -name '*.list' -o -name '*.sources' \) \
	-exec cp -a {} "$root/etc/apt/sources.list.d/" \;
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

# The README's two commands, as it writes them.
mapfile -t commands < <(sed -n '/^```sh$/,/^```$/p' README.md | sed '1d;$d')
[ ${#commands[@]} -eq 2 ] || { echo "fresh-debian: the README no longer opens with two commands" >&2; exit 1; }
echo "fresh-debian: root made in $(($(date +%s) - start)) s"
clone=marrowcaster
for command in "${commands[@]}"; do
	step "$command"
	in_root
done
echo "fresh-debian: from bare Debian to a green test run in $(($(date +%s) - start)) s"

if $run_ci; then
	command='CI=true bash .ci/run </dev/null'
	clone=marrowcaster-ci
	step "$command"
	in_root MARROWCASTER_IN_FRESH_ROOT=1
	echo "fresh-debian: CI passed in the fresh root, $(($(date +%s) - start)) s in all"
fi
