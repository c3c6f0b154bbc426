// `machine boot --timings FILE`: how long each phase took, one
// "name milliseconds" line each, in name order (bench scripts read it).
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace qb::machine {

class Timings {
 public:
  // No file: nothing is written.
  explicit Timings(std::string file) : file_(std::move(file)) {}

  void Set(const std::string& name, std::chrono::steady_clock::duration took);
  // Writes every phase set so far.
  void Write() const;

 private:
  std::string file_;
  std::map<std::string, long long> milliseconds_;
};

}  // namespace qb::machine
