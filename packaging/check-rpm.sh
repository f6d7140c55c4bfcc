#!/usr/bin/env bash
# usage: packaging/check-rpm.sh [--old-rpm CPACK.rpm]    (CI runs it)
# Builds the RPM from packaging/marrowcaster.spec twice, at two times,
# and fails unless the two RPMs (and source RPMs)
# are the same bytes; fails on any rpmlint finding that
# packaging/rpmlint.toml does not explain; checks what the RPM holds and
# requires (the C library alone); installs it into an empty root of its
# own (rpm --root), over today's CPack RPM where --old-rpm names one, and
# checks the upgrade and the installed binary's hardening. Leaves its work
# in build-check-rpm/.
set -euo pipefail
cd "$(dirname "$0")/.."
old_rpm=
case ${1:-} in
--old-rpm) old_rpm=$(realpath "${2:?--old-rpm needs a package}") ;;
'') ;;
*) echo "usage: packaging/check-rpm.sh [--old-rpm cpack.rpm]" >&2; exit 2 ;;
esac
tools/need.sh rpm rpmlint devscripts diffoscope-minimal binutils debugedit elfutils
work=$PWD/build-check-rpm
rm -rf "$work"

step() { printf '\n=== check-rpm: %s\n' "$*"; }

step "rpmbuild -ba, twice"
# In one directory, as mock builds in /builddir: the source RPM keeps the
# spec with its paths expanded.
for build in first second; do
	start=$(date +%s)
	# build-package.sh names it relative to the directory it was called in.
	package=$(realpath "$(packaging/build-package.sh rpm "$work/build")")
	grep -E '^100% tests passed' "$work/build/rpm-build.log" | sed 's/^/  /'
	mv "$work/build" "$work/$build"
	echo "  $build build: $(($(date +%s) - start)) s"
	sleep 1
done
# The package's path below RPMS/, however build-package.sh gave it (relative
# below the current directory, or whole).
name=${package#*/rpmbuild/RPMS/}
source=$(basename "$(find "$work/first/rpmbuild/SRPMS" -name '*.src.rpm')")
for file in "RPMS/$name" "SRPMS/$source"; do
	if ! cmp "$work/first/rpmbuild/$file" "$work/second/rpmbuild/$file"; then
		diffoscope "$work/first/rpmbuild/$file" "$work/second/rpmbuild/$file" || true
		exit 1
	fi
done
package=$work/first/rpmbuild/RPMS/$name
echo "  the two builds are identical: $(sha256sum "$package" | cut -d' ' -f1)"

step "rpmlint, every finding explained in packaging/rpmlint.toml"
status=0
rpmlint -c packaging/rpmlint.toml "$package" "$work/first/rpmbuild/SRPMS/$source" \
	packaging/marrowcaster.spec >"$work/rpmlint.log" 2>&1 || status=$?
grep -E '^marrowcaster|checked' "$work/rpmlint.log" | sed 's/^/  /'
grep -q ' 0 errors, 0 warnings' "$work/rpmlint.log" && [ "$status" -eq 0 ] ||
	{ cat "$work/rpmlint.log" >&2; echo "check-rpm: rpmlint findings that no reason covers" >&2; exit 1; }

step "what it holds and requires"
rpm -qip "$package" | grep -E '^(Name|Version|Release|License|Summary)' | sed 's/^/  /'
# The list once, in a file: grep -q, done at its first match, would end
# rpm by SIGPIPE, which pipefail takes for a failure.
rpm -qlp "$package" >"$work/held"
sed 's/^/  /' "$work/held"
for file in /usr/bin/marrowcaster /usr/share/man/man1/marrowcaster.1.gz \
	/usr/share/bash-completion/completions/marrowcaster /usr/lib/systemd/system/marrowcaster@.service \
	/usr/libexec/marrowcaster/journal-feed \
	/usr/share/doc/marrowcaster/examples/rsyslog-imptcp.conf /usr/share/doc/marrowcaster/examples/syslog-ng-plain.conf; do
	grep -qx "$file" "$work/held" || { echo "check-rpm: the RPM has no $file" >&2; exit 1; }
done
grep -q '^/usr/share/licenses/marrowcaster[^/]*/LICENSE$' "$work/held" ||
	{ echo "check-rpm: the RPM has no licence" >&2; exit 1; }
# Of libraries, the C library alone (and the dynamic loader's hash style);
# python3 for the unit's journal feeder.
others=$(rpm -qRp "$package" |
	grep -vE '^(libc\.so\.6|rtld\(GNU_HASH\)|rpmlib\(|/bin/sh$|python3$|/usr/bin/python3$)' || true)
[ -z "$others" ] || { echo "check-rpm: the RPM requires: $others" >&2; exit 1; }
echo "  requires: $(rpm -qRp "$package" | grep -c '^libc\.so\.6') versions of libc.so.6, nothing else"

step "the scriptlets: systemd reloaded, instances restarted on an upgrade and stopped on a removal"
rpm -qp --scripts "$package" >"$work/scripts"
sed 's/^/  /' "$work/scripts"
for wanted in "try-restart 'marrowcaster@\*.service'" "stop 'marrowcaster@\*.service'" "daemon-reload"; do
	grep -q "$wanted" "$work/scripts" || { echo "check-rpm: no scriptlet says: $wanted" >&2; exit 1; }
done

step "debug packages on, as Fedora's rpm has them: debuginfo and debugsource"
# Debian's rpm has find-debuginfo and debugedit, but turns neither on:
# these are the macros that Fedora's redhat-rpm-config sets.
cat >"$work/debug.macros" <<'MACROS'
%_enable_debug_packages 1
%_debugsource_packages 1
%install %{?_enable_debug_packages:%{?buildsubdir:%{debug_package}}}\
%%install\
%{nil}
MACROS
debug=$work/debug
mkdir -p "$debug/SOURCES"
cp "$work/first/rpmbuild/SOURCES/"*.tar.gz "$debug/SOURCES/"
rpmbuild -ba --nodeps --without check --define "_topdir $debug" --load "$work/debug.macros" \
	packaging/marrowcaster.spec >"$debug/log" 2>&1 || { tail -n 30 "$debug/log" >&2; exit 1; }
sources=$(rpm -qlp "$debug"/RPMS/*/marrowcaster-debugsource-*.rpm | grep -c '/src/.*\.cpp$' || true)
rpm -qlp "$debug"/RPMS/*/marrowcaster-debuginfo-*.rpm | grep '\.debug$' >/dev/null ||
	{ echo "check-rpm: the debuginfo package holds no .debug file" >&2; exit 1; }
[ "$sources" -gt 0 ] || { echo "check-rpm: the debugsource package holds no source" >&2; exit 1; }
echo "  $(cd "$debug/RPMS" && echo */*.rpm): the debugsource package holds $sources sources"
# The same build with the project's own -ffile-prefix-map, which hides the
# sources from debugedit, fails as Fedora's did.
sed 's/^%cmake /&-DMARROWCASTER_FILE_PREFIX_MAP=ON /' packaging/marrowcaster.spec >"$work/mapped.spec"
grep -q 'FILE_PREFIX_MAP=ON' "$work/mapped.spec"
rm -rf "$debug/BUILD" "$debug/BUILDROOT" "$debug/RPMS"
if rpmbuild -ba --nodeps --without check --define "_topdir $debug" --load "$work/debug.macros" \
	"$work/mapped.spec" >"$debug/mapped.log" 2>&1 || ! grep -q 'Empty %files file .*debugsourcefiles.list' "$debug/mapped.log"; then
	tail -n 20 "$debug/mapped.log" >&2
	echo "check-rpm: the build with -ffile-prefix-map did not fail for want of sources" >&2
	exit 1
fi
echo "  with -DMARROWCASTER_FILE_PREFIX_MAP=ON it fails: $(grep -m1 -o 'Empty %files file .*' "$debug/mapped.log")"

step "installed into an empty root (over the CPack RPM, if given), upgraded, removed"
root=$work/root
mkdir -p "$root"
# rpm --root, without the warning that Debian's rpm gives on each change.
# The root has no shell to run the scriptlets: they are checked by their
# text below.
rpm_in_root() {
	local status=0
	rpm --root "$root" --nodeps --noscripts "$@" 2>"$work/rpm.err" || status=$?
	grep -v '^rpm: \(RPM should not\|However assuming\)' "$work/rpm.err" >&2 || true
	return "$status"
}
# The root has no packages: what the RPM requires is the machine's.
if [ -n "$old_rpm" ]; then
	rpm_in_root -i "$old_rpm"
	rpm --root "$root" -q marrowcaster | sed 's/^/  before: /'
	rpm_in_root -U "$package"
else
	rpm_in_root -i "$package"
fi
after=$(rpm --root "$root" -q marrowcaster)
echo "  after: $after"
[ "$after" = "$(rpm -qp "$package")" ] || { echo "check-rpm: installed: $after" >&2; exit 1; }
if [ -n "$old_rpm" ]; then
	for file in $(rpm -qlp "$old_rpm"); do
		if [ -f "$root$file" ] && ! grep -qx "$file" "$work/held"; then
			echo "check-rpm: $file of the old RPM is left" >&2
			exit 1
		fi
	done
fi
rpm --root "$root" --nodeps -V marrowcaster || { echo "check-rpm: rpm -V finds the files changed" >&2; exit 1; }
hardening-check --nocfprotection "$root/usr/bin/marrowcaster" | sed 's/^/  /'
"$root/usr/bin/marrowcaster" --version | sed 's/^/  runs: /'
rpm_in_root -e marrowcaster
# Files only: the CPack RPM made /usr/share/doc/marrowcaster without
# owning it, so that rpm leaves it, empty, when the old package goes.
left=$(find "$root/usr" ! -type d -name '*marrowcaster*' 2>/dev/null || true)
[ -z "$left" ] || { echo "check-rpm: rpm -e left: $left" >&2; exit 1; }
echo "check-rpm: built twice and identical, lint explained, libc alone, hardened, upgraded, removed"
