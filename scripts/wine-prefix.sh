#!/usr/bin/env bash
# Makes the Wine prefix named by WINEPREFIX (an empty or missing folder),
# quietly. wineboot now and then fails on a fresh machine (a CI run once ended
# with its exit code 53), so it is tried up to three times in an emptied
# prefix; each failure's exit code and the end of its output go to standard
# error. Exits 0 once the prefix holds its registry, 1 after three failures.
set -euo pipefail
: "${WINEPREFIX:?the prefix to make}"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts when a prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
log="$WINEPREFIX/wineboot.log"
for attempt in 1 2 3; do
  rc=0
  wineboot -i >"$log.$attempt" 2>&1 || rc=$?
  # The registry files are written when the Wine server ends.
  wineserver -w 2>/dev/null || true
  if [ "$rc" = 0 ] && [ -f "$WINEPREFIX/system.reg" ]; then
    exit 0
  fi
  {
    echo "--- wineboot failed (attempt $attempt, exit $rc); the end of its output:"
    tail -n 20 "$log.$attempt" || true
  } >&2
  wineserver -k 2>/dev/null || true
  find "$WINEPREFIX" -mindepth 1 ! -name 'wineboot.log.*' -delete
done
echo "--- no Wine prefix after 3 attempts" >&2
exit 1
