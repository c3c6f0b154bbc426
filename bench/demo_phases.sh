#!/usr/bin/env bash
# The demo's wall time split into its phases, with the fixed pauses of the
# design reported apart from the work:
#   - the launcher's 800 ms pauses between its steps: skipped in a silent run;
#   - the installer's and tools' sleeps on the simulated clock: virtual time,
#     listed by `machine show`, never waited for in real time;
#   - the DOS stand-in's countdown before its restart (30 s by the image's
#     start script) and the stand-in boot manager's 1.5 s before it ends QEMU;
#   - the boot.ini time-out of Windows 5.x (30 s): reported, never waited
#     for by `machine boot` (the demo's machine is Windows 7 anyway).
# Figures only; nothing fails on a time. The status is the demo's: 1 when
# it did not complete.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$ROOT/out/bench/demo
mkdir -p "$OUT"
TIMINGS=$OUT/timings.txt
LOG=$OUT/demo.log
COUNTDOWN_MS=30000
SETTLE_MS=1500

start=$(date +%s%3N)
QB_DEMO_DIR=$OUT/run QB_DEMO_TIMINGS=$TIMINGS bash demo/demo.sh >"$LOG" 2>&1
status=$?
total=$(( $(date +%s%3N) - start ))

get() { awk -v k="$1" '$1 == k { print $2 }' "$TIMINGS" 2>/dev/null | tail -n 1; }
launcher=$(get launcher)
qemu_total=$(get qemu_total)
to_standin=$(get qemu_to_standin)
to_notice=$(get qemu_to_restart_notice)
next_start=$(get next_start)
boot_and_next=$(get boot_and_next_start)
second=$(get second_restart)
virtual_sleeps=$(sed -n 's/.*sleeps, \([0-9]*\) ms in all.*/\1/p' "$OUT/run/show.txt" 2>/dev/null | tail -n 1)

row() { printf '  %-46s %10s\n' "$1" "$2"; }
ms() { [ -n "${1:-}" ] && printf '%d ms' "$1" || printf 'n/a'; }
echo "demo phases (wall time; log in $LOG)"
row "whole demo script" "$(ms $total)"
row "1. launcher with the installer" "$(ms "$launcher")"
row "   of it: launcher pauses (skipped when silent)" "0 ms"
row "   simulated sleeps (virtual, not waited)" "$(ms "$virtual_sleeps")"
row "2. QEMU: boot to the DOS stand-in" "$(ms "$to_standin")"
if [ -n "$qemu_total" ] && [ -n "$to_notice" ]; then
  countdown=$((qemu_total - to_notice))
  row "   stand-in's restart notice to Windows" "$(ms $countdown)"
  row "   of it: stand-in countdown (fixed)" "$(ms $COUNTDOWN_MS)"
  row "   of it: boot manager's last screen (fixed)" "$(ms $SETTLE_MS)"
  row "   of it: restart and boot manager (work)" "$(ms $((countdown - COUNTDOWN_MS - SETTLE_MS)))"
  row "   QEMU in all" "$(ms "$qemu_total")"
  work=$((qemu_total - COUNTDOWN_MS - SETTLE_MS))
  printf '  %-46s %9.1f%%\n' "   fixed pauses / QEMU time" "$(awk -v f=$((COUNTDOWN_MS + SETTLE_MS)) -v t="$qemu_total" 'BEGIN { print 100 * f / t }')"
  row "   QEMU work without the fixed pauses" "$(ms $work)"
fi
row "3. the next Windows start (uninstaller)" "$(ms "$next_start")"
if [ -n "$boot_and_next" ] && [ -n "$qemu_total" ] && [ -n "$next_start" ]; then
  row "   machine boot's own work around them" "$(ms $((boot_and_next - qemu_total - next_start)))"
fi
row "4. the restart after (delayed deletions)" "$(ms "$second")"
row "boot.ini time-out (30 s on Windows 5.x)" "not waited"
if [ $status -ne 0 ]; then
  echo "  the demo did not complete (status $status); the figures cover what ran:"
  grep -E '^(PROBLEM|RESULT):' "$LOG" | sed 's/^/    /'
fi
# A demo that did not complete is a benchmark that broke.
exit "$status"
