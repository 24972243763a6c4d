#!/usr/bin/env bash
# Installs the packages scripts/package.sh built with dpkg, uses them from the
# system (orvand-scan from /usr/bin, the consumer project against /usr with
# pkg-config and find_package, the manual pages through man), then removes
# them and checks that nothing is left. Needs root; changes the system, so it
# runs on its own, never inside ctest's parallel run.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
debs=(build/package/packages/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "no packages: run scripts/package.sh first" >&2; exit 1; }
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

names=()
for deb in "${debs[@]}"; do
  names+=("$(dpkg-deb -f "$deb" Package)")
done
for n in "${names[@]}"; do
  if dpkg-query -W -f='${Status}' "$n" 2>/dev/null | grep -q 'install ok installed'; then
    echo "$n is already installed; not touching it" >&2
    exit 1
  fi
done

# dpkg, waiting while another dpkg or apt-get on the machine holds its lock.
dpkg_() {
  local attempt
  for attempt in $(seq 60); do
    [ "$attempt" -gt 1 ] && sleep 5
    if "${sudo_cmd[@]}" dpkg "$@" 2>"$work/dpkg.err"; then return 0; fi
    grep -q 'lock' "$work/dpkg.err" || { cat "$work/dpkg.err" >&2; return 1; }
  done
  cat "$work/dpkg.err" >&2
  return 1
}

work=$(mktemp -d)
remove() {
  # Reverse dependencies first: tools, backend and headers, then the libraries.
  local order=()
  for n in orvand-tools libsane-orvand liborvand-dev liborvand0; do
    [[ " ${names[*]} " == *" $n "* ]] && order+=("$n")
  done
  dpkg_ -r "${order[@]}"
}
cleanup() {
  if dpkg-query -W -f='${Status}' liborvand0 2>/dev/null | grep -q 'install ok'; then
    remove >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "--- dpkg -i ${names[*]}"
dpkg_ -i "${debs[@]}"

echo "--- orvand-serve from /usr/bin, its unit installed and not enabled"
[ "$(/usr/bin/orvand-serve --version)" = "orvand-serve $(dpkg-query -W -f='${Version}' orvand-tools)" ]
[ -f /lib/systemd/system/orvand-serve.service ]
[ ! -e /etc/systemd/system/multi-user.target.wants/orvand-serve.service ]
man -w orvand-serve >/dev/null

echo "--- the udev rule of the scanners' nodes and its group"
[ -f /usr/lib/udev/rules.d/60-orvand.rules ]
grep -q 'ATTRS{type}=="6", ATTRS{vendor}=="ORVAND\*", GROUP="scanner", MODE="0660", TAG+="uaccess"' \
  /usr/lib/udev/rules.d/60-orvand.rules
getent group scanner >/dev/null

echo "--- orvand-scan from /usr/bin"
[ "$(command -v orvand-scan)" = /usr/bin/orvand-scan ]
version=$(/usr/bin/orvand-scan --version)
echo "$version"
[ "$version" = "orvand-scan $(dpkg-query -W -f='${Version}' orvand-tools)" ]
/usr/bin/orvand-scan -d sim --resolution 50 --mode gray -x 20 -y 10 -o "$work/scan.png"
python3 - "$work/scan.png" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG file'
width, height = struct.unpack('>II', data[16:24])
assert (width, height) == (39, 20), (width, height)
print(f'scan.png: {width} x {height}')
PY

echo "--- consumer project against /usr"
mkdir -p "$work/consumer"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror tests/consumer/consumer.c $(pkg-config --cflags --libs orvand pathmux32) \
  -o "$work/consumer-pkg-config"
"$work/consumer-pkg-config"
cmake -S tests/consumer -B "$work/consumer" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"

echo "--- manual pages"
for page in orvand-scan liborvand; do
  MANWIDTH=80 man --warnings "$page" >/dev/null 2>"$work/man.err"
  if [ -s "$work/man.err" ]; then cat "$work/man.err" >&2; exit 1; fi
  man -w "$page"
done
[ -f /usr/share/bash-completion/completions/orvand-scan ]

echo "--- dpkg -r"
remove
for n in "${names[@]}"; do
  state=$(dpkg-query -W -f='${Status}' "$n" 2>/dev/null || true)
  case $state in
    '' | *not-installed) ;;
    *config-files) dpkg_ -P "$n" ;; # conffiles or a postrm keep it known until purged
    *) echo "$n left behind: $state" >&2; exit 1 ;;
  esac
done
left=$(ls -d /usr/bin/orvand-scan /usr/bin/orvand-serve /lib/systemd/system/orvand-serve.service /usr/lib/udev/rules.d/60-orvand.rules /usr/include/orvand /usr/lib/*/liborvand* /usr/lib/*/libpathmux32* \
  /usr/lib/*/cmake/Orvand /usr/lib/*/pkgconfig/orvand.pc /usr/share/doc/liborvand0 /etc/sane.d/orvand.conf \
  2>/dev/null || true)
if [ -n "$left" ]; then
  echo "left behind after dpkg -r:" >&2
  echo "$left" >&2
  exit 1
fi
echo "packages installed, ran and were removed"
