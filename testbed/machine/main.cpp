// machine: create, inspect and use a simulated Windows machine folder.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/case.h"
#include "base/little_endian.h"
#include "boot.h"
#include "next_start.h"
#include "options.h"
#include "testbed/sim/bcd_store.h"
#include "qb/platform.h"
#include "sim.h"

namespace {

using qb::sim::FromUtf8;
using qb::sim::ToUtf8;

// Command-line front end for working on a simulated machine kept in a host folder. Main takes the
// verb from the first argument and the folder from the second, then hands the rest to Show, Run or
// a function of the sim and boot modules. What a machine remembers between invocations lies in its
// folder, so each verb reads it anew from there. Most helpers report failure as a text in which
// empty means success. Usage and Fail turn such a text into an error line and the exit status,
// which the verbs return unchanged.
const char kUsage[] =
    "usage:\n"
    "  machine create DIR [OPTIONS]\n"
    "  machine show DIR\n"
    "  machine put DIR HOSTFILE 'C:\\path\\name'\n"
    "  machine get DIR 'C:\\path\\name' HOSTFILE\n"
    "  machine run DIR [--cwd 'C:\\dir'] [--system] 'C:\\path\\program' [ARGS...]\n"
    "  machine boot DIR [OPTIONS]\n"
    "  machine start DIR [--logon none|user|admin]\n"
    "  machine junction DIR 'C:\\path\\folder'\n"
    "  machine encrypt DIR 'C:\\path'\n"
    "  machine --help\n";

// The text is itself a printf format: its three %s take, in order, the usage text, the create
// options and the boot help. A literal percent sign added here has to be written as %%, and a
// section moved past another needs the arguments reordered too.
void PrintHelp() {
  std::printf(
      "machine: a simulated Windows PC in a folder, for the host build of the programs.\n\n"
      "%s\n"
      "create DIR   makes a new machine in DIR (missing or empty). Without options it is\n"
      "             Windows 6.1, 32-bit, language 0x0409, code page 1252, administrator,\n"
      "             on AC power, first disk \"STX SK5000MRQV-83C0PN\". C: is the FAT32\n"
      "             partition of DIR/disk.img and holds the Windows\n"
      "             and system folders (C:\\WINNT\\system32 on 5.0, C:\\WINDOWS\\system32\n"
      "             otherwise), the all-users application-data folder and, on 5.x, a\n"
      "             read-only, hidden, system c:\\boot.ini. Options:\n"
      "%s\n"
      "show DIR     prints the knobs, the registry (both views on 64-bit Windows), the\n"
      "             message boxes shown, restart requests, privilege changes and the\n"
      "             files to delete at the next restart.\n"
      "put          copies a regular host file onto C: (creating missing folders; an\n"
      "             existing file keeps its attributes).\n"
      "get          copies a file from C: to the host, writing into an existing target\n"
      "             as cp does (a device such as /dev/null takes the bytes).\n"
      "run          starts a program that lies on C:, as the machine's processes start\n"
      "             programs, with ARGS after its name on the command line; the current\n"
      "             directory is --cwd, else the program's folder. Its output goes to this\n"
      "             terminal. The last line printed is \"exit code: N\", N being the whole\n"
      "             32-bit code. The tool then exits with 0 when N is 0, else 1.\n"
      "             --system starts it as SYSTEM outside any window station a user sees,\n"
      "             as a deployment tool's service starts programs.\n"
      "%s\n"
      "start DIR    plays the next Windows start: the deletions recorded for the restart\n"
      "             are carried out; the service manager starts every auto-start service\n"
      "             as SYSTEM, before any logon; then --logon: admin (the default) logs on\n"
      "             an administrator, whose logon removes and runs every RunOnce command\n"
      "             (both registry views on 64-bit Windows); user logs on a standard user,\n"
      "             which runs none of them; none logs on no one. Each command, service and\n"
      "             exit code is printed.\n"
      "junction     marks an existing folder of C: as a reparse point, as a junction a\n"
      "             user made would look (its attributes carry 400h).\n"
      "encrypt      encrypts an existing file or folder of C: as Windows' file encryption\n"
      "             does: its attributes carry 4000h, a file's sectors on the disk hold\n"
      "             other bytes, and what is made in the folder later is encrypted too.\n\n"
      "Exit status: 0 done, 1 failed, 2 bad command line.\n",
      kUsage, qb::machine::CreateOptionsHelp(), qb::machine::kBootHelp);
}

// Returns 2 so that callers can write "return Usage(...)". An empty message skips the error line
// and prints just the usage text. Everything goes to stderr, which leaves stdout to real results.
int Usage(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "machine: %s\n", message.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// Status 1 means the command line was understood but the work failed; unlike Usage, this does not
// repeat the usage text.
int Fail(const std::string& message) {
  std::fprintf(stderr, "machine: %s\n", message.c_str());
  return 1;
}

// The width is a minimum number of digits, filled with zeros: Hex(0x409, 4) gives "0x0409", and
// Hex(0x409) gives "0x409". The widest number takes 8 digits, so prefix, digits and terminator
// need 11 of the 16 bytes at the widths used here.
std::string Hex(std::uint32_t v, int width = 0) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", width, v);
  return buf;
}

// Serves both the scripted answers and the transcript in Show, so the two lists can be compared
// word for word. A code without a name here is printed as its decimal number rather than dropped.
std::string AnswerName(int id) {
  switch (id) {
    case qb::kIdOk: return "ok";
    case qb::kIdCancel: return "cancel";
    case qb::kIdAbort: return "abort";
    case qb::kIdRetry: return "retry";
    case qb::kIdIgnore: return "ignore";
    case qb::kIdYes: return "yes";
    case qb::kIdNo: return "no";
    case qb::kIdTryAgain: return "tryagain";
    case qb::kIdContinue: return "continue";
    default: return std::to_string(id);
  }
}

// Known types are printed in readable form; whatever does not fit, such as an unlisted type or a
// REG_DWORD of the wrong length, leaves the switch and is shown as its type number and raw bytes.
std::string ValueText(const qb::sim::RegistryValueRecord& v) {
  switch (v.type) {
    case qb::kRegSz:
      return "REG_SZ \"" + ToUtf8(qb::RegSzText(v.data)) + "\"";
    case qb::kRegExpandSz:
      return "REG_EXPAND_SZ \"" + ToUtf8(qb::RegSzText(v.data)) + "\"";
    case qb::kRegDword:
      // Load32 needs four bytes, so a value of another length must not reach it; the break sends
      // it to the hex dump instead.
      if (v.data.size() == 4) {
        return "REG_DWORD " + Hex(qb::Load32(v.data.data()));
      }
      break;
    case qb::kRegMultiSz: {
      std::string out = "REG_MULTI_SZ";
      std::u16string current;
      // The index counts bytes and moves by one UTF-16 unit. Testing i + 1 keeps both bytes of a
      // unit inside the data, so empty data gives no pass and an odd last byte is never read as
      // half a unit.
      for (std::size_t i = 0; i + 1 < v.data.size(); i += 2) {
        const char16_t c = qb::Load16(v.data.data(), i);
        if (c) {
          current.push_back(c);
        } else {
          // Each zero unit closes one string. Data holding a, 0, b, 0, 0 therefore prints as "a"
          // "b" "", the last empty pair being the zero that ends the list.
          out += " \"" + ToUtf8(current) + "\"";
          current.clear();
        }
      }
      return out;
    }
    default:
      break;
  }
  std::string out = "type " + std::to_string(v.type) + " hex";
  static const char kDigits[] = "0123456789abcdef";
  for (auto b : v.data) {
    out.push_back(' ');
    // High half first, then low: byte 0xAF becomes "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

void PrintKeys(const std::vector<qb::sim::RegistryKeyRecord>& keys) {
  for (const auto& k : keys) {
    std::printf("  %s\n", ToUtf8(k.path).c_str());
    for (const auto& v : k.values) {
      // A registry key's default value has an empty name. It is shown without quotes, which sets
      // it apart from a value that is really named (default).
      std::string name = v.name.empty() ? "(default)" : "\"" + ToUtf8(v.name) + "\"";
      std::printf("    %s = %s\n", name.c_str(), ValueText(v).c_str());
    }
  }
}

// The boot configuration as the Windows loaders see it: c:\boot.ini's
// sections on 5.x; on 6.x every entry of the store, and the Boot Manager's
// menu order and one-time sequence.
void PrintBootConfiguration(qb::Platform& platform, const qb::sim::Knobs& k) {
  // The store exists from version 6 on, the same boundary that InstallBcdTool uses; the two tests
  // have to change together.
  if (k.majorVersion <= 5) {
    std::printf("\nBoot configuration: c:\\boot.ini\n");
    qb::Handle file;
    qb::WinError e = platform.files().CreateFile(u"C:\\boot.ini", qb::kGenericRead,
                                                 qb::kFileShareRead | qb::kFileShareWrite,
                                                 qb::kOpenExisting, 0, &file);
    // A file that cannot be opened is reported in the listing and nothing more: the function
    // returns no status, so Show goes on with the registry.
    if (e) {
      std::printf("  %s\n", qb::sim::DescribeError(e).c_str());
      return;
    }
    std::string text;
    char buffer[4096];
    // ReadFile returns an error code, zero for success, and reports the end of the file as success
    // with no bytes. Either one ends the loop, and the text gathered so far is still printed.
    for (;;) {
      std::uint32_t got = 0;
      if (platform.files().ReadFile(file, buffer, sizeof buffer, &got) || got == 0) break;
      text.append(buffer, got);
    }
    platform.handles().CloseHandle(file);
    // Section headers at the margin, their lines beneath them.
    for (std::size_t start = 0; start < text.size();) {
      // A last line without a newline runs to the end of the text; start then becomes size + 1 and
      // the loop stops.
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Empty lines are skipped, which also makes sure that line[0] exists when it is tested for a
      // bracket.
      if (!line.empty()) std::printf("  %s%s\n", line[0] == '[' ? "" : "  ", line.c_str());
      start = end + 1;
    }
    return;
  }
  std::printf("\nBoot configuration: the store (%s)\n",
              k.wow64 ? "the 64-bit system folder's bcdstore.txt" : "the system folder's bcdstore.txt");
  qb::sim::BcdStore store(platform.files(), platform.handles());
  if (qb::WinError e = store.Open()) {
    std::printf("  cannot be read: %s\n", qb::sim::DescribeError(e).c_str());
    return;
  }
  // Find yields null for an element that an object does not carry, hence the pointer test before
  // the text is used.
  auto text = [](const qb::sim::BcdObject& o, std::uint32_t type) {
    const qb::sim::BcdElement* e = o.Find(type);
    return e ? ToUtf8(e->text) : std::string("(none)");
  };
  // Takes a pointer, unlike the lambda above, because the Boot Manager itself may be absent from
  // the store. A missing object, a missing element and an element with no ids all print as
  // "empty".
  auto list = [](const qb::sim::BcdObject* o, std::uint32_t type) {
    const qb::sim::BcdElement* e = o ? o->Find(type) : nullptr;
    std::string out;
    if (e) {
      for (const auto& id : e->ids) out += (out.empty() ? "" : ", ") + ToUtf8(id);
    }
    return out.empty() ? std::string("empty") : out;
  };
  for (const auto& o : store.objects()) {
    std::printf("  %s %s (type %s)\n    description \"%s\", device %s, path %s\n", ToUtf8(o.id).c_str(),
                ToUtf8(qb::sim::BcdObjectTypeTitle(o.type)).c_str(), Hex(o.type, 8).c_str(),
                text(o, qb::sim::kBcdDescription).c_str(), text(o, qb::sim::kBcdApplicationDevice).c_str(),
                text(o, qb::sim::kBcdApplicationPath).c_str());
  }
  const qb::sim::BcdObject* manager = store.Find(qb::sim::kBootManagerId);
  std::printf("  Boot Manager display order: %s\n", list(manager, qb::sim::kBcdDisplayOrder).c_str());
  std::printf("  Boot Manager one-time boot sequence: %s\n", list(manager, qb::sim::kBcdBootSequence).c_str());
}

int Show(const std::string& dir) {
  qb::sim::Knobs k;
  std::string error;
  // The knobs are read before the machine is opened, so a folder whose knobs cannot be read ends
  // here with status 1 and no partial listing.
  if (!qb::sim::ReadKnobs(dir, &k, &error)) return Fail(error);
  auto platform = qb::sim::OpenMachine(dir);
  qb::OsVersionInfo version;
  platform->system().GetVersionEx(&version);
  std::u16string windows, system, appData, temp;
  platform->files().GetWindowsDirectory(&windows);
  platform->files().GetSystemDirectory(&system);
  platform->files().GetTempPath(&temp);
  platform->files().GetCommonAppDataFolder(false, &appData);

  std::printf("Machine %s\n", dir.c_str());
  // The version numbers come from the knobs, but the build number is what GetVersionEx reports to
  // programs on the machine.
  std::printf("Windows %u.%u (build %u), %s, %s\n", k.majorVersion, k.minorVersion, version.buildNumber,
              k.platformId == qb::kVerPlatformWin32Nt ? "NT family"
              : k.platformId == qb::kVerPlatformWin32Windows ? "9x family" : "other platform",
              k.wow64 ? "64-bit (programs run as 32-bit programs, PROCESSOR_ARCHITEW6432=AMD64)" : "32-bit");
  std::printf("Language %s, ANSI code page %u\n", Hex(k.languageId, 4).c_str(), k.ansiCodePage);
  std::printf("Administrator: %s; shutdown privilege: %s\n", k.administrator ? "yes" : "no",
              k.shutdownPrivilege ? "yes" : "no");
  std::string withheld;
  for (const auto& name : k.withheldPrivileges) withheld += (withheld.empty() ? "" : ", ") + ToUtf8(name);
  if (!withheld.empty()) std::printf("Privileges withheld from the token: %s\n", withheld.c_str());
  std::printf("AC line: %s\n", k.acLineStatus == qb::kAcLineOnline    ? "online"
                               : k.acLineStatus == qb::kAcLineOffline ? "offline"
                                                                      : "unknown");
  // The quoted string is a temporary that lives until the whole printf statement ends, so its
  // c_str() may be passed here. Storing that pointer for a later statement would leave it
  // dangling.
  std::printf("First disk: %s\n", k.driveModel ? ("\"" + ToUtf8(*k.driveModel) + "\"").c_str() : "none");
  std::string script;
  for (int a : k.messageBoxAnswers) script += (script.empty() ? "" : ", ") + AnswerName(a);
  std::printf("Message-box script: %s\n", script.empty() ? "none (default buttons)" : script.c_str());
  std::printf("Wait scale: %g\n", k.waitTimeScale);
  std::printf("Access lists on C:: %s\n", k.accessLists ? "yes" : "no");
  std::printf("BitLocker on C:: %s\n", k.bitLocker ? "yes" : "no");
  if (k.decryptFileError) std::printf("DecryptFileW fails with: %u\n", k.decryptFileError);
  std::printf("Folders: Windows %s, system %s, all users' application data %s, temp %s\n",
              ToUtf8(windows).c_str(), ToUtf8(system).c_str(), ToUtf8(appData).c_str(), ToUtf8(temp).c_str());
  qb::DiskFreeSpace space;
  qb::VolumeInformation volume;
  qb::WinError diskError = platform->files().GetDiskFreeSpace(u"C:\\", &space);
  // The second query runs only if the first succeeded. diskError thus keeps the first failure, and
  // both structures have been filled when the success branch prints them.
  if (!diskError) diskError = platform->files().GetVolumeInformation(u"C:\\", &volume);
  if (diskError) {
    std::printf("Drive C: in %s/disk.img: %s\n", dir.c_str(), qb::sim::DescribeError(diskError).c_str());
  } else {
    // The cluster size is a product: 8 sectors of 512 bytes make 4096 bytes.
    std::printf("Drive C: %s in %s/disk.img: %u clusters of %u bytes, %u free\n", ToUtf8(volume.fileSystemName).c_str(),
                dir.c_str(), space.totalNumberOfClusters, space.sectorsPerCluster * space.bytesPerSector,
                space.numberOfFreeClusters);
  }
  auto sleeps = qb::sim::ReadSleeps(dir);
  std::uint64_t slept = 0;
  for (const auto& s : sleeps) slept += s.milliseconds;
  // The cast makes the 64-bit sum match %llu on hosts where std::uint64_t is unsigned long.
  std::printf("Clock: %u ms since start; %zu sleeps, %llu ms in all\n", platform->clock().GetTickCount(),
              sleeps.size(), static_cast<unsigned long long>(slept));

  PrintBootConfiguration(*platform, k);

  auto keys = qb::sim::ReadRegistry(dir);
  if (k.wow64) {
    // The stored registry is one flat list of keys. On 64-bit Windows it is split here into what
    // each kind of program sees, and every key lands in exactly one of the two lists.
    std::vector<qb::sim::RegistryKeyRecord> view64, view32;
    const std::u16string node = u"SOFTWARE\\Wow6432Node";
    for (const auto& key : keys) {
      // The prefix alone is not enough: SOFTWARE\Wow6432NodeX is a different key and belongs to
      // the 64-bit view. The prefix test must come first, since it guarantees that the path is at
      // least as long as node; the size test then keeps the index in range.
      if (qb::StartsWithIgnoreAsciiCase(key.path, node) &&
          (key.path.size() == node.size() || key.path[node.size()] == u'\\')) {
        auto copy = key;
        // Puts the path back as a 32-bit program names it. The node is 20 characters long, so
        // SOFTWARE\Wow6432Node\Foo leaves \Foo and becomes SOFTWARE\Foo; the node itself becomes
        // plain SOFTWARE.
        copy.path = u"SOFTWARE" + key.path.substr(node.size());
        view32.push_back(copy);
      } else {
        view64.push_back(key);
      }
    }
    std::printf("\nRegistry HKEY_LOCAL_MACHINE, 64-bit view:\n");
    PrintKeys(view64);
    std::printf("\nRegistry HKEY_LOCAL_MACHINE, 32-bit view of SOFTWARE (stored under SOFTWARE\\Wow6432Node):\n");
    PrintKeys(view32);
  } else {
    std::printf("\nRegistry HKEY_LOCAL_MACHINE:\n");
    PrintKeys(keys);
  }

  auto boxes = qb::sim::ReadMessageBoxTranscript(dir);
  std::printf("\nMessage boxes: %s\n", boxes.empty() ? "none" : "");
  int n = 0;
  for (const auto& b : boxes) {
    std::printf("  %d. by %s, caption \"%s\", style %s, answered %s%s\n     %s\n", ++n,
                ToUtf8(b.program).c_str(), ToUtf8(b.caption).c_str(), Hex(b.style).c_str(),
                AnswerName(b.answer).c_str(), b.scripted ? " (scripted)" : " (default button)",
                ToUtf8(b.text).c_str());
  }
  auto restarts = qb::sim::ReadRestarts(dir);
  std::printf("\nRestart requests: %s\n", restarts.empty() ? "none" : "");
  for (const auto& r : restarts) {
    // A result of zero means the request was accepted; any other value is the error code the
    // program got back, shown as text.
    std::printf("  ExitWindowsEx(%s, %s) by %s: %s\n", Hex(r.flags).c_str(), Hex(r.reason).c_str(),
                ToUtf8(r.program).c_str(),
                r.result ? ("refused, " + qb::sim::DescribeError(r.result)).c_str() : "accepted");
  }
  auto privileges = qb::sim::ReadPrivilegeAdjustments(dir);
  std::printf("\nPrivilege adjustments: %s\n", privileges.empty() ? "none" : "");
  for (const auto& p : privileges) {
    // Only the enabled bit is tested, so any adjustment without it is listed as disabled. The
    // result is separate: an attempt to enable that failed shows "enabled" followed by its error.
    std::printf("  %s %s by %s: %s\n", ToUtf8(p.privilege).c_str(),
                (p.attributes & qb::kSePrivilegeEnabled) ? "enabled" : "disabled", ToUtf8(p.program).c_str(),
                p.result == 0 ? "done" : qb::sim::DescribeError(p.result).c_str());
  }
  auto deletions = qb::sim::ReadDelayedDeletions(dir);
  std::printf("\nFiles to delete at the next restart: %s\n", deletions.empty() ? "none" : "");
  for (const auto& d : deletions) std::printf("  %s\n", ToUtf8(d).c_str());
  return 0;
}

// Builds one piece of a Windows command line. An argument without spaces, tabs or quotes passes
// unchanged; others are wrapped in quotes, with a backslash before each inner quote, so say "hi"
// becomes "say \"hi\"". An empty argument becomes a pair of quotes, or it would vanish from the
// line.
std::u16string Quoted(const std::string& arg) {
  std::u16string a = FromUtf8(arg);
  if (!a.empty() && a.find_first_of(u" \t\"") == std::u16string::npos) return a;
  std::u16string out = u"\"";
  for (char16_t c : a) {
    if (c == u'"') out += u"\\";
    out.push_back(c);
  }
  return out + u"\"";
}

// The arguments arrive without the verb and the folder. The options are read in a fixed order,
// --cwd before --system, and the first argument after them is the program.
int Run(const std::string& dir, const std::vector<std::string>& args) {
  std::size_t i = 0;
  std::u16string cwd;
  if (i < args.size() && args[i] == "--cwd") {
    if (i + 1 >= args.size()) return Usage("--cwd needs a folder on C:");
    cwd = FromUtf8(args[i + 1]);
    i += 2;
  }
  bool asSystem = false;
  if (i < args.size() && args[i] == "--system") {
    asSystem = true;
    ++i;
  }
  if (i >= args.size()) return Usage("run needs the program's path on C:");
  // From here on nothing is read as an option of this tool: a later --system goes to the program
  // like any other argument.
  std::u16string program = FromUtf8(args[i++]);
  // The command line begins with the program as the user typed it, while CreateProcess below gets
  // the full path. Quoted takes UTF-8, hence the conversion back.
  std::u16string commandLine = Quoted(ToUtf8(program));
  for (; i < args.size(); ++i) commandLine += u" " + Quoted(args[i]);

  // Describes this tool as a process of the machine, since the program is started through the
  // platform opened with it. SYSTEM and an interactive window station exclude each other here.
  qb::sim::ProcessStart start;
  start.commandLine = u"machine";
  start.programPath = u"machine";
  start.asSystem = asSystem;
  start.interactiveWindowStation = !asSystem;
  auto platform = qb::sim::OpenMachine(dir, start);
  std::u16string full;
  qb::WinError e = platform->files().GetFullPathName(program, &full);
  if (e) return Fail(ToUtf8(program) + ": " + qb::sim::DescribeError(e));
  // Defaults to the program's folder. The backslash after the drive is kept for a program in the
  // root: C:\setup.exe gives C:\, since C: alone would not name the root. For C:\tools\a.exe the
  // last backslash is at 8, giving C:\tools.
  if (cwd.empty()) cwd = full.substr(0, full.find_last_of(u'\\') == 2 ? 3 : full.find_last_of(u'\\'));
  // The program writes to the same terminal, so text still buffered here has to go out first or it
  // could appear after the program's output.
  std::fflush(stdout);
  qb::ProcessInformation info;
  e = platform->processes().CreateProcess(full, commandLine, false, qb::kCreateDefaultErrorMode, cwd,
                                          qb::StartupInfo(), &info);
  if (e) return Fail("cannot start " + ToUtf8(full) + ": " + qb::sim::DescribeError(e));
  // The exit code is final only once the process has ended, so the wait comes before the query,
  // and the process handle stays open until both are done. There is no time limit: a program that
  // hangs keeps this tool waiting.
  platform->handles().WaitForSingleObject(info.process, qb::kInfinite);
  std::uint32_t code = 0;
  platform->processes().GetExitCodeProcess(info.process, &code);
  platform->handles().CloseHandle(info.thread);
  platform->handles().CloseHandle(info.process);
  std::printf("exit code: %u\n", code);
  // A host exit status carries just 8 bits, so a code of 256 passed on directly would look like 0.
  // The full code is therefore printed and the status reduced to 0 or 1.
  return code == 0 ? 0 : 1;
}

// From Windows 6.0 on the boot configuration is kept by the BCDEdit tool in
// the system folder; the machine gets our stand-in, which lies beside this
// tool.
std::string InstallBcdTool(const std::string& dir, const qb::sim::Knobs& knobs) {
  // An empty result stands for success, and here also for an older version that needs no tool.
  if (knobs.majorVersion < 6) return "";
  std::error_code ec;
  // On Linux this link names the running executable, so the tool is found whatever the current
  // directory is and however the command was typed.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path tool = self.parent_path() / "bcdedit";
  // If the link could not be read, self is empty and tool is a bare relative name. Testing ec
  // first keeps a bcdedit in the current directory from being taken instead.
  if (ec || !std::filesystem::exists(tool)) {
    return "the BCDEdit stand-in is missing beside the machine tool (" + tool.string() + ")";
  }
  // The fixed folder fits every version that gets this far: the WINNT folder belongs to 5.0, which
  // returned above.
  return qb::sim::PutFile(dir, tool.string(), u"C:\\WINDOWS\\system32\\BCDEdit.exe");
}

int Main(int argc, char** argv) {
  // The program name is dropped, so args[0] is the verb, args[1] the folder, and the verb's own
  // arguments start at index 2.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("");
  const std::string verb = args[0];
  if (verb == "--help" || verb == "-h" || verb == "help") {
    PrintHelp();
    return 0;
  }
  // Checked before the verb is looked at, so the code below may use args[1] and begin() + 2
  // freely. An unknown verb without a folder gets this message too.
  if (args.size() < 2) return Usage(verb + " needs the machine folder");
  const std::string dir = args[1];
  if (verb == "create") {
    qb::sim::Knobs knobs;
    qb::sim::DiskOptions disk;
    std::vector<std::string> rest;
    // Parsing starts past the verb and the folder. Arguments it does not recognize come back in
    // rest, and the line after next refuses them before anything is written to the folder.
    std::string error = qb::machine::ParseCreateOptions(args, 2, &knobs, &rest, &disk);
    if (!error.empty()) return Usage(error);
    if (!rest.empty()) return Usage("create: unexpected argument " + rest[0]);
    // The free space is shaped last, with the boot-configuration tool on C:.
    qb::sim::DiskOptions layout = disk;
    // Both settings are switched off in the copy alone; disk keeps them for ShapeMachineFreeSpace
    // below. Applied now, they would be upset when the tool is copied in and takes up clusters.
    layout.fragmentFreeSpace = false;
    layout.leaveFreeBytes.reset();
    error = qb::sim::CreateMachine(dir, knobs, layout);
    if (!error.empty()) return Fail(error);
    // A machine without the tool still works up to the first boot entry,
    // which then fails plainly; say so instead of refusing the machine.
    error = InstallBcdTool(dir, knobs);
    if (!error.empty()) std::fprintf(stderr, "machine: warning: %s\n", error.c_str());
    // Runs even after the warning above, and a missing tool leaves the exit status at 0.
    error = qb::sim::ShapeMachineFreeSpace(dir, disk);
    if (!error.empty()) return Fail(error);
    return 0;
  }
  if (verb == "show") {
    if (args.size() != 2) return Usage("show takes only the machine folder");
    return Show(dir);
  }
  if (verb == "put" || verb == "get") {
    if (args.size() != 4) return Usage(verb + " takes the machine folder and two paths");
    // Both verbs take the source first, so the path on C: is the second one for put and the first
    // one for get. Just that path is converted to UTF-16; the host path is passed on as typed.
    std::string error = verb == "put" ? qb::sim::PutFile(dir, args[2], FromUtf8(args[3]))
                                      : qb::sim::GetFile(dir, FromUtf8(args[2]), args[3]);
    if (!error.empty()) return Fail(error);
    return 0;
  }
  if (verb == "boot") {
    qb::machine::BootOptions options;
    // The parser is given only what follows the folder, so the folder is set here.
    options.dir = dir;
    std::string error =
        qb::machine::ParseBootOptions(std::vector<std::string>(args.begin() + 2, args.end()), &options);
    if (!error.empty()) return Usage(error);
    return qb::machine::Boot(options);
  }
  if (verb == "start") {
    qb::sim::Logon logon = qb::sim::Logon::kAdministrator;
    // Two forms are accepted: exactly the folder, which leaves the administrator logon in place,
    // or the folder with --logon and a name. A lone --logon makes three arguments and falls to the
    // usage message.
    if (args.size() == 4 && args[2] == "--logon") {
      if (!qb::sim::LogonFromName(args[3], &logon)) return Usage("--logon takes none, user or admin");
    } else if (args.size() != 2) {
      return Usage("start takes the machine folder and --logon none|user|admin");
    }
    qb::sim::NextStartReport report;
    // The lambda receives each report line without its newline; puts adds it.
    std::string error = qb::sim::PlayNextWindowsStart(
        dir, &report, [](const std::string& line) { std::puts(line.c_str()); }, logon);
    if (!error.empty()) return Fail(error);
    // A command that never ran is a start that did not do what was asked.
    for (const auto& record : report.runOnce) {
      // The first command that could not start decides the status, and later ones are not named. A
      // command that started and then returned a nonzero exit code does not make this verb fail.
      if (record.startError) return Fail("a RunOnce command could not start: " + ToUtf8(record.command));
    }
    for (const auto& record : report.services) {
      if (record.startError) return Fail("a service could not start: " + ToUtf8(record.command));
    }
    return 0;
  }
  if (verb == "junction") {
    // The count must match exactly, so a path with spaces has to be quoted in the host shell. The
    // same holds for encrypt.
    if (args.size() != 3) return Usage("junction takes the machine folder and a folder on C:");
    std::string error = qb::sim::MarkReparsePoint(dir, FromUtf8(args[2]));
    if (!error.empty()) return Fail(error);
    return 0;
  }
  if (verb == "encrypt") {
    if (args.size() != 3) return Usage("encrypt takes the machine folder and a path on C:");
    std::string error = qb::sim::MarkEncrypted(dir, FromUtf8(args[2]));
    if (!error.empty()) return Fail(error);
    return 0;
  }
  if (verb == "run") {
    // With nothing after the folder the list is empty, and Run itself reports the missing program.
    return Run(dir, std::vector<std::string>(args.begin() + 2, args.end()));
  }
  return Usage("unknown verb " + verb);
}

}  // namespace

// Exceptions derived from std::exception, such as those of std::filesystem or a failed allocation,
// end here as an ordinary error line with status 1 instead of aborting the process.
int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
