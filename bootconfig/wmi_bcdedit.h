// The boot configuration store through the WMI provider ("ROOT\WMI",
// classes BcdStore and BcdObject): what a 32-bit program uses on 64-bit
// Windows. Every step writes its line to the diagnostic output.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bootconfig/boot_entry.h"
#include "bootconfig/entry_steps.h"
#include "bootconfig/redirector.h"

namespace qb::bootconfig {

// Where the diagnostic lines go; standard output unless a caller says
// otherwise.
using DiagnosticSink = std::function<void(std::string_view line)>;
DiagnosticSink StandardOutputSink();

class WMIBCDEdit : public CRedirector {
 public:
  // The published identifiers and values of the boot configuration schema.
  static constexpr std::int32_t kBootSectorApplication = 0x10400008;
  static constexpr std::int32_t kApplicationPath = 0x12000002;
  static constexpr std::int32_t kApplicationDevice = 0x11000001;
  static constexpr std::int32_t kPartitionDevice = 2;
  static constexpr std::int32_t kDescription = 0x12000004;
  static constexpr std::int32_t kPreferredLocale = 0x12000005;
  static constexpr std::int32_t kBootSequence = 0x24000002;
  static constexpr char16_t kBootManagerId[] = u"{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
  static constexpr char16_t kEntryDescription[] = u"My New Entry";
  static constexpr char16_t kLocale[] = u"en-US";

  explicit WMIBCDEdit(Platform& platform, DiagnosticSink sink = StandardOutputSink());
  ~WMIBCDEdit() override;

  // `loaderPath`: the loader's path on C: without the drive. True when the
  // entry has its path, device, description and locale and is first in the
  // one-time sequence; a step that fails after the creation deletes the new
  // entry again. `steps` run between the provider's calls (entry_steps.h).
  bool CreateEntry(std::u16string_view loaderPath, const EntrySteps& steps = {});
  std::u16string GetEntryId() const { return entryId_; }
  // True when the store opens an object with this identifier.
  bool EntryExists(std::u16string_view identifier);
  // kGone only when the provider was reached and OpenObject ran and
  // answered that there is no such object.
  EntryState QueryEntry(std::u16string_view identifier);
  // True when the store deleted it.
  bool DeleteEntry(std::u16string_view identifier);
  // The store's boot-sector applications with their paths and
  // descriptions ("EnumerateObjects", then "GetElement" of each); false when
  // the store cannot be listed.
  bool ListEntries(std::vector<ListedEntry>* entries);

  // "SetStringElement" on the object at `path`; the call's ReturnValue.
  static bool PutStringElement(WmiServices& services, const char16_t* className,
                               const std::u16string& path, std::int32_t type,
                               std::u16string_view text);

 private:
  class Session;
  void Write(std::string_view line) const;

  DiagnosticSink sink_;
  std::u16string entryId_;
};

}  // namespace qb::bootconfig
