#!/usr/bin/env bash
# The whole update on a simulated Windows 7 machine: the launcher run
# silently from a working folder on C:, the restart booted in QEMU (loader,
# emulator, the DOS image, the restart), the next Windows start with the
# uninstaller, and a check that the machine is clean again.
#
# Run by `./run demo` after the build. Exit status 0 only when the update
# ran and nothing of it is left on the machine.
#
# Environment: QB_DEMO_BIN (default out/host/bin) holds the programs;
# QB_DEMO_DIR (default out/demo) holds the machine and the
# screenshots; QB_DEMO_TIMINGS, when set, names a file that receives
# "phase milliseconds" lines (bench/demo_phases.sh reads them).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${QB_DEMO_BIN:-$ROOT/out/host/bin}
MACHINE=$BIN/machine
LAUNCHER=$BIN/launcher
DEMO=${QB_DEMO_DIR:-$ROOT/out/demo}
M=$DEMO/machine
SCREENS=$DEMO/screens
TIMINGS=${QB_DEMO_TIMINGS:-}
WORK_DIR='C:\Update'
LAUNCHER_ON_C='C:\Update\StellixHDUpdate.exe'
INSTALL_DIR='KitRoot/QB/HD Vaultmark Update'

problems=()
now_ms() { date +%s%3N; }
say() { printf '%s\n' "$*"; }
step() { printf '\n== %s\n' "$*"; }
timing() { [ -n "$TIMINGS" ] && printf '%s %s\n' "$1" "$2" >>"$TIMINGS"; return 0; }

for program in "$MACHINE" "$LAUNCHER"; do
  if [ ! -x "$program" ]; then
    say "demo: $program is missing; run ./run build first"
    exit 1
  fi
done
[ -n "$TIMINGS" ] && : >"$TIMINGS"

# ---- C: as the machine stores it: the FAT32 partition of disk.img.
partition_offset() {
  local lba
  lba=$(od -An -t u4 -j 454 -N 4 "$M/disk.img" | tr -d ' ')
  echo $((lba * 512))
}
# c_exists 'KitRoot/QB': is there such a file or folder on C:? (mtools reads
# the image independently of the simulated machine; -a shows the installed
# files, which are hidden and system files)
c_exists() {
  MTOOLS_SKIP_CHECK=1 mdir -a -i "$M/disk.img@@$(partition_offset)" "::/$1" >/dev/null 2>&1
}
# c_list 'ProgramData/Norvane/QB': the names in a folder of C:.
c_list() {
  MTOOLS_SKIP_CHECK=1 mdir -a -b -i "$M/disk.img@@$(partition_offset)" "::/$1" 2>/dev/null | sed 's|.*/||'
}

step "1. A simulated Windows 7 machine (32-bit, English, administrator, AC power)"
rm -rf "$DEMO"
mkdir -p "$DEMO"
# C: with 4 KiB clusters whose free space is fragmented, so that the image
# lands in pieces and must be moved. The disk is 1 GiB: the host launcher
# and the payload it writes (host programs, over 100 MB) would use up every
# short free run of a 260 MiB C: before the image is copied.
create_args=(--windows 6.1 --language 0x0409 --admin --ac online --drive-model "STX SK5000MRQV-83C0PN"
             --disk-size 1G --cluster-size 4096 --fragment)
"$MACHINE" create "$M" "${create_args[@]}" || exit 1
say "C: is the FAT32 partition of $M/disk.img"
"$MACHINE" show "$M" | sed -n '2,6p'

step "2. The launcher, run silently from $WORK_DIR"
"$MACHINE" put "$M" "$LAUNCHER" "$LAUNCHER_ON_C" || exit 1
t0=$(now_ms)
# The launcher's status lines as its dialog shows them; the installer's
# progress lines go to launcher.out only.
"$MACHINE" run "$M" --cwd "$WORK_DIR" "$LAUNCHER_ON_C" -s >"$DEMO/launcher.out" 2>&1
grep -E '^(status|detail|prompt): |^dialog ended: |^exit code: ' "$DEMO/launcher.out" | sed 's/^/  /'
if "$MACHINE" get "$M" 'C:\Update\StellixVaultmarkInstallerLog.txt' "$DEMO/launcher-log.txt" >/dev/null 2>&1; then
  iconv -f UTF-16 -t UTF-8 "$DEMO/launcher-log.txt" 2>/dev/null | tr -d '\r' | sed 's/^/  log: /'
fi
# The installer's trace of the image's move (the first file it makes contiguous).
awk '/^Cluster list before defragmentation/ { if (!b++) want = "before" }
     /^Cluster list after defragmentation/ { if (!a++) want = "after: " }
     /^Total: / && want != "" { print "  image " want " " $0; want = "" }' \
  "$DEMO/launcher.out"
t1=$(now_ms)
timing launcher $((t1 - t0))
launcher_code=$(sed -n 's/^exit code: //p' "$DEMO/launcher.out" | tail -n 1)
say "launcher exit code: ${launcher_code:-none} ($((t1 - t0)) ms)"
if c_exists "Update/qb.log"; then
  "$MACHINE" get "$M" 'C:\Update\qb.log' "$DEMO/qb.log" >/dev/null 2>&1 && sed 's/^/  qb.log: /' "$DEMO/qb.log"
fi
installed=0
# Success in a silent run without the restart switch is 3010, "reboot required".
if [ "${launcher_code:-}" = "3010" ] && c_exists "$INSTALL_DIR/LoadQB.bin"; then
  installed=1
  say "installed: C:\\${INSTALL_DIR//\//\\}"
  c_list "$INSTALL_DIR" | sed 's/^/  /'
else
  problems+=("the launcher did not install the update (exit code ${launcher_code:-none})")
fi

step "3. The restart, booted in QEMU"
booted=0
if [ $installed -eq 1 ]; then
  t0=$(now_ms)
  "$MACHINE" boot "$M" --screens "$SCREENS" --timings "$DEMO/boot.timings" 2>&1 | tee "$DEMO/boot.out"
  boot_status=${PIPESTATUS[0]}
  t1=$(now_ms)
  timing boot_and_next_start $((t1 - t0))
  [ -f "$DEMO/boot.timings" ] && [ -n "$TIMINGS" ] && cat "$DEMO/boot.timings" >>"$TIMINGS"
  if [ "$boot_status" -eq 0 ]; then
    booted=1
  else
    problems+=("machine boot failed (status $boot_status)")
  fi
else
  say "skipped: nothing was installed"
fi

step "4. One more restart, so that Windows deletes what the uninstaller left for it"
if [ $booted -eq 1 ]; then
  t0=$(now_ms)
  "$MACHINE" boot "$M" --quiet 2>&1 | sed 's/^/  /'
  t1=$(now_ms)
  timing second_restart $((t1 - t0))
else
  say "skipped"
fi

step "5. Is the machine clean?"
"$MACHINE" show "$M" >"$DEMO/show.txt" 2>&1
clean=1
check() {  # check "what" command...
  local what=$1
  shift
  if "$@"; then
    say "  ok: $what"
  else
    say "  LEFT: $what"
    clean=0
  fi
}
no_install_folder() { ! c_exists "KitRoot/QB/HD Vaultmark Update"; }
no_boot_entry() {
  "$MACHINE" get "$M" 'C:\WINDOWS\system32\bcdstore.txt' "$DEMO/bcdstore.txt" >/dev/null 2>&1 || return 0
  ! grep -qiE '^type=1040000[89]|^bootsequence=.+' "$DEMO/bcdstore.txt"
}
no_record() { ! grep -qE 'DOSEntryGuid|Norvane\\QB|unins[0-9]{3}\.exe' "$DEMO/show.txt"; }
no_uninstaller_copy() {
  ! c_list "ProgramData/Norvane/QB" | grep -qi '^unins' &&
    ! sed -n '/^Files to delete at the next restart:/,$p' "$DEMO/show.txt" | grep -qi 'unins'
}
check "no install folder C:\\KitRoot\\QB\\HD Vaultmark Update" no_install_folder
check "no boot entry and no one-time boot sequence in the boot configuration store" no_boot_entry
check "no registry record (DOSEntryGuid, RunOnce or Uninstall entry)" no_record
check "no uninstaller copy left to delete" no_uninstaller_copy

step "Summary"
say "machine:     $M ('$MACHINE show $M' tells the rest)"
say "launcher:    exit code ${launcher_code:-none}; log in C:\\Update (StellixVaultmarkInstallerLog.txt, qb.log)"
if [ $booted -eq 1 ]; then
  say "boot:        $(grep -c '^| ' "$DEMO/boot.out") lines written by the guest (all of them: $M/qemu/transcript.txt); screen pictures in $SCREENS"
  grep -E '^next start: (RunOnce|  exit code)' "$DEMO/boot.out" | sed 's/^/             /'
fi
say "package:     the Windows package is written to out/package by './run package'"
for p in "${problems[@]}"; do say "PROBLEM:     $p"; done
if [ $installed -eq 1 ] && [ $booted -eq 1 ] && [ $clean -eq 1 ] && [ ${#problems[@]} -eq 0 ]; then
  say "RESULT:      the update ran and the machine is clean again"
  exit 0
fi
say "RESULT:      the update did not run through, or left something behind"
exit 1
