// The 32-bit status values of the disk-layout primitives: 0 for success, 1
// for a move the file system tolerated as already committed, negative
// values for failures.
#pragma once

#include <cstdint>

namespace qb::disklayout {

using Status = std::int32_t;

inline constexpr Status kOk = 0;
// The file system answered a move with STATUS_ALREADY_COMMITTED.
inline constexpr Status kAlreadyCommitted = 1;
// E_FAIL: a request failed or its answer could not be used.
inline constexpr Status kFailure = static_cast<Status>(0x80004005);
// E_OUTOFMEMORY: the volume-geometry object could not be allocated.
inline constexpr Status kOutOfMemory = static_cast<Status>(0x8007000E);
// No free run of the file's clusters plus the margin outside the reserved
// start of the volume. The value is STATUS_INVALID_HANDLE's; callers only
// test its sign.
inline constexpr Status kNoFreeRun = static_cast<Status>(0xC0000008);

}  // namespace qb::disklayout
