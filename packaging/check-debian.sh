#!/usr/bin/env bash
# usage: packaging/check-debian.sh [bookworm|trixie ...] [--old-deb CPACK.deb]   (as root; CI runs it)
# For each suite named (both by default): makes a clean root of it with
# mmdebstrap, builds the source package there twice with sbuild in unshare
# mode and fails unless the two .debs are the same bytes; lints the source
# and the binaries with the suite's own lintian --pedantic, failing on any
# error or warning; checks that the binary is hardened and needs the C
# library alone; runs the autopkgtest on the built package with the
# unshare runner; and, given --old-deb, installs that package (today's
# CPack one) in a fresh root and upgrades it with the new one. Leaves its
# work in build-check-debian/. Exits 77, saying why, where it cannot run:
# not root, or no user namespaces.
#
# sbuild and autopkgtest in unshare mode map the build's users to ids that
# /etc/subuid and /etc/subgid grant. Rather than add a range for root to the
# machine's own files, they run in a mount namespace of their own where a
# file that grants one stands over both.
set -euo pipefail
cd "$(dirname "$0")/.."
suites=()
old_deb=
while [ $# -gt 0 ]; do
	case $1 in
	bookworm | trixie) suites+=("$1") ;;
	--old-deb) old_deb=$(realpath "${2:?--old-deb needs a package}"); shift ;;
	*) echo "usage: packaging/check-debian.sh [bookworm|trixie ...] [--old-deb cpack.deb]" >&2; exit 2 ;;
	esac
	shift
done
[ ${#suites[@]} -gt 0 ] || suites=(bookworm trixie)
# What it cannot have here it says, and exits 77.
[ "$(id -u)" -eq 0 ] || { echo "check-debian: skipped: needs root (chroot, the mount namespace for the ids)" >&2; exit 77; }
unshare --user --map-root-user true 2>/dev/null ||
	{ echo "check-debian: skipped: this machine gives no user namespace (unshare --user), which sbuild's unshare mode needs" >&2; exit 77; }
tools/need.sh git dpkg-dev mmdebstrap sbuild autopkgtest uidmap devscripts diffoscope-minimal binutils
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

work=$PWD/build-check-debian
rm -rf "$work"
mkdir -p "$work"
printf 'root:100000:65536\n' >"$work/ids"
# The files to stand over; Debian's passwd makes them, empty, where absent.
for file in /etc/subuid /etc/subgid; do
	[ -e "$file" ] || install -m 644 /dev/null "$file"
done
# A root whose files were extracted from a tarball; removed at the end.
roots=()
cleanup() {
	local root
	for root in "${roots[@]}"; do
		rm -rf --one-file-system "$root"
	done
}
trap cleanup EXIT

# Runs a command where /etc/subuid and /etc/subgid grant root a range.
with_ids() {
	unshare --mount --propagation private -- /bin/bash -c \
		'mount --bind "$0" /etc/subuid && mount --bind "$0" /etc/subgid && exec "$@"' "$work/ids" "$@"
}

step() { printf '\n=== check-debian: %s\n' "$*"; }

# The source package, once for every suite.
step "the source package"
tarball=$(packaging/orig-tarball.sh "$work")
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
tar -C "$work" -xzf "$tarball"
# debian/ as git tracks it: nothing that an earlier build left there.
git ls-files -z debian | tar --null -T - -cf - | tar -xf - -C "$work/marrowcaster-$upstream"
(cd "$work" && dpkg-source -b "marrowcaster-$upstream" >/dev/null)
dsc=$work/marrowcaster_$version.dsc
ls -l "$work"/marrowcaster_"$upstream"* | sed 's/^/  /'
arch=$(dpkg --print-architecture)
deb=marrowcaster_${version}_$arch.deb

for suite in "${suites[@]}"; do
	dir=$work/$suite
	mkdir -p "$dir"
	step "$suite: a clean build root (mmdebstrap --variant=buildd), and one with lintian"
	for root_kind in buildd lintian; do
		options=(--variant=buildd)
		# python3, which the package depends on, for the upgrade's dpkg -i.
		# shellcheck disable=SC2054 # mmdebstrap's list, one word
		[ "$root_kind" = buildd ] || options=(--variant=apt --include=lintian,python3)
		start=$(date +%s)
		mmdebstrap --mode=unshare "${options[@]}" --aptopt='Acquire::Check-Valid-Until "false"' \
			"$suite" "$dir/$root_kind.tar" "$mirror" >"$dir/mmdebstrap-$root_kind.log" 2>&1 ||
			{ tail -n 20 "$dir/mmdebstrap-$root_kind.log" >&2; exit 1; }
		echo "  $root_kind root: $(($(date +%s) - start)) s"
	done

	step "$suite: sbuild --chroot-mode=unshare, twice"
	for build in first second; do
		mkdir -p "$dir/$build"
		start=$(date +%s)
		(cd "$dir/$build" && with_ids sbuild --chroot-mode=unshare --dist="$suite" \
			--chroot="$dir/buildd.tar" --no-run-lintian --no-run-autopkgtest --no-run-piuparts \
			--nolog "$dsc") >"$dir/sbuild-$build.log" 2>&1 ||
			{ tail -n 40 "$dir/sbuild-$build.log" >&2; exit 1; }
		grep -E '^100% tests passed' "$dir/sbuild-$build.log" | sed 's/^/  /'
		echo "  $build build: $(($(date +%s) - start)) s"
	done
	for package in "$deb" "marrowcaster-dbgsym_${version}_$arch.deb"; do
		if ! cmp "$dir/first/$package" "$dir/second/$package"; then
			diffoscope "$dir/first/$package" "$dir/second/$package" || true
			exit 1
		fi
	done
	echo "  the two builds are identical: $(sha256sum "$dir/first/$deb" | cut -d' ' -f1)"

	step "$suite: lintian --pedantic, its own"
	root=$(mktemp -d /var/tmp/marrowcaster-lintian.XXXXXX)
	roots+=("$root")
	tar -C "$root" -xf "$dir/lintian.tar"
	mkdir "$root/check"
	cp "$work"/marrowcaster_"$upstream"* "$dir/first/"*.deb "$root/check/"
	chroot "$root" lintian --version | sed 's/^/  /'
	status=0
	(cd "$root/check" && debs=(*.deb) && chroot "$root" lintian --pedantic --display-info --show-overrides \
		--fail-on none "/check/marrowcaster_$version.dsc" "${debs[@]/#//check/}") >"$dir/lintian.log" 2>&1 || status=$?
	grep -v 'running with root privileges' "$dir/lintian.log" | sed 's/^/  /'
	if [ "$status" -ne 0 ] || grep -qE '^[EW]:' "$dir/lintian.log"; then
		echo "check-debian: lintian reports errors or warnings on $suite (status $status)" >&2
		exit 1
	fi

	step "$suite: hardened, and the C library alone"
	unpacked=$dir/unpacked
	dpkg-deb -x "$dir/first/$deb" "$unpacked"
	hardening-check --nocfprotection "$unpacked/usr/bin/marrowcaster" | sed 's/^/  /'
	needed=$(readelf -d "$unpacked/usr/bin/marrowcaster" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
	depends=$(dpkg-deb -f "$dir/first/$deb" Depends)
	echo "  needed: $needed; Depends: $depends"
	[ "$needed" = libc.so.6 ] || { echo "check-debian: marrowcaster needs $needed" >&2; exit 1; }
	# python3 runs the unit's journal feeder.
	[[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\),\ python3$ ]] || { echo "check-debian: Depends: $depends" >&2; exit 1; }
	for file in usr/share/man/man1/marrowcaster.1.gz usr/share/bash-completion/completions/marrowcaster \
		usr/share/doc/marrowcaster/copyright usr/libexec/marrowcaster/journal-feed \
		usr/share/doc/marrowcaster/examples/rsyslog-imptcp.conf \
		usr/share/doc/marrowcaster/examples/syslog-ng-plain.conf; do
		[ -f "$unpacked/$file" ] || { echo "check-debian: the package has no /$file" >&2; exit 1; }
	done

	# The template unit is where the suite's dh_installsystemd reads units;
	# the maintainer scripts restart the running instances on an upgrade,
	# stop them on a removal and remove their state on a purge, and none
	# enables or starts an instance.
	unit=$(cd "$unpacked" && find . -name 'marrowcaster@.service' | sed 's,^\.,,')
	echo "  the systemd unit: ${unit:-none}"
	case $suite:$unit in
	bookworm:/lib/systemd/system/marrowcaster@.service | trixie:/usr/lib/systemd/system/marrowcaster@.service) ;;
	*) echo "check-debian: the unit is at '$unit' on $suite" >&2; exit 1 ;;
	esac
	scripts=$(dpkg-deb --ctrl-tarfile "$dir/first/$deb" | tar -t | sed -n 's,^\./,,; /inst$\|rm$/p' | sort | xargs)
	[ "$scripts" = "postinst postrm prerm" ] ||
		{ echo "check-debian: maintainer scripts: '$scripts', not postinst, postrm and prerm" >&2; exit 1; }
	mkdir "$dir/control"
	dpkg-deb -e "$dir/first/$deb" "$dir/control"
	for wanted in "postinst:deb-systemd-invoke try-restart 'marrowcaster@\*.service'" \
		"prerm:deb-systemd-invoke stop 'marrowcaster@\*.service'" "postrm:rm -rf /var/lib/private/marrowcaster"; do
		grep -q "${wanted#*:}" "$dir/control/${wanted%%:*}" ||
			{ echo "check-debian: the ${wanted%%:*} does not say: ${wanted#*:}" >&2; exit 1; }
	done
	if grep -E 'enable|start' "$dir/control/postinst" | grep -vE '^[[:space:]]*#|try-restart'; then
		echo "check-debian: the postinst enables or starts something" >&2
		exit 1
	fi
	echo "  maintainer scripts: $scripts; none enables or starts an instance"

	step "$suite: autopkgtest, unshare runner"
	start=$(date +%s)
	with_ids autopkgtest --setup-commands='apt-get update' --output-dir="$dir/autopkgtest" \
		"$dir/first/$deb" "$dsc" -- unshare --release "$suite" --tarball "$dir/buildd.tar" \
		>"$dir/autopkgtest.log" 2>&1 || { tail -n 40 "$dir/autopkgtest.log" >&2; exit 1; }
	sed -n '/@@@@ summary/,$p' "$dir/autopkgtest.log" | sed 's/^/  /'
	# The tests that can skip must run here.
	for test in relay rsyslog; do
		sed -n '/@@@@ summary/,$p' "$dir/autopkgtest.log" | grep -q "^$test  *PASS" ||
			{ echo "check-debian: the autopkgtest $test did not pass on $suite" >&2; exit 1; }
	done
	echo "  autopkgtest: $(($(date +%s) - start)) s"

	if [ -n "$old_deb" ]; then
		step "$suite: today's CPack package, then this one over it"
		cp "$old_deb" "$root/check/old.deb"
		chroot "$root" dpkg -i /check/old.deb >/dev/null
		chroot "$root" dpkg-query -W -f='  before: ${Package} ${Version}\n' marrowcaster
		chroot "$root" dpkg -i "/check/$deb" >/dev/null
		chroot "$root" dpkg-query -W -f='  after: ${Package} ${Version} ${Status}\n' marrowcaster
		[ "$(chroot "$root" dpkg-query -W -f='${Version} ${Status}' marrowcaster)" = "$version install ok installed" ] ||
			{ echo "check-debian: the upgrade left marrowcaster not installed at $version" >&2; exit 1; }
		# What dpkg lists is what the new package holds, and nothing is left
		# of the old one's files that the new one does not hold.
		chroot "$root" dpkg -L marrowcaster | sort >"$dir/listed"
		dpkg-deb -c "$dir/first/$deb" | awk '{ print substr($6, 2) }' | sed 's,/$,,; s,^$,/.,' |
			sort >"$dir/held"
		diff "$dir/held" "$dir/listed" || { echo "check-debian: dpkg -L differs from the package" >&2; exit 1; }
		for file in $(dpkg-deb -c "$old_deb" | awk '$1 !~ /^d/ { print substr($6, 2) }'); do
			if [ -e "$root$file" ] && ! grep -qx "$file" "$dir/held"; then
				echo "check-debian: $file of the old package is left" >&2
				exit 1
			fi
		done
		chroot "$root" marrowcaster --version | sed 's/^/  runs: /'
		# What an instance leaves, which a removal keeps and a purge removes.
		mkdir -p "$root/var/lib/private/marrowcaster/logs.example.net" "$root/etc/systemd/system/multi-user.target.wants"
		touch "$root/var/lib/private/marrowcaster/logs.example.net/cursor"
		ln -s private/marrowcaster "$root/var/lib/marrowcaster"
		ln -s /usr/lib/systemd/system/marrowcaster@.service \
			"$root/etc/systemd/system/multi-user.target.wants/marrowcaster@logs.example.net.service"
		left() {
			{ find "$root/var/lib" -maxdepth 2 -name 'marrowcaster*'; find "$root/etc/systemd" -name 'marrowcaster*'; } |
				sed "s,^$root,," | sort | xargs
		}
		chroot "$root" dpkg -r marrowcaster >/dev/null
		echo "  after dpkg -r: $(left)"
		[ "$(left)" = "/etc/systemd/system/multi-user.target.wants/marrowcaster@logs.example.net.service /var/lib/marrowcaster /var/lib/private/marrowcaster" ] ||
			{ echo "check-debian: a removal left: $(left)" >&2; exit 1; }
		chroot "$root" dpkg -P marrowcaster >/dev/null
		[ -z "$(left)" ] || { echo "check-debian: a purge left: $(left)" >&2; exit 1; }
		echo "  after dpkg -P: nothing of the instances' state or links"
	fi
done
echo "check-debian: ${suites[*]}: built twice and identical, lint-free, hardened, tested, upgraded"
