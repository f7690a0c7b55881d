#!/usr/bin/env bash
# scripts/package on its own in a fresh clone: clones the committed tree
# into a temporary directory (no build directory, nothing configured) and
# runs the package test there, which builds every package with
# scripts/package and checks them as a user gets them.
#
#   tests/package/fresh_clone.sh [--deb]   (--deb: the Debian packages only)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

args=()
case "${1:-}" in
  "") ;;
  --deb) args=(--deb) ;;
  *) echo "usage: tests/package/fresh_clone.sh [--deb]" >&2; exit 2 ;;
esac

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: the clone holds the last commit; uncommitted changes are not in it" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone --quiet --no-hardlinks "$root" "$work/klov32"
clone=$work/klov32
[ ! -e "$clone/build" ] || { echo "FAIL: the fresh clone already has a build directory" >&2; exit 1; }

(cd "$clone" && tests/package/check_packages.sh "${args[@]}")
echo "the packages build and pass their checks in a fresh clone"
