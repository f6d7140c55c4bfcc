#!/usr/bin/env bash
# usage: packaging/orig-tarball.sh [OUT-DIR]    (default: ..)
# Makes the source tarball of the version in debian/changelog from the
# files that git tracks, debian/ left out: OUT-DIR/marrowcaster_VERSION.orig.tar.gz,
# the Debian name, which the RPM spec reads as marrowcaster-VERSION.tar.gz.
# Its bytes come from the tree alone: names in order, owner root, modes
# 644 or 755, each file's time that of the first debian/changelog entry of
# the version, gzip without a name or a time. Prints the tarball's path.
set -euo pipefail
[ $# -le 1 ] || { echo "usage: packaging/orig-tarball.sh [out-dir]" >&2; exit 2; }
out=$(realpath "${1:-..}")
cd "$(dirname "$0")/.."
command -v git >/dev/null || { echo "orig-tarball: needs git (tools/need.sh git)" >&2; exit 1; }
git rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
	{ echo "orig-tarball: $PWD is not a git checkout" >&2; exit 1; }

# The upstream version, and the time of its first changelog entry: the
# same tarball for every Debian revision of one version.
version=$(sed -n '1s/^marrowcaster (\([^-)]*\)-[^)]*).*/\1/p' debian/changelog)
[ -n "$version" ] || { echo "orig-tarball: no VERSION-REVISION on debian/changelog's first line" >&2; exit 1; }
first=$(awk -v v="$version" '
	/^marrowcaster \(/ { mine = index($0, "marrowcaster (" v "-") == 1 }
	mine && /^ -- / { sub(/^ -- .*>  /, ""); date = $0 }
	END { print date }' debian/changelog)
epoch=$(date -d "$first" +%s) || { echo "orig-tarball: cannot read the date '$first'" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix=marrowcaster-$version
mkdir "$stage/$prefix"
git ls-files -z -- . ':!:debian' | tar --null -T - -cf - | tar -xf - -C "$stage/$prefix"
tarball=$out/marrowcaster_$version.orig.tar.gz
tar -C "$stage" --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
	--mode='u+rw,go-w,a+rX' --format=gnu -cf - "$prefix" | gzip -9n >"$tarball"
echo "$tarball"
