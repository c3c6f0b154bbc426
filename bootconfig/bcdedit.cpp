#include "bootconfig/bcdedit.h"

#include "base/case.h"
#include "common/fixed_string.h"
#include "common/format.h"
#include "qb/codepage.h"

namespace qb::bootconfig {

BCDEdit::BCDEdit(Platform& platform, bool separateChunks)
    : CRedirector(platform), separateChunks_(separateChunks) {}

// The reader must not reach OnOutput once this part of the object is gone.
BCDEdit::~BCDEdit() { Close(); }

void BCDEdit::OnOutput(const char* text) {
  const std::string_view bytes(text);
  std::u16string wide;
  if (!MultiByteToUtf16(platform_.system().GetAnsiCodePage(), bytes, wide)) {
    wide.clear();
    for (unsigned char c : bytes) wide.push_back(c < 0x80 ? c : u'?');
  }
  output_ += wide;
  if (separateChunks_) output_ += u", ";
}

void BCDEdit::OnError(const char* text) { OnOutput(text); }

bool BCDEdit::RunTool(std::u16string_view arguments) {
  output_.clear();
  toolEnded_ = false;
  std::u16string system;
  if (platform_.files().GetSystemDirectory(&system)) return false;
  WidePath tool;
  WidePath commandLine;
  if (!Format(tool, u"%s\\%s", system, kToolName).ok() ||
      !Format(commandLine, u"%s%s", tool, arguments).ok()) {
    // A cut command line would run a different command.
    return false;
  }
  toolEnded_ = Open(commandLine.view());
  platform_.clock().Sleep(kRunPause);
  Close();
  return exitCode() == 0;
}

bool BCDEdit::HasBackup() {
  std::uint32_t attributes = 0;
  return platform_.files().GetFileAttributes(kBackupFile, &attributes) == kErrorSuccess;
}

namespace {

// Whether the file can be opened for reading and gives at least one byte.
bool HoldsBytes(Platform& platform, const char16_t* path) {
  Handle file;
  if (platform.files().CreateFile(path, kGenericRead, kFileShareRead, kOpenExisting,
                                  kFileAttributeNormal, &file) != kErrorSuccess) {
    return false;
  }
  ScopedHandle closer(platform.handles(), file);
  std::uint8_t first[16];
  std::uint32_t got = 0;
  return platform.files().ReadFile(file, first, sizeof first, &got) == kErrorSuccess && got > 0;
}

}  // namespace

bool BCDEdit::HasWholeBackup() { return HoldsBytes(platform_, kBackupFile); }

void BCDEdit::ExportBackup() {
  Files& files = platform_.files();
  // The tool writes the copy under a name of its own; only a whole copy
  // takes the backup's name, so a run cut short during the export never
  // leaves a backup that looks made.
  files.SetFileAttributes(kBackupTemporary, kFileAttributeNormal);
  files.DeleteFile(kBackupTemporary);
  WidePath arguments;
  Format(arguments, u" /export %s", kBackupTemporary);
  bool whole = RunTool(arguments.view()) && HoldsBytes(platform_, kBackupTemporary);
  if (whole) {
    files.SetFileAttributes(kBackupFile, kFileAttributeNormal);
    whole = files.MoveFileEx(kBackupTemporary, kBackupFile, kMoveFileReplaceExisting) ==
            kErrorSuccess;
  }
  if (!whole) {
    files.DeleteFile(kBackupTemporary);
    return;
  }
  files.SetFileAttributes(kBackupFile, kFileAttributeReadOnly | kFileAttributeHidden |
                                           kFileAttributeSystem | kFileAttributeArchive);
}

std::u16string BCDEdit::ParseEntryId() const {
  const std::u16string text = output();
  const std::size_t open = text.find(u'{');
  const std::size_t close = text.find(u'}');
  if (open == std::u16string::npos || close == std::u16string::npos || close < open) return {};
  return text.substr(open, close - open + 1);
}

bool BCDEdit::IsEntryId(std::u16string_view text) {
  return text.size() == 38 && text[0] == u'{' && text[9] == u'-' && text[14] == u'-' &&
         text[19] == u'-' && text[24] == u'-' && text[37] == u'}';
}

bool IsWellFormedEntryId(std::u16string_view text) {
  if (!BCDEdit::IsEntryId(text)) return false;
  for (std::size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) continue;
    const char16_t c = text[i];
    const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') ||
                     (c >= u'A' && c <= u'F');
    if (!hex) return false;
  }
  return true;
}

bool BCDEdit::CreateEntry(std::u16string_view loaderPath, const EntrySteps& steps) {
  // A whole backup is the store as it was before the first installation;
  // it is never replaced. One that is empty or cannot be read is no
  // backup.
  if (!HasWholeBackup()) ExportBackup();

  OsVersionInfo version;
  if (platform_.system().GetVersionEx(&version) || version.majorVersion != 6) return false;
  // The identifier is chosen here and recorded before the entry exists:
  // a run that ends at any point leaves no entry that nothing names.
  const std::u16string chosen = NewEntryId(platform_);
  if (steps.chosen && !steps.chosen(chosen)) return false;
  WidePath arguments;
  Format(arguments,
         version.minorVersion == 0 ? u" -create %s /d \"%s\" /application STARTUP"
                                   : u" -create %s /d \"%s\" /application BOOTSECTOR",
         chosen, kDescription);
  if (!RunTool(arguments.view())) return false;

  entryId_ = ParseEntryId();
  if (!IsEntryId(entryId_) || !EqualsIgnoreAsciiCase(entryId_, chosen)) {
    // The tool said something else than it was asked: whatever it made
    // under the chosen identifier goes again.
    DeleteEntry(chosen);
    return false;
  }

  auto step = [&](std::u16string_view pattern, std::u16string_view extra) {
    WidePath stepArguments;
    const bool formed = extra.empty() ? Format(stepArguments, pattern, entryId_).ok()
                                      : Format(stepArguments, pattern, entryId_, extra).ok();
    if (formed && RunTool(stepArguments.view())) return true;
    DeleteEntry(entryId_);
    return false;
  };
  if (!step(u" -set %s device partition=C:", {}) || !step(u" -set %s path \"%s\"", loaderPath)) {
    return false;
  }
  if (steps.beforeSequence && !steps.beforeSequence()) {
    DeleteEntry(entryId_);
    return false;
  }
  return step(u" -bootsequence %s /addfirst", {});
}

bool BCDEdit::DeleteEntry(std::u16string_view identifier) {
  WidePath arguments;
  if (!Format(arguments, u" /delete %s", identifier).ok()) return false;
  return RunTool(arguments.view());
}

bool BCDEdit::EntryExists(std::u16string_view identifier) {
  return QueryEntry(identifier) == EntryState::kExists;
}

EntryState BCDEdit::QueryEntry(std::u16string_view identifier) {
  WidePath arguments;
  if (!Format(arguments, u" /enum %s", identifier).ok()) return EntryState::kStoreNotReached;
  if (RunTool(arguments.view())) {
    const std::u16string parsed = ParseEntryId();
    return IsEntryId(parsed) && parsed == identifier ? EntryState::kExists : EntryState::kGone;
  }
  // The tool's failure texts are translated with Windows, so its answer is
  // not read; a store that lists its Boot Manager right after is one that
  // could be opened, and then the entry is what it could not find.
  if (!ToolEnded() || output().find(u"could not be opened") != std::u16string::npos) {
    return EntryState::kStoreNotReached;
  }
  return RunTool(u" /enum {bootmgr}") ? EntryState::kGone : EntryState::kStoreNotReached;
}

}  // namespace qb::bootconfig

namespace qb::bootconfig {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

std::u16string Trimmed(std::u16string_view text) {
  std::size_t from = 0;
  std::size_t to = text.size();
  while (from < to && IsBlank(text[from])) ++from;
  while (to > from && IsBlank(text[to - 1])) --to;
  return std::u16string(text.substr(from, to - from));
}

// The value of a listing line. The name stands first and holds no blank,
// whatever its language; a line that begins with blanks continues the list
// of the element above it and is a value alone.
std::u16string ValueOf(std::u16string_view line) {
  if (line.empty() || IsBlank(line.front())) return Trimmed(line);
  std::size_t at = 0;
  while (at < line.size() && !IsBlank(line[at])) ++at;
  return Trimmed(line.substr(at));
}

}  // namespace

bool BCDEdit::ListEntries(std::vector<ListedEntry>* entries) {
  if (!RunTool(u" /enum all")) return false;
  const std::u16string text = output();
  std::vector<ListedEntry> listed;
  // Each object is a title underlined with dashes, then its elements, the
  // identifier first, up to a blank line.
  bool inObject = false;
  bool first = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    const std::u16string_view line = std::u16string_view(text).substr(start, end - start);
    start = end + 1;
    const std::u16string trimmed = Trimmed(line);
    if (!trimmed.empty() && trimmed.find_first_not_of(u'-') == std::u16string::npos) {
      listed.push_back(ListedEntry{});
      inObject = true;
      first = true;
    } else if (trimmed.empty()) {
      inObject = false;
    } else if (inObject) {
      ListedEntry& entry = listed.back();
      const std::u16string value = ValueOf(line);
      if (first) {
        entry.identifier = value;
        first = false;
      } else {
        entry.values.push_back(value);
      }
    }
  }
  *entries = std::move(listed);
  return true;
}

}  // namespace qb::bootconfig
