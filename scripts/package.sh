#!/usr/bin/env bash
# Builds the programs (not the test suite) in build/ (or $TESK_BUILD_DIR) and makes the Debian
# package of them with CPack (cmake/tesk_install.cmake): build/tesk_VERSION-1_ARCH.deb, whose
# dependencies dpkg-shlibdeps finds from the programs and backend modules (plus ffmpeg), with
# the compressed manual pages, the copyright file, changelog.Debian.gz and the lintian
# overrides from dist/. Prints the package's path.
# Install it with: apt-get install ./build/tesk_VERSION-1_ARCH.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${TESK_BUILD_DIR:-$root/build}")
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null 2>&1 || { echo "package.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
TESK_BUILD_DIR="$build" TESK_BUILD_TARGETS="tesk_programs" bash "$root/scripts/build.sh"
# Packages left by earlier runs: one that stopped half-way, and earlier versions.
rm -f "$build"/package/tesk_*.deb "$build"/tesk_*.deb
(cd "$build" && cpack -G DEB -B "$build/package" >"$build/package.log" 2>&1) || {
  echo "package.sh: cpack failed; its output:" >&2
  cat "$build/package.log" >&2
  exit 1
}
shopt -s nullglob
debs=("$build"/package/tesk_*.deb)
[ "${#debs[@]}" -eq 1 ] || { echo "package.sh: expected one package in $build/package, found ${#debs[@]}" >&2; exit 1; }
mv -f "${debs[0]}" "$build/"
echo "$build/$(basename "${debs[0]}")"
