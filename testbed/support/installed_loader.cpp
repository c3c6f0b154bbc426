#include "testbed/support/installed_loader.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "bootchain/patch/patch_header.h"

namespace qb::testing {

std::string InstalledLoaderForTesting() {
  const std::string path = std::string(QB_BOOTCHAIN_DIR) + "/LoadQB.bin";
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != 512) throw std::runtime_error(path + " is missing or not 512 bytes");
  // Any sector past the partition start will do: nothing boots it here.
  bootpatch::HeaderWriter(bytes).SetFirstSector(0x12345);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace qb::testing
