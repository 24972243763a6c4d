#!/usr/bin/env bash
# Installs the Debian packages the build, tests, tools and benchmarks need,
# when any is missing. The Windows builds use Debian's mingw-w64 cross
# compilers; their 64-bit programs run under Wine (wine64 is the loader, wine
# brings the wine and wineboot commands); the TWAIN source's dialog shows on
# an Xvfb display and is photographed with xwd (x11-apps). orvand-serve uses libmicrohttpd,
# libxml2 and the Avahi client; its tests run Debian's chromium (the page) and
# the airscan backend's libraries (GnuTLS, Avahi client); Node.js and npm are
# the machine's own; adduser is what liborvand0's postinst makes the group
# "scanner" with (the package test). The arm64 cross build (preset arm64) adds Debian's arm64
# architecture (dpkg --add-architecture) and takes the same libraries as
# :arm64 packages beside the amd64 ones, with the cross binutils; clang
# compiles for it (g++-aarch64-linux-gnu would remove gcc-multilib, which the
# 32-bit build needs) and qemu-user runs its tests. Needs root (or sudo) only
# when something is missing.
#
#   scripts/install-deps.sh          everything (the test command)
#   scripts/install-deps.sh --scan   only what building orvand-scan needs (scripts/scan.sh)
#
# apt's output goes to $ORVAND_APT_LOG when it is set (scan.sh sets it).
set -euo pipefail
recommends=()
if [ "${1:-}" = "--scan" ]; then
  recommends=(--no-install-recommends)
  pkgs=(cmake g++ make pkg-config libpng-dev libtiff-dev libjpeg-dev zlib1g-dev libdeflate-dev libqpdf-dev libcli11-dev)
else
pkgs=(cmake g++ g++-multilib googletest libgtest-dev libgmock-dev libbenchmark-dev
      libpng-dev libtiff-dev libcli11-dev pkg-config python3 python3-pil
      qemu-user ninja-build clang libclang-rt-14-dev libjpeg62-turbo dpkg-dev lintian man-db
      g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64 wine wine64 xvfb x11-apps
      libjpeg-dev zlib1g-dev libdeflate-dev libqpdf-dev nettle-dev poppler-utils libvips-tools
      libmicrohttpd-dev libxml2-dev libavahi-client-dev chromium libgnutls30 adduser
      avahi-daemon avahi-utils dbus-daemon iproute2 libgnutls28-dev
      binutils-aarch64-linux-gnu debootstrap proot)
  # The arm64 build's libraries, and the airscan backend's and scanimage's
  # for its tests (taken out of their arm64 archives, run under qemu-aarch64).
  for p in libstdc++-12-dev libpng-dev libtiff-dev libjpeg-dev zlib1g-dev libdeflate-dev libqpdf-dev nettle-dev \
           libmicrohttpd-dev libxml2-dev libavahi-client-dev libgnutls30 libgnutls28-dev libjpeg62-turbo; do
    pkgs+=("$p:arm64")
  done
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  log="${ORVAND_APT_LOG:-/dev/stdout}"
  if [[ " ${missing[*]}" == *":arm64"* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
  fi
  if ! "${sudo_cmd[@]}" apt-get update -qq >>"$log" 2>&1; then
    echo "install-deps: apt-get update failed; see $log" >&2
    exit 1
  fi
  # Nothing installed may go to make room (the :arm64 packages install beside
  # the amd64 ones): apt-get's simulation first.
  removals=$(apt-get -s install "${recommends[@]}" "${missing[@]}" 2>/dev/null | sed -n 's/^Remv //p')
  if [ -n "$removals" ]; then
    echo "install-deps: installing ${missing[*]} would remove:" >&2
    echo "$removals" >&2
    exit 1
  fi
  if ! DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${recommends[@]}" "${missing[@]}" >>"$log" 2>&1; then
    echo "install-deps: apt-get failed; see $log" >&2
    exit 1
  fi
fi
