// Time as the programs see it.
//
// On the simulated machine the clock is virtual: Sleep records the pause and
// advances the clock at once, so a 15-second countdown runs in milliseconds
// while its pacing stays visible (the machine keeps the list of sleeps).
#pragma once

#include <cstdint>

namespace qb {

class Clock {
 public:
  virtual ~Clock() = default;

  // Sleep(milliseconds).
  virtual void Sleep(std::uint32_t milliseconds) = 0;
  // GetTickCount: milliseconds since the machine started, wrapping at 2^32.
  virtual std::uint32_t GetTickCount() = 0;
  // The C runtime's time(NULL): seconds since 1970-01-01 UTC, as used to
  // seed the pseudo-random generator.
  virtual std::int64_t GetUnixTime() = 0;
};

}  // namespace qb
