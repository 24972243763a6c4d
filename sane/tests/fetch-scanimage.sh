#!/bin/sh
# Takes Debian's scanimage program out of the sane-utils archive into DEST
# (DEST/usr/bin/scanimage) for the tests. The package is never installed and
# nothing else is taken from it: scanimage runs against our stand-alone
# libsane.so.1 through LD_LIBRARY_PATH.
#
# A cross build names the Debian architecture of its programs in
# ORVAND_DEB_ARCH (arm64) and the command that lists a program's libraries in
# ORVAND_LDD (the target loader's --list under the emulator).
set -eu
dest=$1
pkg=sane-utils${ORVAND_DEB_ARCH:+:$ORVAND_DEB_ARCH}
ldd_cmd=${ORVAND_LDD:-ldd}
if [ -x "$dest/usr/bin/scanimage" ]; then
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! apt-get download "$pkg" >/dev/null 2>&1; then
  # A machine whose package lists were never fetched.
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
  elif command -v sudo >/dev/null 2>&1; then
    sudo apt-get update -qq
  fi
  apt-get download "$pkg"
fi
dpkg -x sane-utils_*.deb "$work/extracted"
mkdir -p "$dest/usr/bin"
cp "$work/extracted/usr/bin/scanimage" "$dest/usr/bin/scanimage"
# scanimage's own libraries (libpng, libjpeg) come from ordinary packages.
# shellcheck disable=SC2086
if $ldd_cmd "$dest/usr/bin/scanimage" | grep 'not found' | grep -v 'libsane\.so\.1'; then
  echo "fetch-scanimage: scanimage needs libraries that are missing (see above)" >&2
  exit 1
fi
