#!/usr/bin/env bash
# Builds the Debian packages (CPack's DEB generator, preset `package`) into
# build/package/packages/ and checks each with lintian: any error or warning
# fails. The informational tags kept are listed in packaging/README.md. The package preset's
# optimised build turns off -Wrestrict: GCC 12 reports false overlaps inside
# std::string's inlined appends there.
#
#   scripts/package.sh           this machine's architecture
#   scripts/package.sh arm64     arm64, cross-built (preset package-arm64,
#                                build/package-arm64/packages/)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
preset=package
case "${1:-}" in
'' | "$(dpkg --print-architecture)") ;;
arm64) preset=package-arm64 ;;
*)
  echo "package.sh: no cross build for architecture '$1' (arm64 is the one there is)" >&2
  exit 2
  ;;
esac
cmake --preset "$preset" -DORVAND_WERROR=ON >/dev/null
cmake --build --preset "$preset" -j "$jobs"
rm -f "build/$preset/packages/"*.deb
(cd "build/$preset" && cpack -G DEB)
status=0
for deb in "build/$preset/packages/"*.deb; do
  echo "--- lintian $(basename "$deb")"
  lintian --fail-on error,warning --display-info "$deb" || status=1
done
exit $status
