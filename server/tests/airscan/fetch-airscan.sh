#!/bin/sh
# Takes Debian's scanimage (sane-utils) and the airscan backend
# (sane-airscan) out of their archives into DEST: DEST/scanimage and
# DEST/libsane-airscan.so.1. Neither package is installed and nothing else is
# taken from them; the backend's own libraries (Avahi client, GnuTLS, libxml2,
# libjpeg, libpng) come from ordinary packages.
#
# A cross build names the Debian architecture of its programs in
# ORVAND_DEB_ARCH (arm64), the command that lists a program's libraries in
# ORVAND_LDD and the emulator in ORVAND_EMULATOR: DEST/scanimage is then a
# script that runs the program (DEST/scanimage.bin) through it.
set -eu
dest=$1
arch=${ORVAND_DEB_ARCH:+:$ORVAND_DEB_ARCH}
ldd_cmd=${ORVAND_LDD:-ldd}
if [ -x "$dest/scanimage" ] && [ -f "$dest/libsane-airscan.so.1" ]; then
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! apt-get download "sane-airscan$arch" "sane-utils$arch" >/dev/null 2>&1; then
  # A machine whose package lists were never fetched.
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
  elif command -v sudo >/dev/null 2>&1; then
    sudo apt-get update -qq
  fi
  apt-get download "sane-airscan$arch" "sane-utils$arch"
fi
dpkg -x sane-utils_*.deb "$work/x"
dpkg -x sane-airscan_*.deb "$work/x"
mkdir -p "$dest"
if [ -n "${ORVAND_EMULATOR:-}" ]; then
  cp "$work/x/usr/bin/scanimage" "$dest/scanimage.bin"
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$ORVAND_EMULATOR" "$dest/scanimage.bin" >"$dest/scanimage.tmp"
  chmod +x "$dest/scanimage.tmp"
  mv "$dest/scanimage.tmp" "$dest/scanimage"
  program=$dest/scanimage.bin
else
  cp "$work/x/usr/bin/scanimage" "$dest/scanimage"
  program=$dest/scanimage
fi
cp "$(find "$work/x" -name libsane-airscan.so.1 | head -1)" "$dest/libsane-airscan.so.1"
for f in "$program" "$dest/libsane-airscan.so.1"; do
  # shellcheck disable=SC2086
  if $ldd_cmd "$f" | grep 'not found' | grep -v 'libsane\.so\.1'; then
    echo "fetch-airscan: $f needs libraries that are missing (see above)" >&2
    exit 1
  fi
done
