// The installer's localised strings: the message language and the loader
// with its fallback to English.
#pragma once

#include <cstdint>

#include "common/fixed_string.h"
#include "qb/platform.h"

namespace qb::installer {

// String numbers of the message table.
enum MessageId : std::uint16_t {
  kMsgRestartEntry = 1,     // "... choose the %s entry from the boot menu of Windows."
  kMsgRestartNow = 2,       // "Do you want to restart it now?"
  kMsgKeepInstalled = 3,    // "Do you want to keep the %s installed ...?"
  kMsgReplaceExisting = 4,  // "... already have this image installed ..."
  kMsgCriticalError = 5,
  kMsgErrorCode = 7,        // "Error code: %d."
  kMsgDefragHint = 8,
  kMsgFirstBootMessage = 9,  // 9 to 17: the boot-time message slots 0 to 8
  kMsgNotAdministrator = 22,
  kMsgNotOnACPower = 23,
};

// The language whose string tables are used on a system whose default
// language is `systemDefault`. Swedish has a language of its own (0x741D)
// for which no table exists, so it ends in the English fallback.
LangId MessageLanguage(LangId systemDefault);

class Messages {
 public:
  // Reads the system default language once; the strings are the
  // program's string-table resources.
  explicit Messages(Platform& platform);
  Messages(Resources& strings, LangId messageLanguage)
      : strings_(strings), language_(messageLanguage) {}

  LangId language() const { return language_; }

  // String `id` in the message language; from the English table when the
  // message language lacks the whole block that holds `id`; empty when
  // neither has text for it.
  void LoadLocalString(std::uint16_t id, WideText& out) const;

 private:
  Resources& strings_;
  LangId language_;
};

}  // namespace qb::installer
