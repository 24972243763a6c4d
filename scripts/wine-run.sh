#!/usr/bin/env bash
# Runs a Windows program under Wine (64-bit), quietly, in the prefix named by
# WINEPREFIX. scripts/test.sh creates one prefix per run in a temporary folder;
# without one a per-user prefix in the temporary folder is made on first use.
set -euo pipefail
export WINEDEBUG=-all
# No Mono or Gecko installer prompts when a prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX="${TMPDIR:-/tmp}/orvand-wine-$(id -u)"
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # One creator at a time when tests start in parallel.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  [ -f "$WINEPREFIX/system.reg" ] || "$(dirname "$0")/wine-prefix.sh"
  flock -u 9
fi
exec wine "$@"
