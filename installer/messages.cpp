/*
 * Maps the system's default language to a message language and loads strings by number from
 * 16-string blocks, trying English when the chosen language's block is not found.
 */
#include "installer/messages.h"

namespace qb::installer {

LangId MessageLanguage(LangId systemDefault) {
  switch (PrimaryLangId(systemDefault)) {
    case 0x04:
      // Sublanguage 2 selects 0x0804; the others share 0x0404, so 0x0C04, with sublanguage 3, gets
      // 0x0404.
      return SubLangId(systemDefault) == 2 ? 0x0804 : 0x0404;
    case 0x07: return 0x0407;
    case 0x0A: return 0x040A;
    case 0x0C: return 0x040C;
    case 0x10: return 0x0410;
    case 0x11: return 0x0411;
    case 0x12: return 0x0412;
    case 0x16: return 0x0416;
    case 0x1D: return 0x741D;
    default: return kLangEnglishUs;
  }
}

Messages::Messages(Platform& platform)
    : strings_(platform.resources()),
      language_(MessageLanguage(platform.system().GetSystemDefaultLangId())) {}

void Messages::LoadLocalString(std::uint16_t id, WideText& out) const {
  out.Clear();
  const std::uint16_t blockId = static_cast<std::uint16_t>(id / 16 + 1);
  StringBlock block;
  // The fallback works per block: an empty slot in a block that was found stays empty.
  if (strings_.FindStringBlock(blockId, language_, &block) != kErrorSuccess &&
      strings_.FindStringBlock(blockId, kLangEnglishUs, &block) != kErrorSuccess) {
    return;
  }
  out.Assign(block[id % 16]);
}

}  // namespace qb::installer
