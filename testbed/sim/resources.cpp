// The program's resources on the host: a table appended to the host
// executable (by qb_sim_resources in adapter.cmake), so a program copied onto
// C: and started from there carries them, as a Windows executable does.
//
// Layout at the end of the file: the resource bytes, then the index as JSON,
// then the index's length (8 bytes, little-endian), then the magic
// "QBRSRC1\0".

#include <cstring>
#include <mutex>

#include "core.h"
#include "resource_table.h"
#include "text.h"

namespace qb::sim {

namespace {

class SimResources : public Resources {
 public:
  explicit SimResources(Core&) {}

  WinError FindResource(std::uint16_t id, std::uint16_t type, ResourceInfo* info) override {
    const ResourceTable& table = Table();
    if (type == kRtRcData) {
      for (const auto& r : table.rcdata) {
        if (r.id == id) {
          *info = ResourceInfo{type, id, r.language, static_cast<std::uint32_t>(r.bytes.size())};
          return kErrorSuccess;
        }
      }
      return table.rcdata.empty() ? kErrorResourceTypeNotFound : kErrorResourceNameNotFound;
    }
    if (type == kRtString) {
      bool any = false;
      for (const auto& s : table.strings) {
        any = true;
        if (s.id / 16 + 1 == id) {
          *info = ResourceInfo{type, id, s.language, 0};
          return kErrorSuccess;
        }
      }
      return any ? kErrorResourceNameNotFound : kErrorResourceTypeNotFound;
    }
    return kErrorResourceTypeNotFound;
  }

  WinError LoadResource(const ResourceInfo& info, ResourceBytes* bytes) override {
    if (info.type != kRtRcData) return kErrorResourceDataNotFound;
    for (const auto& r : Table().rcdata) {
      if (r.id == info.id) {
        *bytes = ResourceBytes{r.bytes.data(), static_cast<std::uint32_t>(r.bytes.size())};
        return kErrorSuccess;
      }
    }
    return kErrorResourceDataNotFound;
  }

  WinError FindStringBlock(std::uint16_t blockId, LangId language, StringBlock* block) override {
    const ResourceTable& table = Table();
    if (table.strings.empty()) return kErrorResourceTypeNotFound;
    bool blockExists = false, found = false;
    StringBlock out;
    for (const auto& s : table.strings) {
      if (s.id / 16 + 1 != blockId) continue;
      blockExists = true;
      if (s.language != language) continue;
      found = true;
      out[s.id % 16] = s.text;
    }
    if (!blockExists) return kErrorResourceNameNotFound;
    if (!found) return kErrorResourceLangNotFound;
    *block = std::move(out);
    return kErrorSuccess;
  }

 private:
  static const ResourceTable& Table() {
    static std::once_flag once;
    static ResourceTable table;
    std::call_once(once, [] {
      std::string error;
      ReadResourceTable("/proc/self/exe", &table, &error);
    });
    return table;
  }
};

}  // namespace

std::unique_ptr<Resources> MakeSimResources(Core& core) {
  return std::make_unique<SimResources>(core);
}

}  // namespace qb::sim
