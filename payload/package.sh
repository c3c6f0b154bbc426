#!/usr/bin/env bash
# Writes the Windows package to out/package/: the launcher StellixHDUpdate.exe
# (32-bit Windows, carrying the installer, its configuration, the
# uninstaller, the two boot programs and the DOS image) and, beside it, the
# seven files it carries, with their SHA-256 sums.
#
# Usage: payload/package.sh [--vendor DIR]
#   --vendor DIR  build the DOS image from the vendor's DOS files and firmware
#                 tool in DIR (see payload/dosimage/README.md) and a launcher
#                 that carries it; without it the package carries the image of
#                 the host build (out/dosimage).
# Run through `./run package`, which builds every preset first.
#
# The two image resources hold the same bytes; the packaged launcher keeps
# them in one data block (share_resources). A failed run leaves an earlier
# package as it was.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$ROOT/out
PACKAGE=$OUT/package
WIN32_BIN=$OUT/win32/bin
HOST_BIN=$OUT/host/bin
NAMES=(Setup.exe Setup.ini Unins.exe LoadQB.bin QuillDrv.bin KD60814.ima KD60814v.ima)

die() { echo "package: $*" >&2; exit 1; }

vendor=""
while [ $# -gt 0 ]; do
  case "$1" in
    --vendor)
      [ $# -ge 2 ] || die "--vendor needs a folder"
      vendor=$2
      shift 2
      ;;
    --vendor=*) vendor=${1#--vendor=}; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) die "unknown argument '$1' (usage: package.sh [--vendor DIR])" ;;
  esac
done

for f in "$WIN32_BIN/StellixHDUpdate.exe" "$WIN32_BIN/Setup.exe" "$WIN32_BIN/Unins.exe" \
         "$HOST_BIN/share_resources" "$HOST_BIN/mkdosimage"; do
  [ -f "$f" ] || die "$f is missing; build first (./run build)"
done

stage=$(mktemp -d "$OUT/package.new.XXXXXX")
trap 'rm -rf "$stage"' EXIT

if [ -n "$vendor" ]; then
  [ -d "$vendor" ] || die "vendor folder '$vendor' does not exist"
  vendor=$(cd "$vendor" && pwd)
  echo "package: building the DOS image from $vendor"
  mkdir -p "$stage/dosimage"
  "$HOST_BIN/mkdosimage" --out "$stage/dosimage" --vendor "$vendor" ||
    die "the DOS image could not be built from $vendor (see above); nothing was changed"
  # A launcher of its own for this image; the programs are those of the
  # win32 build. Its build tree is kept so a second vendor run is quick.
  build=$OUT/build/package-vendor
  echo "package: building a launcher that carries the vendor image"
  cmake --preset win32 -B "$build" \
    -DQB_OUT_DIR="$build/out" \
    -DQB_PROGRAM_DIR="$build/bin" \
    -DQB_LAUNCHER_SETUP_EXE="$WIN32_BIN/Setup.exe" \
    -DQB_LAUNCHER_SETUP_INI="$ROOT/payload/Setup.ini" \
    -DQB_LAUNCHER_UNINS_EXE="$WIN32_BIN/Unins.exe" \
    -DQB_LAUNCHER_LOADQB_BIN="$OUT/bootchain/LoadQB.bin" \
    -DQB_LAUNCHER_QUILLDRV_BIN="$OUT/bootchain/QuillDrv.bin" \
    -DQB_LAUNCHER_IMAGE="$stage/dosimage/KD60814.ima" \
    -DQB_LAUNCHER_VISTA_IMAGE="$stage/dosimage/KD60814v.ima" >/dev/null
  cmake --build "$build" --target launcher -j "$(nproc 2>/dev/null || echo 2)" >/dev/null ||
    die "the vendor launcher did not build (cmake --build $build --target launcher)"
  launcher=$build/bin/StellixHDUpdate.exe
  payload=$build/out/win32/payload
else
  launcher=$WIN32_BIN/StellixHDUpdate.exe
  payload=$OUT/win32/payload
fi

"$HOST_BIN/share_resources" "$launcher" "$stage/StellixHDUpdate.exe" ||
  die "the launcher's resources could not be shared (see above)"
for name in "${NAMES[@]}"; do
  [ -f "$payload/$name" ] || die "$payload/$name is missing"
  cp "$payload/$name" "$stage/$name"
done
rm -rf "$stage/dosimage"
(cd "$stage" && sha256sum StellixHDUpdate.exe "${NAMES[@]}" > SHA256SUMS)

rm -rf "$PACKAGE.old"
[ -d "$PACKAGE" ] && mv "$PACKAGE" "$PACKAGE.old"
mv "$stage" "$PACKAGE"
trap - EXIT
rm -rf "$PACKAGE.old"
chmod 755 "$PACKAGE"

before=$(stat -c %s "$launcher")
after=$(stat -c %s "$PACKAGE/StellixHDUpdate.exe")
echo "package: written to $PACKAGE"
echo "package: StellixHDUpdate.exe $after bytes (as linked: $before bytes; the two images share one block)"
ls -l "$PACKAGE" | sed 1d
