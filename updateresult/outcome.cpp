// The outcome of the update as the uninstaller reads it from the image and
// records it.
#include "updateresult/record.h"

#include <vector>

#include "base/case.h"
#include "updateresult/record_parts.h"

namespace qb::updateresult {

using detail::CopiedLog;
using detail::IsPlainName;
using detail::Now;
using detail::Report;
using detail::ResultKey;
using detail::Utf16;
using detail::WriteLog;

namespace {

// FindImage compares these without regard to ASCII case. A row holds 15 characters and the
// terminator.
constexpr char16_t kImageNames[][16] = {u"LoadQB.bin", u"QuillDrv.bin"};

// The image of the install folder: the name the installer recorded, or else
// the folder's one file that is neither boot program.
std::u16string FindImage(Platform& platform, std::u16string_view folder, const std::u16string& recorded) {
  Files& files = platform.files();
  const std::u16string prefix = std::u16string(folder) + u"\\";
  std::uint32_t attributes = 0;
  // The recorded name must be a plain one, so a value such as "..\other.img" cannot lead outside
  // the folder. A name that is missing or belongs to a directory falls through to the search.
  if (IsPlainName(recorded) && files.GetFileAttributes(prefix + recorded, &attributes) == kErrorSuccess &&
      !(attributes & kFileAttributeDirectory)) {
    return prefix + recorded;
  }
  Handle find;
  FindData entry;
  if (files.FindFirstFile(prefix + u"*.*", &find, &entry)) return u"";
  std::vector<std::u16string> candidates;
  do {
    if (entry.attributes & kFileAttributeDirectory) continue;
    bool bootProgram = false;
    for (const auto* name : kImageNames) {
      bootProgram = bootProgram || EqualsIgnoreAsciiCase(entry.name, name);
    }
    if (!bootProgram) candidates.push_back(entry.name);
  } while (files.FindNextFile(find, &entry) == kErrorSuccess);
  files.FindClose(find);
  // With no candidate, or with two or more, the answer is empty instead of a guess;
  // ReadFolderOutcome reports that as unknown.
  return candidates.size() == 1 ? prefix + candidates.front() : u"";
}

}  // namespace

// Only a completed update is logged as information. Every other state, including unknown, is
// logged as an error.
EventKind EventFor(const ImageOutcome& outcome) {
  switch (outcome.state) {
    case State::kUpdated: return {kEventlogInformationType, kEventUpdated};
    case State::kToolFailed: return {kEventlogErrorType, kEventToolFailed};
    case State::kStartedNoResult: return {kEventlogErrorType, kEventStartedNoResult};
    case State::kNotRun: return {kEventlogErrorType, kEventNotRun};
    case State::kNoRamDisk: return {kEventlogErrorType, kEventNoRamDisk};
    case State::kUnknown: break;
  }
  return {kEventlogErrorType, kEventUnknown};
}

// Failures to open or measure the file become kUnknown with a reason, so callers need no separate
// error path.
ImageOutcome ReadImageFile(Platform& platform, const std::u16string& path) {
  Files& files = platform.files();
  Handle file;
  // Sharing only for reading makes the open fail while another program has the file open for
  // writing, and keeps new writers out during the walk.
  if (files.CreateFile(path, kGenericRead, kFileShareRead, kOpenExisting, kFileAttributeNormal, &file)) {
    return ImageOutcome{State::kUnknown, 0, "the image file could not be opened"};
  }
  std::uint64_t size = 0;
  ImageOutcome outcome;
  if (files.GetFileSize(file, &size)) {
    outcome = ImageOutcome{State::kUnknown, 0, "the image file's size could not be read"};
  } else {
    // Uses the open file handle by reference, so it may only run before CloseHandle below.
    const ReadImageBytes read = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
      std::uint64_t at = 0;
      if (files.SetFilePointer(file, static_cast<std::int64_t>(offset), kFileBegin, &at) || at != offset) {
        return false;
      }
      std::size_t done = 0;
      // One ReadFile call may deliver fewer bytes than asked, so it repeats until the span is
      // full. Zero bytes means the file ended early and counts as a failure.
      while (done < out.size()) {
        std::uint32_t got = 0;
        if (files.ReadFile(file, out.data() + done, static_cast<std::uint32_t>(out.size() - done), &got) ||
            got == 0) {
          return false;
        }
        done += got;
      }
      return true;
    };
    outcome = ReadImageOutcome(size, read);
  }
  platform.handles().CloseHandle(file);
  return outcome;
}

FolderOutcome ReadFolderOutcome(Platform& platform, std::u16string_view installFolder, bool wow64) {
  FolderOutcome found;
  const std::size_t cut = installFolder.rfind(u'\\');
  // The last part of the path is the product name: "C:\Apps\Foo" gives "Foo". It selects the
  // registry key and later the log file, so it must equal the name used by RecordInstallation.
  found.productText = std::u16string(installFolder.substr(cut == std::u16string_view::npos ? 0 : cut + 1));
  found.wow64 = wow64;
  std::u16string recordedImage;
  {
    // Opened without creating it, so merely reading an outcome leaves no new key behind.
    ResultKey key(platform.registry(), found.productText, wow64, /*create=*/false);
    recordedImage = key.Text(kValueImage);
    found.launcherFolder = key.Text(kValueLauncherFolder);
  }
  found.image = FindImage(platform, installFolder, recordedImage);
  found.outcome = found.image.empty()
                      ? ImageOutcome{State::kUnknown, 0, "the install folder holds no image file"}
                      : ReadImageFile(platform, found.image);
  return found;
}

// Writes the log first, because the registry stores the path WriteLog returns, then the values,
// then the event.
void RecordOutcome(Platform& platform, const FolderOutcome& found) {
  const ImageOutcome& outcome = found.outcome;
  const std::u16string& product = found.productText;
  const std::u16string state = Utf16(DescribeOutcome(outcome));
  std::u16string detail = found.image.empty() ? std::u16string() : u"read from " + found.image;
  if (outcome.state == State::kUnknown) {
    detail += (detail.empty() ? u"" : u": ") + Utf16(outcome.reason);
  }

  const std::u16string time = Now(platform);
  // Gives a line such as "2000-02-29T00:00:00Z  Foo: updated (read from C:\Apps\Foo\disk.img)".
  std::u16string text =
      time + u"  " + product + u": " + state + (detail.empty() ? u"" : u" (" + detail + u")") + u"\r\n";
  if (!found.launcherFolder.empty()) {
    text += CopiedLog(platform, found.launcherFolder, kLauncherLogName, u" at the next start");
  }
  // Appends, which keeps the section RecordInstallation wrote.
  const std::u16string log = WriteLog(platform, product, text, /*fresh=*/false);

  ResultKey key(platform.registry(), product, found.wow64, /*create=*/true);
  if (key.valid()) {
    key.SetText(kValueState, state);
    // An exit code has meaning only for these two states. For the others the value is deleted so
    // that an older code does not stand beside the new state.
    if (outcome.state == State::kUpdated || outcome.state == State::kToolFailed) {
      key.SetNumber(kValueExitCode, outcome.exitCode);
    } else {
      key.Delete(kValueExitCode);
    }
    key.SetText(kValueTime, time);
    key.SetText(kValueProduct, product);
    if (!log.empty()) key.SetText(kValueLog, log);
  }
  // Sent even when the log or the registry key could not be written.
  Report(platform, EventFor(outcome),
         product + u": " + state + (detail.empty() ? u"." : u" (" + detail + u")."));
}

}  // namespace qb::updateresult
