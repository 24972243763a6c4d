#!/usr/bin/env bash
# Builds the Debian packages (CPack's DEB generator, preset `package`) into
# build/package/packages/ and checks each with lintian: any error or warning
# fails. The informational tags kept are listed in packaging/README.md. The package preset's
# optimised build turns off -Wrestrict: GCC 12 reports false overlaps inside
# std::string's inlined appends there.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cmake --preset package -DORVAND_WERROR=ON >/dev/null
cmake --build --preset package -j "$jobs"
rm -f build/package/packages/*.deb
(cd build/package && cpack -G DEB)
status=0
for deb in build/package/packages/*.deb; do
  echo "--- lintian $(basename "$deb")"
  lintian --fail-on error,warning --display-info "$deb" || status=1
done
exit $status
