/*
 * Keeps one error code with an optional detail text and turns them into the log's bytes. SetError
 * replaces both together, LogText builds the text from the current state, and WriteLogFile puts
 * that text on disk through the platform's file calls. The code is therefore set before the log is
 * written, since later changes do not reach the file.
 */
#include "installer/log_error.h"

#include <array>
#include <string>

#include "common/format.h"
#include "qb/codepage.h"

namespace qb::installer {
namespace {

// The position in this table is the error code, so the order must follow the code values: code 5
// gives "Error patching files."
constexpr std::array<std::string_view, 17> kMessages = {
    "Success.\nNo error was found during the installation.\n",
    "Platform not supported.\n",
    "There is not enough memory available.\n",
    "Error reading INI file.\n",
    "Error copying files.\n",
    "Error patching files.\n",
    "File could not be defragmented.\n",
    "Invalid image file.\n",
    "Error decompressing file.\n",
    "Error getting file info.\n",
    "Invalid sector size.\n",
    "Error calculating CRC32.\n",
    "Error updating \"boot.ini\" file.\n",
    "Error updating the BCD (boot configuration data).\n",
    "Permission denied. User needs to have administrator rights.\n",
    "The unit is not on AC power.\n",
    "General error.\n",
};

// The log is 8-bit text written in text mode: every "\n" becomes CR LF.
void AppendTextMode(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
}

}  // namespace

CLogError::CLogError(Platform& platform)
    : platform_(platform), caption_(std::u16string_view(u"Error")) {}

CLogError::~CLogError() = default;

void CLogError::SetError(std::int32_t code, std::optional<std::u16string_view> detail) {
  code_ = code;
  if (detail) {
    detail_.Assign(*detail);
  } else {
    // Clearing keeps an earlier failure's detail from appearing beside the new code.
    detail_.Clear();
  }
}

std::string_view CLogError::MessageFor(std::int32_t code) {
  if (code < 0 || code >= static_cast<std::int32_t>(kMessages.size())) return kMessages[GeneralError];
  return kMessages[static_cast<std::size_t>(code)];
}

std::string CLogError::LogText() const {
  std::string out;
  // Success is logged without a code line or detail; code 5 gives "ErrorCode: 5", then its
  // message, then any detail.
  if (code_ == Success) {
    AppendTextMode(out, MessageFor(Success));
    return out;
  }
  AppendTextMode(out, FormatString(std::string_view("ErrorCode: %d\n"), code_));
  AppendTextMode(out, MessageFor(code_));
  if (!detail_.empty()) {
    std::string narrow;
    // If the detail cannot be converted to the machine's ANSI code page, the Western code page is
    // tried instead.
    if (!Utf16ToMultiByte(platform_.system().GetAnsiCodePage(), detail_.view(), narrow)) {
      Utf16ToMultiByte(kCodePageWestern, detail_.view(), narrow);
    }
    AppendTextMode(out, narrow);
  }
  return out;
}

void CLogError::WriteLogFile() {
  Files& files = platform_.files();
  std::u16string current;
  if (files.GetCurrentDirectory(&current) != kErrorSuccess) return;
  WidePath folder;
  if (!folder.Assign(current)) return;
  WidePath path;
  // The root comes back as "C:\"; other folders without the backslash.
  const std::u16string_view pattern =
      !current.empty() && current.back() == u'\\' ? u"%sqb.log" : u"%s\\qb.log";
  if (!Format(path, pattern, folder).ok()) return;

  Handle file;
  // An existing log is replaced, and share mode 0 keeps others from opening it during the write.
  if (files.CreateFile(path.str(), kGenericWrite, /*share=*/0, kCreateAlways,
                        kFileAttributeNormal, &file) != kErrorSuccess) {
    return;
  }
  const std::string text = LogText();
  std::uint32_t written = 0;
  files.WriteFile(file, text.data(), static_cast<std::uint32_t>(text.size()), &written);
  platform_.handles().CloseHandle(file);
  // The empty target name combined with the delay flag requests deletion, not a rename; the handle
  // is closed first.
  files.MoveFileEx(path.str(), std::u16string(), kMoveFileDelayUntilReboot);
}

}  // namespace qb::installer
