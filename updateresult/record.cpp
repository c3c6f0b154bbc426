/*
 * Keeps the lasting record of an update in a log file, in registry values and in the event log.
 * RecordInstallation starts the record, and RecordOutcome later adds to it through the same
 * helpers in detail. The log is written before the registry values because one of them is the path
 * WriteLog returns. The image name and launcher folder stored here are what ReadFolderOutcome
 * reads back. The three places fail independently: without a log or a key, the event is still
 * attempted.
 */
#include "updateresult/record.h"

#include <vector>

#include "common/format.h"
#include "qb/codepage.h"
#include "updateresult/record_parts.h"

namespace qb::updateresult {

namespace detail {

namespace {

// Listed from parent to child, because LogPath creates them one level at a time in this order.
constexpr char16_t kLogFolders[][16] = {u"Logs", u"Norvane", u"QB Result"};
// A copied log larger than this is cut: the launcher's and the installer's
// logs are a few kilobytes.
constexpr std::uint32_t kMaxCopiedLogBytes = 256 * 1024;

// "<Windows>\Logs\Norvane\QB Result\<product>.log", its folders created;
// empty when it cannot be formed or made.
std::u16string LogPath(Platform& platform, const std::u16string& product) {
  Files& files = platform.files();
  std::u16string windows;
  // The product becomes a file name, so a name with separators or wildcards is refused before any
  // folder is created.
  if (!IsPlainName(product) || files.GetWindowsDirectory(&windows) || windows.empty()) return u"";
  WidePath path(windows);
  for (const auto* folder : kLogFolders) {
    if (!AppendFormat(path, u"\\%s", std::u16string_view(folder)).ok()) return u"";
    const WinError made = files.CreateDirectory(path.str());
    // A folder that is already there is the normal case after the first run.
    if (made != kErrorSuccess && made != kErrorAlreadyExists) return u"";
  }
  if (!AppendFormat(path, u"\\%s.log", product).ok()) return u"";
  return path.str();
}

// A file's bytes from its start, at most `limit`; empty when it cannot be
// read. Opened with every sharing mode, as the launcher keeps its log open
// for writing while the installer runs.
std::string ReadHead(Platform& platform, const std::u16string& path, std::uint32_t limit, bool* cut) {
  Files& files = platform.files();
  Handle file;
  if (files.CreateFile(path, kGenericRead, kFileShareRead | kFileShareWrite | kFileShareDelete,
                       kOpenExisting, kFileAttributeNormal, &file)) {
    // The caller treats empty bytes as "not found", so a failed open needs no other signal.
    return {};
  }
  std::string bytes;
  char buffer[4096];
  std::uint32_t got = 0;
  // A read error ends the loop just as the end of the file does, and the bytes read so far are
  // kept.
  while (bytes.size() < limit &&
         files.ReadFile(file, buffer, sizeof buffer, &got) == kErrorSuccess && got > 0) {
    bytes.append(buffer, got);
  }
  *cut = bytes.size() > limit;
  if (*cut) bytes.resize(limit);
  platform.handles().CloseHandle(file);
  return bytes;
}

// The lines of a copied log, each indented by two blanks.
std::u16string Indented(std::u16string_view text) {
  std::u16string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(u'\n', start);
    // The last line may lack a line feed; it is then taken up to the end of the text.
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    out += u"  ";
    out += line;
    out += u"\r\n";
    // Steps over the line feed, so a text that ends with one gets no extra blank line. "a\r\nb"
    // becomes "  a\r\n  b\r\n".
    start = end + 1;
  }
  return out;
}

}  // namespace

// Tells whether a name can stand as one path component. It guards both the product name in LogPath
// and the image name read back from the registry in FindImage.
bool IsPlainName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    // Control characters and the characters Windows does not allow in file names; the colon also
    // rules out drive letters and stream names.
    if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' ||
        c == u'<' || c == u'>' || c == u'|') {
      return false;
    }
  }
  return true;
}


// The launcher's log (UTF-16LE with its byte-order mark) or qb.log (8-bit
// text of the ANSI code page) as lines of the log file.
std::u16string CopiedLog(Platform& platform, const std::u16string& folder, const char16_t* name,
                         const std::u16string& when) {
  // Adds the separator only when the folder does not already end in one, as "C:\" does.
  const std::u16string path = folder + (!folder.empty() && folder.back() == u'\\' ? u"" : u"\\") + name;
  std::u16string heading = u"---- " + std::u16string(name) + u" from " + folder + when;
  bool cut = false;
  const std::string bytes = ReadHead(platform, path, kMaxCopiedLogBytes, &cut);
  // A missing, unreadable or empty log all give this line, so the copy never stops the record from
  // being written.
  if (bytes.empty()) return heading + u": not found\r\n";
  std::u16string text;
  // The casts matter where char is signed: byte FFh would otherwise compare as -1 and the mark
  // would not be recognised.
  if (bytes.size() >= 2 && static_cast<std::uint8_t>(bytes[0]) == 0xFF &&
      static_cast<std::uint8_t>(bytes[1]) == 0xFE) {
    // Starts after the mark and joins pairs low byte first, so 41h 00h is "A". An odd byte at the
    // end is dropped.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                           (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    }
  } else if (!MultiByteToUtf16(platform.system().GetAnsiCodePage(), bytes, text)) {
    // Used only when the text does not convert from the system's ANSI code page.
    MultiByteToUtf16(kCodePageWestern, bytes, text);
  }
  return heading + u"\r\n" + Indented(text) + (cut ? u"  (cut here)\r\n" : u"");
}

// Writes `text` at the end of the log file (or as its whole content when
// `fresh`); the byte-order mark starts a new file.
std::u16string WriteLog(Platform& platform, const std::u16string& product, const std::u16string& text,
                        bool fresh) {
  // The path is returned only after a successful write, so a caller can store it as the place of
  // the log; empty means there is nothing to point to.
  const std::u16string path = LogPath(platform, product);
  if (path.empty()) return u"";
  Files& files = platform.files();
  Handle file;
  // kCreateAlways empties an existing file, while kOpenAlways keeps its content and creates the
  // file only if it is missing.
  if (files.CreateFile(path, kGenericWrite, kFileShareRead, fresh ? kCreateAlways : kOpenAlways,
                       kFileAttributeNormal, &file)) {
    return u"";
  }
  std::uint64_t end = 0;
  // Moves to the end for appending and also yields the file's length, which decides whether the
  // byte-order mark is due.
  files.SetFilePointer(file, 0, kFileEnd, &end);
  std::vector<std::uint8_t> bytes;
  if (end == 0) bytes = {0xFF, 0xFE};
  for (char16_t c : text) {
    // The low byte goes first, matching the FFh FEh mark.
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  std::uint32_t written = 0;
  const WinError wrote =
      files.WriteFile(file, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
  platform.handles().CloseHandle(file);
  return wrote == kErrorSuccess ? path : u"";
}

// Returns nothing: a failure to reach the event log is not passed on to the caller.
void Report(Platform& platform, EventKind kind, const std::u16string& text) {
  EventLog& log = platform.eventLog();
  Handle source;
  if (log.RegisterEventSource(kEventSource, &source)) return;
  std::u16string message = text;
  // Cut to the limit for one event string; the full text is not split over several.
  if (message.size() > kEventStringMaxLength) message.resize(kEventStringMaxLength);
  log.ReportEvent(source, kind.type, /*category=*/0, kind.id, {message});
  log.DeregisterEventSource(source);
}

std::u16string Now(Platform& platform) { return UtcTimeText(platform.clock().GetUnixTime()); }


}  // namespace detail

using detail::CopiedLog;
using detail::Now;
using detail::Report;
using detail::ResultKey;
using detail::WriteLog;

std::u16string UtcTimeText(std::int64_t unixTime) {
  std::int64_t days = unixTime / 86400;
  std::int64_t seconds = unixTime % 86400;
  // Division truncates towards zero, so times before 1970 need a borrow. For -1 the remainder
  // becomes 86,399 and the day -1, giving 1969-12-31T23:59:59Z.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  // The proleptic Gregorian calendar in 400-year eras of 146,097 days,
  // counted from 0000-03-01 so that the leap day ends each year.
  const std::int64_t z = days + 719468;
  // Shifting negative values first makes the division round down, so dayOfEra is always 0 to
  // 146,096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  // Takes out the leap days before dividing by 365. For 2000-02-29 dayOfEra is 146,096, and
  // (146,096 - 100 + 4 - 1) / 365 gives 399.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Five months from March hold 153 days, which this formula spreads as 31, 30, 31, 30, 31. Day
  // 365 of the year gives month 11, and the next line gives day 365 - 337 + 1 = 29.
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  // Months 10 and 11 are January and February, which belong to the next calendar year; hence the
  // added 1 below. The example ends as 399 + 1,600 + 1 = 2000.
  const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  WideText text;
  Format(text, u"%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(year),
         static_cast<int>(month), static_cast<int>(day), static_cast<int>(seconds / 3600),
         static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text.str();
}

// Begins a new record for the product and clears what an earlier installation left, so that
// RecordOutcome adds to a matching state.
void RecordInstallation(Platform& platform, const Installation& installation) {
  const std::u16string time = Now(platform);
  const std::u16string& product = installation.productText;
  std::u16string text = time + u"  " + product + u": " + kStateInstalled + u"\r\n";
  text += CopiedLog(platform, installation.launcherFolder, kInstallerLogName, u" at the end of the installation");
  text += CopiedLog(platform, installation.launcherFolder, kLauncherLogName, u" at the end of the installation");
  // Replaces the log of any earlier installation of the same product.
  const std::u16string log = WriteLog(platform, product, text, /*fresh=*/true);

  ResultKey key(platform.registry(), product, installation.wow64, /*create=*/true);
  if (key.valid()) {
    key.SetText(kValueState, kStateInstalled);
    // An exit code from an earlier update does not belong to one that has yet to run.
    key.Delete(kValueExitCode);
    key.SetText(kValueTime, time);
    key.SetText(kValueProduct, product);
    key.SetText(kValueImage, installation.imageName);
    key.SetText(kValueLauncherFolder, installation.launcherFolder);
    if (log.empty()) {
      // Without a new log, a path left from before would point to text about another installation.
      key.Delete(kValueLog);
    } else {
      key.SetText(kValueLog, log);
    }
  }
  Report(platform, {kEventlogInformationType, kEventInstalled},
         product + u": " + kStateInstalled + u". The update runs at the next start.");
}

}  // namespace qb::updateresult
