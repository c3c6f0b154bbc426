// Host build: the generated table, served as string blocks by language.
#include <map>
#include <utility>

#include "installer/string_table.h"

namespace qb::installer {
namespace {

class TableResources final : public Resources {
 public:
  TableResources() {
    for (std::size_t i = 0; i < kMessageTableSize; ++i) {
      const MessageTableRow& row = kMessageTable[i];
      // String tables are grouped in blocks of 16 numbered from 1: id 23 goes to block 2, slot 7.
      // Messages::LoadLocalString uses the same arithmetic, so the two must change together.
      const std::uint16_t block = static_cast<std::uint16_t>(row.id / 16 + 1);
      blocks_[{block, row.language}][row.id % 16] = row.text;
    }
  }

  WinError FindResource(std::uint16_t, std::uint16_t type, ResourceInfo*) override {
    return type == kRtString ? kErrorResourceNameNotFound : kErrorResourceTypeNotFound;
  }
  WinError LoadResource(const ResourceInfo&, ResourceBytes*) override {
    return kErrorResourceDataNotFound;
  }
  WinError FindStringBlock(std::uint16_t blockId, LangId language, StringBlock* block) override {
    const auto found = blocks_.find({blockId, language});
    if (found != blocks_.end()) {
      *block = found->second;
      return kErrorSuccess;
    }
    // The block exists in another language or not at all; the scan over the keys tells these cases
    // apart for the error code.
    for (const auto& [key, value] : blocks_) {
      if (key.first == blockId) return kErrorResourceLangNotFound;
    }
    return kErrorResourceNameNotFound;
  }

 private:
  std::map<std::pair<std::uint16_t, LangId>, StringBlock> blocks_;
};

}  // namespace

Resources& MessageResources(Platform&) {
  // Built from the table on the first call, then shared by later callers whatever platform they
  // pass.
  static TableResources resources;
  return resources;
}

}  // namespace qb::installer
