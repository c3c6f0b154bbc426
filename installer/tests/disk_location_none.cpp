// Without the FAT library in the build no disk image can be read.
#include "installer/tests/machine_fixture.h"

namespace qb::installer::testing {

std::optional<DiskLocation> LocateOnDisk(const std::string&, const std::u16string&) {
  return std::nullopt;
}

}  // namespace qb::installer::testing
