// Reading a simulated machine's boot configuration as the Windows loaders
// read it.

#include <cstdio>
#include <exception>
#include <memory>

#include "base/case.h"
#include "common/codepage_codec.h"
#include "common/profile.h"
#include "testbed/machine/boot.h"
#include "testbed/sim/bcd_store.h"
#include "qb/platform.h"
#include "sim.h"

namespace qb::machine {

namespace {

using sim::ToUtf8;

// A path inside the simulated machine: it is opened through that machine's Platform, not on the
// host.
constexpr char16_t kBootIni[] = u"C:\\boot.ini";
constexpr char16_t kBootLoaderSection[] = u"boot loader";
constexpr char16_t kOperatingSystems[] = u"operating systems";

// Collects the file in pieces of up to 4096 bytes until a read brings none. *bytes is assigned
// only on success; an error text names the path.
std::string ReadWholeFile(Platform& platform, const std::u16string& path, std::vector<std::uint8_t>* bytes) {
  Handle file;
  // Sharing for writing lets the open succeed while another handle has the file open for writing.
  WinError e = platform.files().CreateFile(path, kGenericRead, kFileShareRead | kFileShareWrite, kOpenExisting,
                                           0, &file);
  if (e) return ToUtf8(path) + ": " + sim::DescribeError(e);
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[4096];
  for (;;) {
    std::uint32_t got = 0;
    e = platform.files().ReadFile(file, buffer, sizeof buffer, &got);
    if (e || got == 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  // Closed before the read's error is looked at, so both ways out release the handle; e still
  // holds the result of the last read.
  platform.handles().CloseHandle(file);
  if (e) return ToUtf8(path) + ": " + sim::DescribeError(e);
  *bytes = std::move(out);
  return "";
}

// NTLDR: a key that is a path on a drive ("C:\...\LoadQB.bin") names a
// boot-sector file; an ARC path ("multi(0)disk(0)rdisk(0)partition(1)\WINDOWS")
// names a Windows installation.
std::string ReadBootIni(const std::string& dir, const sim::Knobs& knobs, BootChoice* choice) {
  auto platform = sim::OpenMachine(dir);
  std::vector<std::uint8_t> bytes;
  std::string error = ReadWholeFile(*platform, kBootIni, &bytes);
  if (!error.empty()) return "Windows " + std::to_string(knobs.majorVersion) + ".x starts from c:\\boot.ini: " + error;
  ProfileFile ini(bytes, CodePageCodec(knobs.ansiCodePage));
  // Read only for the note below; nothing here waits.
  std::uint32_t timeout = ini.GetUnsigned(kBootLoaderSection, u"timeout", 0);
  auto lines = ini.ReadSection(kOperatingSystems);
  std::optional<std::u16string> key = ini.Find(kBootLoaderSection, u"default");
  if (!key || key->empty()) {
    // Without a default the loader takes the first line of the menu.
    if (lines.empty()) return "c:\\boot.ini has no \"default\" and no line in [operating systems]";
    // The line `C:\="Old system"` gives the key `C:\`. In a line without '=' find answers npos,
    // and substr then takes the whole line.
    key = lines.front().substr(0, lines.front().find(u'='));
  }
  // Stays unset when no line has the default's key, which is different from a line with an empty
  // text. Keys are compared without regard to ASCII case, and the first match wins.
  std::optional<std::u16string> value;
  for (const auto& line : lines) {
    std::size_t eq = line.find(u'=');
    if (eq != std::u16string::npos && EqualsIgnoreAsciiCase(line.substr(0, eq), *key)) {
      value = line.substr(eq + 1);
      // The size test keeps a lone quote from counting as both the opening and the closing one. A
      // value such as `"Windows" /fastdetect` does not end in a quote and is kept whole.
      if (value->size() >= 2 && value->front() == u'"' && value->back() == u'"')
        value = value->substr(1, value->size() - 2);
      break;
    }
  }
  choice->source = BootChoice::Source::kBootIni;
  choice->notes.push_back("c:\\boot.ini: default " + ToUtf8(*key) + ", timeout " + std::to_string(timeout) + " s" +
                          (timeout ? " (the menu would wait that long; not waited for here)" : ""));
  if (value) {
    choice->notes.push_back("c:\\boot.ini: its menu line reads \"" + ToUtf8(*value) + "\"");
  } else {
    choice->notes.push_back("c:\\boot.ini: the default has no line in [operating systems]");
  }
  // Tells the two kinds of key apart by their second and third characters: `C:\QB\a.bin` has `:\`
  // there, `multi(0)...` has "ul". For an ARC path choice->file stays empty, which Boot takes as
  // Windows starting.
  if (key->size() >= 3 && key->substr(1, 2) == u":\\") {
    if (key->front() != u'C' && key->front() != u'c') {
      return "c:\\boot.ini's default names drive " + ToUtf8(key->substr(0, 2)) +
             ", but this machine's disk holds only C:";
    }
    // Drops "C:" but keeps the backslash, so `C:\QB\a.bin` becomes `\QB\a.bin`, the form
    // LocateFile is given. The description falls back to the key when the menu has no line for it.
    choice->file = key->substr(2);
    choice->description = value ? *value : *key;
  }
  return "";
}

// An empty text with an empty choice->file is a success: the sequence is empty or its entry is a
// Windows loader. Boot calls this once to look and again with consume set, and compares the two
// files.
std::string ReadBootManager(const std::string& dir, bool consume, BootChoice* choice) {
  auto platform = sim::OpenMachine(dir);
  choice->source = BootChoice::Source::kBootManager;
  WinError e = 0;
  std::optional<sim::BootTarget> target =
      sim::NextBootTarget(platform->files(), platform->handles(), consume, &e);
  // Has to be tested before the target: an empty target means an empty sequence only when there
  // was no error.
  if (e) return "the boot configuration store cannot be read: " + sim::DescribeError(e);
  if (!target) {
    choice->notes.push_back("Boot Manager: the one-time boot sequence is empty");
    return "";
  }
  choice->entryId = target->id;
  char type[16];
  std::snprintf(type, sizeof type, "%08X", target->type);
  choice->notes.push_back("Boot Manager: one-time boot sequence starts " + ToUtf8(target->id) + " (\"" +
                          ToUtf8(target->description) + "\", type " + type + ", device " +
                          ToUtf8(target->device) + ", path " + ToUtf8(target->path) + ")" +
                          (consume ? "; the sequence is now cleared" : ""));
  // A Windows loader is no boot-sector file, so file stays empty, and its device and path are not
  // checked.
  if (target->type == sim::kBcdOsLoader) return "";
  if (target->type != sim::kBcdBootSector && target->type != sim::kBcdStartup) {
    return "the one-time boot sequence starts an object of type " + std::string(type) +
           ", which is neither a boot-sector application nor a Windows loader";
  }
  if (!EqualsIgnoreAsciiCase(target->device, u"partition=C:")) {
    return "the entry's device is \"" + ToUtf8(target->device) + "\"; this machine's disk holds only partition=C:";
  }
  // The test for an empty path comes first because front() needs at least one character.
  if (target->path.empty() || target->path.front() != u'\\') {
    return "the entry's path \"" + ToUtf8(target->path) + "\" is not a path from the root of its partition";
  }
  choice->file = target->path;
  // An entry without a description shows its identifier, so the armed boot manager still has a
  // text.
  choice->description = target->description.empty() ? target->id : target->description;
  return "";
}

}  // namespace

// Works on a local result and moves it out at the end, so *choice is unchanged after an error.
// Exceptions become error texts too, and Boot has only one kind of failure to handle.
std::string ReadBootChoice(const std::string& dir, bool consume, BootChoice* choice) {
  try {
    sim::Knobs knobs;
    std::string error;
    if (!sim::ReadKnobs(dir, &knobs, &error)) return error;
    BootChoice result;
    // Versions up to 5 use boot.ini, where consume has no effect; from 6 on the Boot Manager's
    // store decides.
    error = knobs.majorVersion <= 5 ? ReadBootIni(dir, knobs, &result) : ReadBootManager(dir, consume, &result);
    if (!error.empty()) return error;
    *choice = std::move(result);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace qb::machine
