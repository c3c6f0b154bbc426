#!/usr/bin/env bash
# Writes the Windows package to out/package/: the launcher StellixHDUpdate.exe
# (32-bit Windows, carrying the installer, its configuration, the
# uninstaller, the two boot programs and the DOS image) and, beside it, the
# seven files it carries, with their SHA-256 sums.
#
# Usage: payload/package.sh [--vendor DIR] [--sign FILE.p12]
#   --vendor DIR    build the DOS image from the vendor's DOS files and firmware
#                   tool in DIR (see payload/dosimage/README.md) and a launcher
#                   that carries it; without it the package carries the image of
#                   the host build (out/dosimage).
#   --sign FILE.p12 sign with the certificate and key in FILE.p12 (its
#                   password in the environment variable QB_SIGN_PASSWORD):
#                   SHA-256 Authenticode on Setup.exe and Unins.exe before the
#                   launcher embeds them, then on the launcher. The signing
#                   time is SOURCE_DATE_EPOCH, or else the time of the
#                   checkout's last commit; no time stamp is added.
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
sign=""
while [ $# -gt 0 ]; do
  case "$1" in
    --vendor)
      [ $# -ge 2 ] || die "--vendor needs a folder"
      vendor=$2
      shift 2
      ;;
    --vendor=*) vendor=${1#--vendor=}; shift ;;
    --sign)
      [ $# -ge 2 ] || die "--sign needs a certificate file (.p12)"
      sign=$2
      shift 2
      ;;
    --sign=*) sign=${1#--sign=}; shift ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) die "unknown argument '$1' (usage: package.sh [--vendor DIR] [--sign FILE.p12])" ;;
  esac
done

for f in "$WIN32_BIN/StellixHDUpdate.exe" "$WIN32_BIN/Setup.exe" "$WIN32_BIN/Unins.exe" \
         "$HOST_BIN/share_resources" "$HOST_BIN/mkdosimage"; do
  [ -f "$f" ] || die "$f is missing; build first (./run build)"
done

# ---- Signing ----------------------------------------------------------------
# The password reaches openssl through the environment it is already in and
# osslsigncode through a pipe, never through a command line (which any user
# can read in the process list) or a file.

# The signing time: SOURCE_DATE_EPOCH, or the last commit's, so that two
# builds of one commit sign alike.
signing_time() {
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    [[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]] || die "SOURCE_DATE_EPOCH '$SOURCE_DATE_EPOCH' is not a number of seconds"
    echo "$SOURCE_DATE_EPOCH"
  elif [ -e "$ROOT/.git" ] && command -v git >/dev/null && git -C "$ROOT" log -1 --format=%ct 2>/dev/null; then
    :
  else
    die "no signing time: set SOURCE_DATE_EPOCH (there is no commit to take it from)"
  fi
}

# Checks FILE.p12 before anything is built: the password opens it, it holds a
# key and the certificate of that key, which is for code signing and valid
# now. Leaves the certificate in $certificate and its subject in $publisher.
check_certificate() {  # p12 folder
  local p12=$1 dir=$2 err=$2/openssl.err legacy=""
  if ! openssl pkcs12 -in "$p12" -passin env:QB_SIGN_PASSWORD -nokeys -out "$dir/certs.pem" 2>"$err"; then
    if grep -qi "invalid password\|mac verify failure" "$err"; then
      die "wrong password for $p12 (QB_SIGN_PASSWORD); nothing was changed"
    fi
    # Older exports use ciphers that OpenSSL 3 keeps in its legacy provider.
    legacy=-legacy
    openssl pkcs12 $legacy -in "$p12" -passin env:QB_SIGN_PASSWORD -nokeys -out "$dir/certs.pem" 2>"$err" ||
      die "$p12 is not a PKCS#12 file that openssl can read ($(grep -m1 . "$err" || true)); nothing was changed"
  fi
  # The private key goes through a pipe only; what is kept is its public half.
  openssl pkcs12 $legacy -in "$p12" -passin env:QB_SIGN_PASSWORD -nocerts -nodes 2>/dev/null |
    openssl pkey -pubout -out "$dir/key.pub" 2>/dev/null ||
    die "$p12 holds no private key; nothing was changed"
  awk -v dir="$dir" '/-----BEGIN CERTIFICATE-----/ { n++ } n { print > (dir "/cert" n ".pem") }' "$dir/certs.pem"
  certificate=""
  local c
  for c in "$dir"/cert*.pem; do
    [ -f "$c" ] || continue
    if openssl x509 -in "$c" -noout -pubkey 2>/dev/null | cmp -s - "$dir/key.pub"; then
      certificate=$c
      break
    fi
  done
  [ -n "$certificate" ] || die "the key in $p12 does not match its certificate; nothing was changed"
  publisher=$(openssl x509 -in "$certificate" -noout -subject -nameopt utf8,sep_comma_plus_space)
  publisher=${publisher#subject=}
  openssl x509 -in "$certificate" -noout -ext extendedKeyUsage 2>/dev/null | grep -q "Code Signing" ||
    die "the certificate in $p12 ($publisher) is not for code signing (no Code Signing extended key usage); nothing was changed"
  local usage
  usage=$(openssl x509 -in "$certificate" -noout -ext keyUsage 2>/dev/null || true)
  if grep -q "Key Usage" <<<"$usage" && ! grep -q "Digital Signature" <<<"$usage"; then
    die "the certificate in $p12 ($publisher) is not for code signing (its key usage lacks Digital Signature); nothing was changed"
  fi
  local from until
  from=$(openssl x509 -in "$certificate" -noout -startdate)
  until=$(openssl x509 -in "$certificate" -noout -enddate)
  if ! openssl x509 -in "$certificate" -noout -checkend 0 >/dev/null; then
    die "the certificate in $p12 ($publisher) expired on ${until#notAfter=}; nothing was changed"
  fi
  if [ "$(date -u -d "${from#notBefore=}" +%s)" -gt "$(date -u +%s)" ]; then
    die "the certificate in $p12 ($publisher) is not valid before ${from#notBefore=}; nothing was changed"
  fi
}

sign_program() {  # in out
  osslsigncode sign -pkcs12 "$sign" -readpass /dev/fd/3 -h sha256 -time "$signed_at" \
      -in "$1" -out "$2" >"$secrets/osslsigncode.log" 2>&1 3< <(printf '%s' "$QB_SIGN_PASSWORD") || {
    cat "$secrets/osslsigncode.log" >&2
    die "$(basename "$1") could not be signed (see above); nothing was changed"
  }
}

secrets=""
stage=""
trap 'rm -rf "$stage" "$secrets"' EXIT
if [ -n "$sign" ]; then
  for tool in openssl osslsigncode; do
    command -v "$tool" >/dev/null || die "$tool is missing; install it first (./run setup)"
  done
  [ -f "$sign" ] && [ -r "$sign" ] || die "the certificate file '$sign' cannot be read"
  [ -n "${QB_SIGN_PASSWORD+set}" ] || die "QB_SIGN_PASSWORD is not set; it holds the password of $sign"
  sign=$(cd "$(dirname "$sign")" && pwd)/$(basename "$sign")
  secrets=$(mktemp -d)
  signed_at=$(signing_time)
  check_certificate "$sign" "$secrets"
  echo "package: signing as $publisher, signing time $(date -u -d "@$signed_at" '+%Y-%m-%d %H:%M:%S UTC')"
fi

stage=$(mktemp -d "$OUT/package.new.XXXXXX")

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

for name in "${NAMES[@]}"; do
  [ -f "$payload/$name" ] || die "$payload/$name is missing"
done
if [ -n "$sign" ]; then
  # The embedded copies are what runs, so they are the signed ones; the
  # launcher is signed last, once its resources are final.
  sign_program "$payload/Setup.exe" "$stage/Setup.exe"
  sign_program "$payload/Unins.exe" "$stage/Unins.exe"
  "$HOST_BIN/share_resources" "$launcher" "$stage/StellixHDUpdate.unsigned.exe" \
      --rcdata 102 "$stage/Setup.exe" --rcdata 104 "$stage/Unins.exe" ||
    die "the launcher's resources could not be rewritten (see above)"
  sign_program "$stage/StellixHDUpdate.unsigned.exe" "$stage/StellixHDUpdate.exe"
  rm "$stage/StellixHDUpdate.unsigned.exe"
else
  "$HOST_BIN/share_resources" "$launcher" "$stage/StellixHDUpdate.exe" ||
    die "the launcher's resources could not be shared (see above)"
fi
for name in "${NAMES[@]}"; do
  [ -f "$stage/$name" ] || cp "$payload/$name" "$stage/$name"
done
rm -rf "$stage/dosimage"
(cd "$stage" && sha256sum StellixHDUpdate.exe "${NAMES[@]}" > SHA256SUMS)

rm -rf "$PACKAGE.old"
[ -d "$PACKAGE" ] && mv "$PACKAGE" "$PACKAGE.old"
mv "$stage" "$PACKAGE"
stage=""
rm -rf "$PACKAGE.old"
chmod 755 "$PACKAGE"

before=$(stat -c %s "$launcher")
after=$(stat -c %s "$PACKAGE/StellixHDUpdate.exe")
echo "package: written to $PACKAGE"
echo "package: StellixHDUpdate.exe $after bytes (as linked: $before bytes; the two images share one block)"
ls -l "$PACKAGE" | sed 1d
