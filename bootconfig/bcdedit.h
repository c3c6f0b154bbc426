// The boot configuration store through the Windows tool "BCDEdit.exe" in
// the system folder, run hidden through CRedirector.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bootconfig/boot_entry.h"
#include "bootconfig/entry_steps.h"
#include "bootconfig/redirector.h"

namespace qb::bootconfig {

class BCDEdit : public CRedirector {
 public:
  static constexpr char16_t kToolName[] = u"BCDEdit.exe";
  static constexpr char16_t kBackupFile[] = u"C:\\Backup.bcd";
  // Where the export goes until it is known to be whole.
  static constexpr char16_t kBackupTemporary[] = u"C:\\Backup.bcd.new";
  static constexpr char16_t kDescription[] = u"MS-DOS";
  // The pause after each run of the tool.
  static constexpr std::uint32_t kRunPause = 1000;

  // `separateChunks`: the uninstaller's form, which puts ", " after every
  // chunk of output.
  BCDEdit(Platform& platform, bool separateChunks);
  ~BCDEdit() override;

  void OnOutput(const char* text) override;
  void OnError(const char* text) override;

  // Runs the tool with `arguments` (each beginning with a blank). True when
  // it ended with exit code 0; output() then holds what it printed.
  bool RunTool(std::u16string_view arguments);
  // Whether the last RunTool started the tool and saw it end in time.
  bool ToolEnded() const { return toolEnded_; }
  bool HasBackup();
  // Whether "C:\Backup.bcd" can be opened and holds at least one byte.
  bool HasWholeBackup();
  // Exports the store to "C:\Backup.bcd.new", and only once that is a
  // whole copy gives it the backup's name (replacing what was there) and
  // makes it read-only, hidden and system.
  void ExportBackup();
  // The text from the first "{" through the first "}" of the output, or
  // empty.
  std::u16string ParseEntryId() const;
  // 38 characters, braces first and last, "-" at 9, 14, 19 and 24.
  static bool IsEntryId(std::u16string_view text);
  // `loaderPath`: the loader's path on C: without the drive. True when the
  // entry exists and is first in the one-time boot sequence. `steps` run
  // between the tool's runs (entry_steps.h).
  bool CreateEntry(std::u16string_view loaderPath, const EntrySteps& steps = {});
  std::u16string GetEntryId() const { return entryId_; }
  bool DeleteEntry(std::u16string_view identifier);
  // True when the tool lists an entry with exactly this identifier.
  bool EntryExists(std::u16string_view identifier);
  // kExists as EntryExists; kGone only when the tool ran, could not list
  // the entry, and could list the Boot Manager of the same store.
  EntryState QueryEntry(std::u16string_view identifier);

  // Every object of the store as " /enum all" lists it; false when the
  // tool cannot list them.
  bool ListEntries(std::vector<ListedEntry>* entries);

  std::u16string output() const { return output_; }

 private:
  bool separateChunks_;
  // Appended on the reader thread, read on the caller's once Close has
  // returned there (the reader has ended by then).
  std::u16string output_;
  std::u16string entryId_;
  bool toolEnded_ = false;
};

// The identifier form in full: the braces, hyphens at 9, 14, 19 and 24,
// and 32 hexadecimal digits. Identifiers that come back from outside the
// program (the registry record) must have it before they reach a command
// line.
bool IsWellFormedEntryId(std::u16string_view text);

}  // namespace qb::bootconfig
