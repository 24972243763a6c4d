#!/bin/sh
# Takes Debian's scanimage (sane-utils) and the airscan backend
# (sane-airscan) out of their archives into DEST: DEST/scanimage and
# DEST/libsane-airscan.so.1. Neither package is installed and nothing else is
# taken from them; the backend's own libraries (Avahi client, GnuTLS, libxml2,
# libjpeg, libpng) come from ordinary packages.
set -eu
dest=$1
if [ -x "$dest/scanimage" ] && [ -f "$dest/libsane-airscan.so.1" ]; then
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! apt-get download sane-airscan sane-utils >/dev/null 2>&1; then
  # A machine whose package lists were never fetched.
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
  elif command -v sudo >/dev/null 2>&1; then
    sudo apt-get update -qq
  fi
  apt-get download sane-airscan sane-utils
fi
dpkg -x sane-utils_*.deb "$work/x"
dpkg -x sane-airscan_*.deb "$work/x"
mkdir -p "$dest"
cp "$work/x/usr/bin/scanimage" "$dest/scanimage"
cp "$(find "$work/x" -name libsane-airscan.so.1 | head -1)" "$dest/libsane-airscan.so.1"
for f in "$dest/scanimage" "$dest/libsane-airscan.so.1"; do
  if ldd "$f" | grep 'not found' | grep -v 'libsane\.so\.1'; then
    echo "fetch-airscan: $f needs libraries that are missing (see above)" >&2
    exit 1
  fi
done
