// The "c:\boot.ini" line of Windows 5.x. The file is edited the way the
// profile-string calls edit it: each write reads the file, changes its one
// line and writes it back, with the file's attributes cleared meanwhile and
// given back afterwards.
#include <functional>
#include <vector>

#include "base/case.h"
#include "bootconfig/boot_entry.h"
#include "common/codepage_codec.h"
#include "common/format.h"
#include "common/profile.h"
#include "common/whole_file.h"

namespace qb::bootconfig {

namespace {

constexpr char16_t kOperatingSystems[] = u"operating systems";
constexpr char16_t kBootLoader[] = u"boot loader";
constexpr std::uint32_t kMinimumTimeout = 30;
// The longest first key the removal takes as the new default.
constexpr std::size_t kFirstKeyLimit = 80;

// One profile-string call: read, change, write back.
bool EditProfile(Platform& platform, const std::function<bool(ProfileFile&)>& edit) {
  std::vector<std::uint8_t> bytes;
  if (!ReadWholeFile(platform, kBootIniPath, &bytes)) return false;
  ProfileFile profile(bytes, CodePageCodec(platform.system().GetAnsiCodePage()));
  if (!edit(profile)) return false;
  return WriteWholeFile(platform, kBootIniPath, profile.Bytes(), kOpenExisting);
}

std::uint32_t ReadTimeout(Platform& platform) {
  std::vector<std::uint8_t> bytes;
  if (!ReadWholeFile(platform, kBootIniPath, &bytes)) return 0;
  ProfileFile profile(bytes, CodePageCodec(platform.system().GetAnsiCodePage()));
  return profile.GetUnsigned(kBootLoader, u"timeout", 0);
}

// Clears the file's attributes for the edit and gives them back at the end.
class AttributesCleared {
 public:
  explicit AttributesCleared(Files& files) : files_(files) {
    cleared_ = files_.GetFileAttributes(std::u16string(kBootIniPath), &remembered_) == kErrorSuccess &&
               files_.SetFileAttributes(std::u16string(kBootIniPath), kFileAttributeNormal) == kErrorSuccess;
  }
  ~AttributesCleared() {
    if (cleared_) files_.SetFileAttributes(std::u16string(kBootIniPath), remembered_);
  }
  bool cleared() const { return cleared_; }

 private:
  Files& files_;
  std::uint32_t remembered_ = 0;
  bool cleared_ = false;
};

// The entry's line: the install folder's short form and the loader's name,
// then the product text and the tail. False when the short form cannot be
// had or the line would not fit.
bool EntryLine(Files& files, std::u16string_view installFolder, std::u16string_view productText,
               WidePath& key, WideText& value) {
  std::u16string shortFolder;
  return files.GetShortPathName(std::u16string(installFolder), &shortFolder) == kErrorSuccess &&
         !shortFolder.empty() && Format(key, u"%s\\%s", shortFolder, kLoaderName).ok() &&
         Format(value, u"%s%s", productText, installation::kBootIniDescriptionTail).ok();
}

}  // namespace

bool HasBootIniEntry(Platform& platform, std::u16string_view installFolder,
                     std::u16string_view productText) {
  AttributesCleared attributes(platform.files());
  if (!attributes.cleared()) return false;
  WidePath key;
  WideText description;
  std::vector<std::uint8_t> bytes;
  if (!EntryLine(platform.files(), installFolder, productText, key, description) ||
      !ReadWholeFile(platform, kBootIniPath, &bytes)) {
    return false;
  }
  const ProfileFile profile(bytes, CodePageCodec(platform.system().GetAnsiCodePage()));
  WideText value;
  return profile.GetString(kOperatingSystems, key.view(), u"", value) != 0 &&
         EqualsIgnoreLatin1Case(value, description);
}

bool AddBootIniEntry(RouteInstallation& install) {
  Platform& platform = install.platform();
  bool registered = false;
  bool written = false;
  {
    AttributesCleared attributes(platform.files());
    WidePath key;
    WideText value;
    std::vector<std::uint8_t> before;
    if (!attributes.cleared() ||
        !EntryLine(platform.files(), install.InstallFolder(), install.ProductText(), key, value) ||
        !ReadWholeFile(platform, kBootIniPath, &before)) {
      install.RecordError(kBootIniError);
      return false;
    }
    // The file as it was: a route that fails once it has begun to write
    // (the line, a raised time-out, a write cut short) puts it back whole,
    // so the menu is the one it found.
    bool ready = EditProfile(platform, [&](ProfileFile& profile) {
      return profile.WriteString(kOperatingSystems, key.view(), value.view());
    });
    if (ready && ReadTimeout(platform) < kMinimumTimeout) {
      // A menu that does not wait leaves the user no time to pick Windows
      // after the update.
      ready = EditProfile(platform, [](ProfileFile& profile) {
        return profile.WriteString(kBootLoader, u"timeout", u"30");
      });
    }
    // The line starts nothing until it is the default: the uninstaller
    // that takes it back is registered first.
    registered = ready && install.RegisterUninstaller();
    written = registered && EditProfile(platform, [&](ProfileFile& profile) {
                return profile.WriteString(kBootLoader, u"default", key.view());
              });
    if (!written) WriteWholeFile(platform, kBootIniPath, before, kOpenExisting);
  }
  if (!written) {
    if (registered) install.UnregisterUninstaller();
    install.RecordError(kBootIniError);
    return false;
  }
  install.AskRestart();
  return true;
}

bool RemoveBootIniEntry(Platform& platform, std::u16string_view installFolder) {
  AttributesCleared attributes(platform.files());
  if (!attributes.cleared()) return false;
  std::u16string shortFolder;
  if (platform.files().GetShortPathName(std::u16string(installFolder), &shortFolder) ||
      shortFolder.empty()) {
    return false;
  }

  std::vector<std::uint8_t> bytes;
  if (ReadWholeFile(platform, kBootIniPath, &bytes)) {
    ProfileFile profile(bytes, CodePageCodec(platform.system().GetAnsiCodePage()));
    const std::vector<std::u16string> lines = profile.ReadSection(kOperatingSystems);
    if (!lines.empty()) {
      // The section is read into 255 characters; the first key is what
      // precedes the first line's "=", at most 80 characters of it.
      const std::u16string first = lines.front().substr(0, kTextCapacity - 1);
      const std::u16string key = first.substr(0, std::min(first.find(u'='), kFirstKeyLimit));
      if (!key.empty()) {
        EditProfile(platform, [&](ProfileFile& edited) {
          return edited.WriteString(kBootLoader, u"default", key);
        });
      }
    }
  }

  WidePath key;
  if (!Format(key, u"%s\\%s", shortFolder, kLoaderName).ok()) return false;
  // The profile call answers success for a key that is not there, and so
  // does this removal: a line already taken out is a line removed.
  return EditProfile(platform, [&](ProfileFile& profile) {
    profile.DeleteKey(kOperatingSystems, key.view());
    return true;
  });
}

}  // namespace qb::bootconfig

namespace qb::bootconfig {

namespace {

}  // namespace

void RemoveLeftoverBootIniLines(Platform& platform, std::u16string_view installFolder) {
  Files& files = platform.files();
  AttributesCleared attributes(files);
  if (!attributes.cleared()) return;
  // The keys are short paths; both names of the product folder are 8.3
  // names already, which the short form keeps as they are.
  const std::u16string_view productFolder = installation::kProductFolder;
  std::u16string ownFolder;
  if (files.GetShortPathName(std::u16string(installFolder), &ownFolder)) ownFolder.clear();
  const std::u16string loaderTail = u"\\" + std::u16string(kLoaderName);

  std::vector<std::uint8_t> bytes;
  if (!ReadWholeFile(platform, kBootIniPath, &bytes)) return;
  ProfileFile profile(bytes, CodePageCodec(platform.system().GetAnsiCodePage()));
  std::vector<std::u16string> doomed;
  std::u16string firstKept;
  for (const std::u16string& line : profile.ReadSection(kOperatingSystems)) {
    const std::u16string key = line.substr(0, line.find(u'='));
    bool ours = false;
    if (key.size() > productFolder.size() + 1 + loaderTail.size() &&
        EqualsIgnoreAsciiCase(std::u16string_view(key).substr(0, productFolder.size()), productFolder) &&
        key[productFolder.size()] == u'\\' &&
        EqualsIgnoreAsciiCase(std::u16string_view(key).substr(key.size() - loaderTail.size()), loaderTail)) {
      const std::u16string folder = key.substr(0, key.size() - loaderTail.size());
      std::uint32_t folderAttributes = 0;
      // Another product's line stays while its folder is there.
      ours = (!ownFolder.empty() && EqualsIgnoreAsciiCase(folder, ownFolder)) ||
             files.GetFileAttributes(folder, &folderAttributes) != kErrorSuccess;
    }
    if (ours) {
      doomed.push_back(key);
    } else if (firstKept.empty()) {
      firstKept = key.substr(0, kFirstKeyLimit);
    }
  }
  if (doomed.empty()) return;
  WideText current;
  profile.GetString(kBootLoader, u"default", u"", current);
  bool defaultDoomed = false;
  for (const std::u16string& key : doomed) {
    if (EqualsIgnoreAsciiCase(current.view(), key)) defaultDoomed = true;
    profile.DeleteKey(kOperatingSystems, key);
  }
  if (defaultDoomed && !firstKept.empty()) profile.WriteString(kBootLoader, u"default", firstKept);
  WriteWholeFile(platform, kBootIniPath, profile.Bytes(), kOpenExisting);
}

}  // namespace qb::bootconfig
