#!/usr/bin/env bash
# Builds the Debian package from a build folder with cpack and checks what a user installs:
# the program in /usr/bin with its page bridge in /usr/lib/quarvelline, a valid desktop
# entry whose icon exists in the hicolor theme at every size, and dependencies that include
# the shared libraries the program links.
# Usage: check_package.sh <build folder> <version>
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

(cd "$build" && cpack -G DEB -B "$work/out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  exit 1
}
shopt -s nullglob
packages=("$work"/out/quarvelline_*.deb)
[[ ${#packages[@]} -eq 1 ]] || { echo "FAILED: expected one package, found ${#packages[@]}"; exit 1; }
package=${packages[0]}
arch=$(dpkg --print-architecture)
check "the file is named quarvelline_${version}_${arch}.deb" test "$(basename "$package")" = "quarvelline_${version}_${arch}.deb"

field() { dpkg-deb --field "$package" "$1"; }
check "Package is quarvelline" test "$(field Package)" = quarvelline
check "Version is $version" test "$(field Version)" = "$version"
check "Architecture is $arch" test "$(field Architecture)" = "$arch"
depends=$(field Depends)
for needed in libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libsodium23 libexiv2-27 libavformat59 'pkexec | policykit-1'; do
  check "Depends names $needed (Depends: $depends)" grep -qF "$needed" <<<"$depends"
done
check "Depends names no emoji font, the page has none (Depends: $depends)" \
  bash -c '! grep -qi emoji <<<"$1"' _ "$depends"

dpkg-deb --extract "$package" "$work/root"
check "the program is /usr/bin/quarvelline" test -x "$work/root/usr/bin/quarvelline"
check "the page bridge is beside it" test -f "$work/root/usr/lib/quarvelline/quarvelline-page-bridge.so"
entry="$work/root/usr/share/applications/com.quarvelline.app.desktop"
check "the desktop entry is installed" test -f "$entry"
check "the desktop entry is valid" desktop-file-validate "$entry"
check "the desktop entry starts the program" grep -qx 'Exec=quarvelline' "$entry"
icon=$(sed -n 's/^Icon=//p' "$entry")
for size in 32 48 128 256; do
  png="$work/root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
  check "the ${size}x${size} icon is installed" test -f "$png"
  # A PNG's IHDR holds its width and height as 32-bit big-endian numbers at offset 16.
  dims=$(od -An -tu1 -j16 -N8 "$png" 2>/dev/null | awk '{print $3*256+$4 "x" $7*256+$8}')
  check "the ${size}x${size} icon is ${size}x${size} pixels (it is $dims)" test "$dims" = "${size}x${size}"
done
check "the scalable icon is installed" test -f "$work/root/usr/share/icons/hicolor/scalable/apps/$icon.svg"
for family in b612 b612-mono; do
  check "the licence of the $family font is shipped" \
    grep -q "SIL Open Font License" "$work/root/usr/share/doc/quarvelline/fonts/$family-LICENSE"
done
unexpected=$(cd "$work/root" && find . -type f ! -path './usr/bin/*' ! -path './usr/lib/quarvelline/*' \
  ! -path './usr/share/applications/*' ! -path './usr/share/icons/hicolor/*' ! -path './usr/share/doc/quarvelline/*')
check "nothing else is installed ($unexpected)" test -z "$unexpected"

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the package passed"
