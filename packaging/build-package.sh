#!/usr/bin/env bash
# usage: packaging/build-package.sh deb|rpm [OUT-DIR]    (default: build-package)
# Builds the package as the distributions build theirs, from the source
# tarball that packaging/orig-tarball.sh makes of this tree, in OUT-DIR:
#   deb: the source package (tarball and debian/) and the .deb, by
#        dpkg-buildpackage -us -uc;
#   rpm: the source RPM and the RPM, by rpmbuild -ba packaging/marrowcaster.spec.
# Both run the tests of ctest -L package; DEB_BUILD_OPTIONS=nocheck leaves
# them out of either. Installs what the build needs where it is missing
# (tools/need.sh), and prints the path of the package built.
set -euo pipefail
# The path printed is relative to where the script was run from when the
# package lies below it, so that apt takes "./$(packaging/build-package.sh deb)".
caller=$(pwd -P)
cd "$(dirname "$0")/.."
kind=${1:-}
[ $# -le 2 ] || kind=
nocheck=false
case " ${DEB_BUILD_OPTIONS:-} " in *" nocheck "*) nocheck=true ;; esac
tests=libgtest-dev
$nocheck && tests=
case $kind in
# dpkg-buildpackage checks for build-essential, which a bare Debian lacks.
deb) tools/need.sh git build-essential dpkg-dev debhelper cmake g++ $tests ;;
rpm) tools/need.sh git rpm cmake g++ make $tests ;;
*)
	echo "usage: packaging/build-package.sh deb|rpm [out-dir]" >&2
	exit 2
	;;
esac
out=${2:-build-package}
mkdir -p "$out"
out=$(realpath "$out")
tarball=$(packaging/orig-tarball.sh "$out")
version=$(basename "$tarball" .orig.tar.gz)
version=${version#marrowcaster_}

if [ "$kind" = deb ]; then
	rm -rf "$out/marrowcaster-$version"
	tar -C "$out" -xzf "$tarball"
	# debian/ as git tracks it: nothing that an earlier build left there.
	git ls-files -z debian | tar --null -T - -cf - | tar -xf - -C "$out/marrowcaster-$version"
	(cd "$out/marrowcaster-$version" && dpkg-buildpackage -us -uc) >"$out/deb-build.log" 2>&1 ||
		{ tail -n 30 "$out/deb-build.log" >&2; echo "build-package: dpkg-buildpackage failed; $out/deb-build.log" >&2; exit 1; }
	revision=$(dpkg-parsechangelog -l debian/changelog -S Version)
	package=$out/marrowcaster_${revision}_$(dpkg --print-architecture).deb
else
	top=$out/rpmbuild
	rm -rf "$top"
	mkdir -p "$top/SOURCES"
	cp "$tarball" "$top/SOURCES/marrowcaster-$version.tar.gz"
	options=(--define "_topdir $top")
	$nocheck && options+=(--without check)
	# Where rpm does not hold the system's packages (Debian's rpm), it
	# cannot check BuildRequires: need.sh has installed them.
	rpm -q --whatprovides /bin/sh >/dev/null 2>&1 || options+=(--nodeps)
	rpmbuild -ba "${options[@]}" packaging/marrowcaster.spec >"$out/rpm-build.log" 2>&1 ||
		{ tail -n 30 "$out/rpm-build.log" >&2; echo "build-package: rpmbuild failed; $out/rpm-build.log" >&2; exit 1; }
	package=$(find "$top/RPMS" -name "marrowcaster-$version-*.rpm" ! -name '*-debug*')
fi
[ -f "$package" ] || { echo "build-package: no package made in $out" >&2; exit 1; }
case $package in
"$caller"/*) echo "${package#"$caller"/}" ;;
*) echo "$package" ;;
esac
