#!/usr/bin/env bash
# The kill sweep over every point of a silent install on Windows 7 32-bit,
# Windows 7 64-bit and Windows XP: the installer, or the tool it starts,
# killed before each write to the disk image, registry save and store save,
# then the machine checked (fsck, the next start, a second install, the
# next starts). The test suite tries a sample; this tries them all, in
# QB_BENCH_JOBS parallel shards per system (default 6, the machine is
# shared), or only every QB_KILL_SWEEP_EVERY-th point (default 1).
# Prints the points tried and the failures of each kind, per system and in
# all; the goal is 0 of every kind, and the status is 1 when a shard found
# a failure or did not run. About 3 s per point.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
TEST=$ROOT/out/build/host/tests/kill_sweep_tests
OUT=$ROOT/out/bench/kill_sweep
JOBS=${QB_BENCH_JOBS:-6}
EVERY=${QB_KILL_SWEEP_EVERY:-1}
if [ ! -x "$TEST" ]; then
  echo "kill sweep: $TEST is not built (./run build)"
  exit 1
fi
rm -rf "$OUT"
mkdir -p "$OUT"
shards=$(( JOBS * EVERY ))
start=$(date +%s)
# A shard ends with 1 when it found a failure or could not run its points.
shard_count=0
shards_failed=0
for system in Windows7On32Bit Windows7On64Bit WindowsXp; do
  pids=()
  for (( job = 0; job < JOBS; job++ )); do
    shard=$(( job * EVERY ))
    QB_KILL_SWEEP_ALL=1 QB_KILL_SWEEP_SHARD="$shard/$shards" \
      "$TEST" --gtest_filter="KillSweep.$system" >"$OUT/$system-$job.log" 2>&1 &
    pids+=("$!")
  done
  for pid in "${pids[@]}"; do
    shard_count=$(( shard_count + 1 ))
    wait "$pid" || shards_failed=$(( shards_failed + 1 ))
  done
done
seconds=$(( $(date +%s) - start ))

# "<system>: N points, T tried (U not reached); failures: not killed A, fsck B, ... leftovers F"
grep -h " points, .* tried .*; failures:" "$OUT"/*.log | awk -v seconds="$seconds" '
  {
    split($0, head, ":"); sys = head[1]
    points[sys] = $0; sub(/ points,.*/, "", points[sys]); sub(/.*: /, "", points[sys])
    line = $0; sub(/.*; failures: /, "", line)
    tried_text = $0; sub(/ tried.*/, "", tried_text); sub(/.*, /, "", tried_text)
    tried[sys] += tried_text; all_tried += tried_text
    n = split(line, parts, ", ")
    for (i = 1; i <= n; i++) {
      count = parts[i]; sub(/.* /, "", count)
      kind = parts[i]; sub(/ [0-9]+$/, "", kind)
      fails[sys, kind] += count; total[kind] += count; kinds[kind] = 1
    }
  }
  END {
    for (sys in tried) {
      text = ""
      for (kind in kinds) text = text ", " kind " " fails[sys, kind] + 0
      printf "%s: %d of %d points tried; failures: %s\n", sys, tried[sys], points[sys], substr(text, 3)
    }
    text = ""
    for (kind in kinds) text = text ", " kind " " total[kind] + 0
    printf "all: %d points tried in %d s (%.2f s per point); failures: %s\n", all_tried, seconds,
           all_tried ? seconds / all_tried : 0, substr(text, 3)
  }'
grep -h "^  point " "$OUT"/*.log | head -n 20 || true
if [ "$shards_failed" -ne 0 ]; then
  echo "kill sweep: $shards_failed of $shard_count shards failed (their logs are in ${OUT#"$ROOT"/})"
  exit 1
fi
