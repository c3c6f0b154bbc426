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

#include <string>

namespace qb::sim {

constexpr char kEnvKillAt[] = "QB_KILL_AT";
constexpr char kFaultPointsFile[] = "fault-points";
constexpr char kFaultHitFile[] = "fault-hit";
constexpr char kFaultTraceFile[] = "fault-trace";
constexpr char kFailPointsFile[] = "fail-points";

// `what` names the point in DIR/fault-hit ("disk write", "registry save").
void FaultPoint(const char* what);

// A second seam, for failures a test wants handled: DIR/fail-points lists
// calls that fail, one a line, "POINT" or "POINT #N" (the N-th time a
// process reaches the point, counting from 1; without #N the first time).
// The call then answers the error Windows gives for that failure:
//
//   write C:\PATH            WriteFile on that file (upper case):
//                            ERROR_DISK_FULL (112)
//   registry set NAME        RegSetValueExW of the value NAME:
//                            ERROR_ACCESS_DENIED (5)
//   wmi METHOD TYPE          the BCD provider's METHOD with element type
//                            TYPE (8 hex digits) answers ReturnValue false;
//   wmi METHOD               the same for a method without a type
//   wmi GetElement TYPE      fails with WBEM_E_FAILED (80041001h)
//
// Points are counted per process, in the order it reaches them.
bool FailPoint(const std::string& point);

}  // namespace qb::sim
