// libFuzzer target: reads the update's outcome out of the input as a floppy
// image. Any crash, sanitizer report, hang or read outside the image is a
// fault; "unknown" is the expected answer for most inputs, and a code is
// checked to come from a result file that says so.
//
// Input: a 32-bit image size in sectors (taken modulo 2,880 sectors, plus
// one), then records of a 16-bit sector number and 512 bytes of that
// sector; sectors no record names read as zeros, so a 1.44 MB image fits
// in a few kilobytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "base/little_endian.h"
#include "updateresult/image_result.h"

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kFloppySectors = 2880;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint64_t sectors = qb::Load32(data) % kFloppySectors + 1;
  std::map<std::uint64_t, std::vector<std::uint8_t>> image;
  for (std::size_t off = 4; off + 2 + kSector <= size; off += 2 + kSector) {
    image[qb::Load16(data + off) % sectors].assign(data + off + 2, data + off + 2 + kSector);
  }
  const std::uint64_t imageSize = sectors * kSector;
  const qb::updateresult::ReadImageBytes read = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > imageSize || out.size() > imageSize - offset) std::abort();
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint64_t at = offset + i;
      auto it = image.find(at / kSector);
      out[i] = it == image.end() ? 0 : it->second[at % kSector];
    }
    return true;
  };
  const qb::updateresult::ImageOutcome outcome = qb::updateresult::ReadImageOutcome(imageSize, read);
  if (outcome.state != qb::updateresult::State::kUnknown && !outcome.reason.empty()) std::abort();
  if (outcome.state == qb::updateresult::State::kUpdated && outcome.exitCode != 0) std::abort();
  if (outcome.state == qb::updateresult::State::kToolFailed && outcome.exitCode == 0) std::abort();
  return 0;
}
