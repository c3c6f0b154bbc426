// The launcher log: UTF-16LE with a byte-order mark, one line per event,
// in the working folder, replaced at every run.

#include <vector>

#include "launcher/setup_thread.h"

namespace qb::launcher {

void SetupThread::OpenLog() {
  logOpen_ = false;
  Files& files = platform_.files();

  std::u16string folder;
  files.GetCurrentDirectory(&folder);
  const std::u16string path = CombinePath(folder, kLogFileName);
  files.DeleteFile(path);  // a failure shows again in the open below

  // What the C runtime's fopen(path, "wt,ccs=UNICODE") asks of Windows.
  Handle file;
  if (files.CreateFile(path, kGenericWrite, kFileShareRead | kFileShareWrite, kCreateAlways,
                       kFileAttributeNormal, &file) != kErrorSuccess) {
    return;  // the run goes on without a log
  }
  static constexpr std::uint8_t kByteOrderMark[] = {0xFF, 0xFE};
  std::uint32_t written = 0;
  files.WriteFile(file, kByteOrderMark, sizeof kByteOrderMark, &written);
  log_ = file;
  logOpen_ = true;
  WriteLog(u"Logfile opened");
}

void SetupThread::WriteLog(std::u16string_view text) {
  if (!logOpen_) return;
  // A line is written whole, however long, with one write, so that what
  // has been logged is on disk even when the process ends without closing
  // the log (which is how every run ends).
  std::vector<std::uint8_t> bytes;
  bytes.reserve((text.size() + 2) * 2);
  const auto put = [&bytes](char16_t c) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  };
  for (char16_t c : text) put(c);
  put(u'\r');
  put(u'\n');
  std::uint32_t written = 0;
  platform_.files().WriteFile(log_, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                              &written);  // write errors are ignored
}

}  // namespace qb::launcher
