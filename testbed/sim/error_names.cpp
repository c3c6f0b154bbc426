// Portable code over the ports only: the Win32 contract tests compile this
// file as well, so an error reads the same in both builds' messages.
#include "testbed/sim/sim.h"

#include <iterator>

namespace qb::sim {
namespace {

// Pairs a code with its wording; `meaning` points at a string literal, so nothing has to be freed.
struct ErrorName {
  WinError code;
  const char* meaning;
};

// Order does not matter as long as each code appears once, since the lookup stops at the first
// match. The last two codes are plain numbers because their constants are local to fat_volume.cpp.
constexpr ErrorName kErrorNames[] = {
    {kErrorSuccess, "success"},
    {kErrorFileNotFound, "file not found"},
    {kErrorPathNotFound, "path not found"},
    {kErrorAccessDenied, "access denied"},
    {kErrorInvalidHandle, "invalid handle"},
    {kErrorNotReady, "the device is not ready"},
    {kErrorSharingViolation, "the file is in use"},
    {kErrorFileExists, "the file exists"},
    {kErrorInvalidParameter, "invalid parameter"},
    {kErrorBrokenPipe, "the pipe has been ended"},
    {kErrorDiskFull, "the disk is full"},
    {kErrorInsufficientBuffer, "the buffer is too small"},
    {kErrorInvalidName, "invalid name"},
    {kErrorDirNotEmpty, "the folder is not empty"},
    {kErrorAlreadyExists, "it already exists"},
    {kErrorBadExeFormat, "not a program"},
    {kErrorNoData, "the pipe is being closed"},
    {kErrorWaitTimeout, "the wait timed out"},
    {kErrorDirectory, "invalid folder"},
    {kErrorNoToken, "no such token"},
    {1117, "I/O device error"},
    {1392, "the file or folder is corrupted and unreadable"},
};

}  // namespace

// Both forms carry the number, so a code missing from the table can still be identified: 1117
// gives "I/O device error (1117)", while 9999 gives "Windows error 9999".
std::string DescribeError(WinError error) {
  for (const ErrorName& name : kErrorNames) {
    if (name.code == error) return std::string(name.meaning) + " (" + std::to_string(error) + ")";
  }
  return "Windows error " + std::to_string(error);
}

}  // namespace qb::sim
