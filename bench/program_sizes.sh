#!/usr/bin/env bash
# The shipped Windows programs' sizes beside their goals: the installer and
# the uninstaller at most the sizes of the payload table, the launcher's own
# code (its size minus the payload it carries, each file counted once) at
# most 300 KB. Figures only; nothing fails on a size (the import check and
# the package tests are tests).
set -uo pipefail
cd "$(dirname "$0")/.."
BIN=out/win32/bin
PAYLOAD=out/win32/payload
PACKAGE=out/package

size() { stat -c %s "$1" 2>/dev/null || echo 0; }
row() {  # name, size, goal
  awk -v n="$1" -v s="$2" -v g="$3" 'BEGIN {
    printf "%-34s %9d bytes  goal %9d  %5.1f%% of it  %s\n", n, s, g, 100 * s / g, (s <= g ? "within" : "OVER")
  }'
}

if [ ! -f "$BIN/StellixHDUpdate.exe" ]; then
  echo "program sizes: the win32 build is missing (./run build)"
  exit 1
fi
row "Setup.exe" "$(size "$BIN/Setup.exe")" 295480
row "Unins.exe" "$(size "$BIN/Unins.exe")" 238648

payload_all=0
for f in Setup.exe Setup.ini Unins.exe LoadQB.bin QuillDrv.bin KD60814.ima KD60814v.ima; do
  payload_all=$((payload_all + $(size "$PAYLOAD/$f")))
done
linked=$(size "$BIN/StellixHDUpdate.exe")
row "StellixHDUpdate.exe own code" $((linked - payload_all)) 307200
echo "  (as linked: $linked bytes, carrying $payload_all bytes of payload with both images)"
if [ -f "$PACKAGE/StellixHDUpdate.exe" ]; then
  # The packaged launcher keeps the two equal images in one block.
  packaged=$(size "$PACKAGE/StellixHDUpdate.exe")
  once=$((payload_all - $(size "$PAYLOAD/KD60814v.ima")))
  row "packaged launcher own code" $((packaged - once)) 307200
  echo "  (packaged: $packaged bytes, carrying $once bytes of payload, the image once)"
fi
echo "BCDEdit.exe (tool stand-in, not in the package): $(size "$BIN/BCDEdit.exe") bytes"
