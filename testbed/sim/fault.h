// A test seam for interrupted runs.
//
// With QB_KILL_AT=k in its environment, every simulated program of a
// machine counts the points where dying would leave the machine half
// changed: each write that reaches the disk image, each registry save and
// each save of the boot configuration store. The count is kept across the
// machine's processes in DIR/fault-points, so k walks over one run of a
// program and the children it starts, in the order they happen. The process
// that reaches point k notes it in DIR/fault-hit and kills itself there with
// SIGKILL, before the change is made. k = 0 only counts, and lists each
// point as "n what" in DIR/fault-trace.
//
// Processes that are not programs of a machine (the machine tool, tests)
// never count and never stop.
#pragma once

namespace qb::sim {

constexpr char kEnvKillAt[] = "QB_KILL_AT";
constexpr char kFaultPointsFile[] = "fault-points";
constexpr char kFaultHitFile[] = "fault-hit";
constexpr char kFaultTraceFile[] = "fault-trace";

// `what` names the point in DIR/fault-hit ("disk write", "registry save").
void FaultPoint(const char* what);

}  // namespace qb::sim
