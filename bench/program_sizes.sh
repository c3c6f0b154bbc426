#!/usr/bin/env bash
# The shipped Windows programs' sizes beside their goals: the installer and
# the uninstaller at most the sizes of the payload table, the launcher's own
# code (its size minus the payload it carries, each file counted once) at
# most 300 KB. A signed package's signatures are not counted. Figures only;
# nothing fails on a size (the import check and the package tests are
# tests).
set -uo pipefail
cd "$(dirname "$0")/.."
BIN=out/win32/bin
PAYLOAD=out/win32/payload
PACKAGE=out/package

size() { stat -c %s "$1" 2>/dev/null || echo 0; }
# A program's size without its Authenticode signature: the signature is the
# certificate table at the end, whose header entry holds its file offset.
unsigned_size() {
  python3 - "$1" <<'EOF'
import struct, sys
with open(sys.argv[1], "rb") as f:
    data = f.read(4096)
    size = f.seek(0, 2)
pe = struct.unpack_from("<I", data, 0x3C)[0]
offset, length = struct.unpack_from("<II", data, pe + 24 + 128)
print(offset if length else size)
EOF
}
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
  # The packaged launcher keeps the two equal images in one block, and
  # carries the package's (perhaps signed) programs.
  packaged=$(size "$PACKAGE/StellixHDUpdate.exe")
  unsigned=$(unsigned_size "$PACKAGE/StellixHDUpdate.exe")
  once=0
  for f in Setup.exe Setup.ini Unins.exe LoadQB.bin QuillDrv.bin KD60814.ima; do
    once=$((once + $(size "$PACKAGE/$f")))
  done
  row "packaged launcher own code" $((unsigned - once)) 307200
  echo "  (packaged: $packaged bytes, carrying $once bytes of payload, the image once)"
  if [ "$unsigned" -ne "$packaged" ]; then
    echo "  (signed: the launcher's signature, $((packaged - unsigned)) bytes, is not counted)"
  fi
fi
echo "BCDEdit.exe (tool stand-in, not in the package): $(size "$BIN/BCDEdit.exe") bytes"
