// The installation state and the reading of Setup.ini.
#include <array>
#include <vector>

#include "base/case.h"
#include "common/format.h"
#include "common/codepage_codec.h"
#include "common/profile.h"
#include "installer/file_io.h"
#include "installer/install.h"
#include "qb/codepage.h"

namespace qb::installer {
namespace {

// Windows keeps these names for devices in every folder, with any extension
// and with blanks before the extension ("CON .txt"); it takes the
// superscript digits of its code pages for digits (COM\u00B9).
bool IsReservedDeviceName(std::u16string_view name) {
  std::u16string_view stem = name.substr(0, name.find(u'.'));
  while (!stem.empty() && stem.back() == u' ') stem.remove_suffix(1);
  static constexpr std::array<std::u16string_view, 6> kPlain = {u"CON", u"PRN", u"AUX", u"NUL",
                                                                u"CONIN$", u"CONOUT$"};
  for (std::u16string_view reserved : kPlain) {
    if (EqualsIgnoreAsciiCase(stem, reserved)) return true;
  }
  if (stem.size() != 4 || (!EqualsIgnoreAsciiCase(stem.substr(0, 3), u"COM") &&
                           !EqualsIgnoreAsciiCase(stem.substr(0, 3), u"LPT"))) {
    return false;
  }
  const char16_t digit = stem[3];
  return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
         digit == u'\u00B3';
}

// The process-wide position in [Additional Files].
unsigned additionalFileCounter = 0;

}  // namespace

bool IsPlainName(std::u16string_view name) {
  if (name.empty()) return false;
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case u'\\': case u'/': case u':': case u'*': case u'?':
      case u'"': case u'<': case u'>': case u'|':
        return false;
      default:
        break;
    }
  }
  // Windows drops trailing dots and blanks, and "." is the folder itself.
  if (name.back() == u'.' || name.back() == u' ' || name.front() == u' ') return false;
  return !IsReservedDeviceName(name);
}

Install::Install(Platform& platform, std::u16string_view sourceFolder, CLogError* errors)
    : platform_(platform), messages_(platform), errors_(errors) {
  sourceFolder_.Assign(sourceFolder);
  // A path cut at the buffer would name another file: leave it empty, so
  // the configuration cannot be read at all.
  WideText path;
  if (Format(path, u"%s\\%s", sourceFolder_, std::u16string_view(u"Setup.ini")).ok()) {
    configurationPath_.Assign(path.view());
  }
}

Install::~Install() = default;

void Install::SetParts(std::unique_ptr<ImagePreparation> preparation) {
  preparation_ = std::move(preparation);
}

bool Install::JoinPath(WidePath& out, std::u16string_view folder, std::u16string_view name) {
  return !folder.empty() && Format(out, u"%s\\%s", folder, name).ok();
}

int Install::ShowBox(std::u16string_view text, std::u16string_view caption, std::uint32_t style) {
  return platform_.ui().MessageBox(std::u16string(text), std::u16string(caption), style);
}

void Install::DebugBox(std::u16string_view text) {
  if (debug_) ShowBox(text, u"Debug", kMbOk);
}

bool Install::ReadProfileString(std::u16string_view section, std::u16string_view key,
                                std::u16string_view fallback, WideText& out) const {
  std::vector<std::uint8_t> bytes;
  if (configurationPath_.empty() ||
      !ReadWholeFile(platform_, configurationPath_.str(), &bytes)) {
    out.Assign(fallback);
    return !out.empty();
  }
  const unsigned codePage = platform_.system().GetAnsiCodePage();
  const AnsiCodec codec = CodePageCodec(codePage);
  const ProfileFile profile(bytes, codec);
  return profile.GetString(section, key, fallback, out) != 0;
}

void Install::RewriteSetupIniForOldSystems() {
  WidePath rewritten;
  if (!JoinPath(rewritten, sourceFolder_, u"Setup2.ini")) return;
  std::vector<std::uint8_t> bytes;
  if (!ReadWholeFile(platform_, configurationPath_.str(), &bytes) || bytes.size() < 2) return;
  // The same file with an empty UTF-16LE line after the byte-order mark.
  std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + 2);
  for (std::uint8_t b : {0x0D, 0x00, 0x0A, 0x00}) out.push_back(b);
  out.insert(out.end(), bytes.begin() + 2, bytes.end());
  if (!WriteWholeFile(platform_, rewritten.str(), out)) return;
  Files& files = platform_.files();
  files.DeleteFile(configurationPath_.str());
  files.MoveFileEx(rewritten.str(), configurationPath_.str(), 0);
}

void Install::LanguageSection(WideText& name) const {
  std::u16string_view section = u"English";
  switch (PrimaryLangId(languageId_)) {
    case 0x04:
      section = SubLangId(languageId_) == 2 ? u"Simplified Chinese" : u"Traditional Chinese";
      break;
    case 0x07: section = u"German"; break;
    case 0x09: section = u"English"; break;
    case 0x0A: section = u"Spanish"; break;
    case 0x0C: section = u"French"; break;
    case 0x10: section = u"Italian"; break;
    case 0x11: section = u"Japanese"; break;
    case 0x12: section = u"Korean"; break;
    case 0x16: section = u"Portuguese"; break;
    case 0x1D: section = u"Swedish"; break;
    default: break;
  }
  name.Assign(section);
}

Choice Install::ParseChoice(std::u16string_view text, Choice fallback, bool silent) {
  if (EqualsIgnoreAsciiCase(text, u"YES") || EqualsIgnoreAsciiCase(text, u"Y")) return Yes;
  if (EqualsIgnoreAsciiCase(text, u"NO") || EqualsIgnoreAsciiCase(text, u"N")) return No;
  if (silent) return fallback;
  if (EqualsIgnoreAsciiCase(text, u"ASK") || EqualsIgnoreAsciiCase(text, u"A")) return Ask;
  return fallback;
}

bool Install::ProductTextFits(std::u16string_view product, const WidePath& folder) const {
  // The boot-time messages are formatted with the product text, and the
  // emulator fills their first "%s".
  if (product.find(u'%') != std::u16string_view::npos) return false;
  WideText keyName;
  if (!Format(keyName, kUninstallKeyPattern, product).ok()) return false;
  // The command names an uninstaller copy that does not exist yet; its
  // name always has the same length.
  WidePath folderOfCopy;
  WidePath copy;
  WideText command;
  if (UninstallerFolder(/*create=*/false, folderOfCopy) &&
      (!Format(copy, u"%s\\unins000.exe", folderOfCopy).ok() ||
       !Format(command, u"\"%s\" %s", copy, folder).ok())) {
    return false;
  }
  if (majorVersion_ >= 6 && !is64Bit_) {
    // The longest command line the tool route runs sets the loader's path.
    std::u16string system;
    WidePath commandLine;
    const std::u16string sampleId(38, u'0');
    if (platform_.files().GetSystemDirectory(&system) == kErrorSuccess &&
        !Format(commandLine, u"%s\\BCDEdit.exe -set %s path \"%s\\%s\"", system, sampleId,
                folder.view().substr(2), kLoaderName)
             .ok()) {
      return false;
    }
  }
  if (majorVersion_ <= 5) {
    // The line's key holds the install folder's 8.3 form, whose last
    // component has at most 12 characters.
    WideText line;
    const std::u16string_view shortName = product.substr(0, 12);
    if (!Format(line, u"%s\\%s\\%s=%s%s", kProductFolder, shortName, kLoaderName, product,
                kBootIniDescriptionTail)
             .ok()) {
      return false;
    }
  }
  return true;
}

bool Install::ReadSetupIni(bool silent) {
  OsVersionInfo version;
  if (platform_.system().GetVersionEx(&version) == kErrorSuccess &&
      version.platformId == kVerPlatformWin32Nt && version.majorVersion <= 4) {
    RewriteSetupIniForOldSystems();
  }

  WideText section;
  LanguageSection(section);
  WideText product;
  if (!ReadProfileString(section, u"Text", u"", product)) return false;
  // The product text becomes a folder, registry key and value names and a
  // part of command lines: only a plain folder name will do, and the folder
  // must fit its buffer.
  WidePath folder;
  if (!IsPlainName(product) || !Format(folder, u"%s\\%s", kProductFolder, product).ok() ||
      !ProductTextFits(product, folder)) {
    return false;
  }
  productText_ = product;
  errors_->SetCaption(productText_);
  installFolder_ = folder;

  WideText image;
  const std::u16string_view imageKey = majorVersion_ >= 6 ? u"VistaImageFile" : u"ImageFile";
  if (!ReadProfileString(u"Setup", imageKey, u"", image) || !IsPlainName(image)) return false;
  // The image lies beside the package's own files in the source folder and
  // beside the boot programs in the install folder: it cannot be one of them.
  for (std::u16string_view own : {std::u16string_view(u"Setup.exe"), std::u16string_view(u"Setup.ini"),
                                  kUninstallerName, kLoaderName, kEmulatorName}) {
    if (EqualsIgnoreAsciiCase(image.view(), own)) return false;
  }
  imageFileName_ = image;

  // The additional files are copied by name into the install folder; one
  // that is not a plain name makes the whole configuration unusable before
  // anything is touched.
  for (unsigned n = 1;; ++n) {
    WideText key;
    WideText name;
    Format(key, u"File%u", n);
    if (!ReadProfileString(u"Additional Files", key, u"", name)) break;
    if (!IsPlainName(name)) return false;
  }

  const std::u16string_view options = silent ? u"Silent" : u"Setup";
  WideText value;
  ReadProfileString(options, u"RemoveOld", u"YES", value);
  removeOld_ = ParseChoice(value, Yes, silent);
  ReadProfileString(options, u"RemoveNextReboot", u"YES", value);
  removeNextReboot_ = ParseChoice(value, Yes, silent);
  ReadProfileString(options, u"Reboot", u"NO", value);
  reboot_ = ParseChoice(value, No, silent);
  return true;
}

bool Install::NextAdditionalFile(WideText& name) {
  ++additionalFileCounter;
  WideText key;
  Format(key, u"File%u", additionalFileCounter);
  return ReadProfileString(u"Additional Files", key, u"", name);
}

}  // namespace qb::installer
