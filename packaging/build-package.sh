#!/usr/bin/env bash
# usage: packaging/build-package.sh deb|rpm [BUILD-DIR]    (default: build-deb)
# Installs what building the package needs where it is missing (git for
# the package's date, file and dpkg-dev for the .deb's dependencies, rpm
# for the RPM), builds a Release tree for /usr in BUILD-DIR and makes the
# package there. Fails rather than make a package without its
# dependencies. Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-}
tree=${2:-build-deb}
case $kind in
deb) tools/need.sh g++ cmake make git file dpkg-dev ;;
rpm) tools/need.sh g++ cmake make git file rpm ;;
*)
	echo "usage: packaging/build-package.sh deb|rpm [build-dir]" >&2
	exit 2
	;;
esac

cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	-DMARROWCASTER_TESTS=OFF -DMARROWCASTER_BENCH=OFF \
	"-DMARROWCASTER_WERROR=${MARROWCASTER_WERROR:-OFF}" >/dev/null
cmake --build "$tree" -j 4 >/dev/null
version=$(sed -n 's/^project(marrowcaster VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

if [ "$kind" = deb ]; then
	(cd "$tree" && cpack -G DEB >/dev/null)
	package=$tree/marrowcaster_${version}_$(dpkg --print-architecture).deb
	depends=$(dpkg-deb -f "$package" Depends)
	[ -n "$depends" ] || { echo "build-package: $package has no dependencies" >&2; exit 1; }
else
	(cd "$tree" && cpack -G RPM >/dev/null)
	package=$tree/marrowcaster-${version}-1.$(uname -m).rpm
	rpm -qRp "$package" | grep -q '^libc\.so' ||
		{ echo "build-package: $package does not require the C library" >&2; exit 1; }
fi
echo "$package"
