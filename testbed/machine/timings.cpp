/*
 * Keeps the last duration set for each phase name, in whole milliseconds, and writes them to a
 * file if one was named.
 */
#include "testbed/machine/timings.h"

#include <fstream>

namespace qb::machine {

void Timings::Set(const std::string& name, std::chrono::steady_clock::duration took) {
  milliseconds_[name] =
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

void Timings::Write() const {
  if (file_.empty()) return;
  std::ofstream out(file_);
  for (const auto& [name, ms] : milliseconds_) out << name << ' ' << ms << '\n';
}

}  // namespace qb::machine
