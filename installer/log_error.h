// The installer's record of the first failure, and its exit codes.
//
// One record per run, created first and destroyed last. Every step that
// fails writes its code here (steps run only while nothing has failed), and
// the code left at the end of the run is the process's exit code. In silent
// runs the record also writes the result log, qb.log, into the current
// directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/fixed_string.h"
#include "common/installation.h"
#include "qb/platform.h"

namespace qb::installer {

// The installer's exit codes, named as the installation's layout names them.
using installation::InstallError;
using enum installation::InstallError;

class CLogError {
 public:
  // The machine's current directory receives the log; its ANSI code page
  // converts the detail text to the log's 8-bit text.
  explicit CLogError(Platform& platform);
  virtual ~CLogError();

  CLogError(const CLogError&) = delete;
  CLogError& operator=(const CLogError&) = delete;

  // Sets the code, and the detail to `detail` or to the empty text. A detail
  // longer than 255 characters is cut.
  void SetError(std::int32_t code, std::optional<std::u16string_view> detail = std::nullopt);
  std::int32_t GetError() const { return code_; }
  const WideText& detail() const { return detail_; }

  // The title of the installer's error boxes: "Error" until the
  // configuration names the product.
  void GetCaption(WideText& out) const { out = caption_; }
  void SetCaption(std::u16string_view caption) { caption_.Assign(caption); }

  // The fixed log text of a code (0 to 16); "\n" ends each line. Codes
  // outside the table give "General error.\n" rather than nothing, so a log
  // never lacks its reason.
  static std::string_view MessageFor(std::int32_t code);

  // The bytes qb.log receives for the record as it stands (line ends CR LF).
  std::string LogText() const;

  // Writes "<current directory>\qb.log" and asks for its deletion at the next
  // restart. A log that cannot be created is not reported anywhere.
  void WriteLogFile();

 private:
  Platform& platform_;
  WideText caption_;
  WideText detail_;
  std::int32_t code_ = Success;
};

}  // namespace qb::installer
