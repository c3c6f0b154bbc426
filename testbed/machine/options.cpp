/*
 * Turns command-line arguments into simulator knobs, disk options and a list of left-over words.
 * ParseCreateOptions walks the arguments once, with ParseUnsigned, ParseAnswer and ParseSize
 * checking values, and collects everything in local copies. The first bad option ends the walk
 * with its message, and the caller's objects then stay as they were. The help text is a separate
 * literal, so a new option has to be added in both places.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace qb::machine {

namespace {

// Base 0 lets strtoul read hexadecimal and octal as well: 0x0409 and 1033 are the same language
// id, and 010 is 8. A leading minus is refused up front because strtoul would wrap -1 to a huge
// number instead of failing.
bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long* value) {
  if (text.empty() || text[0] == '-') return false;
  // strtoul sets errno on overflow but does not clear it, so an old error would look like a new
  // one.
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  // `end` stops at the first character that is no digit: 12x leaves the x, and a word without
  // digits leaves all of itself. `*value` is written only after this test.
  if (errno || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

// Looks for the exact lower-case name first, then for a number from 1 to 11, so "yes" and an id
// both work. An empty word, 0 and 12 fail, and `*id` is left alone.
bool ParseAnswer(const std::string& word, int* id) {
  static const struct {
    const char* name;
    int id;
  } kNames[] = {{"ok", kIdOk},       {"cancel", kIdCancel}, {"abort", kIdAbort},
                {"retry", kIdRetry}, {"ignore", kIdIgnore}, {"yes", kIdYes},
                {"no", kIdNo},       {"tryagain", kIdTryAgain}, {"continue", kIdContinue}};
  for (const auto& n : kNames) {
    if (word == n.name) {
      *id = n.id;
      return true;
    }
  }
  unsigned long v = 0;
  if (ParseUnsigned(word, 11, &v) && v > 0) {
    *id = static_cast<int>(v);
    return true;
  }
  return false;
}

}  // namespace

// Reads decimal digits and at most one unit letter: "300M" is 300 << 20 = 314572800, while "12KB"
// and "0x10" fail on what follows the digits. Zero passes, so a caller that needs more has to test
// for it.
bool ParseSize(const std::string& text, std::uint64_t* bytes) {
  // strtoull would skip leading blanks and take a sign, turning -1 into a huge size, so the text
  // must begin with a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno) return false;
  unsigned shift = 0;
  std::string unit = end;
  if (unit == "K" || unit == "k") {
    shift = 10;
  } else if (unit == "M" || unit == "m") {
    shift = 20;
  } else if (unit == "G" || unit == "g") {
    shift = 30;
  } else if (!unit.empty()) {
    return false;
  }
  // Shifting would silently drop the high bits. For G the limit is 2^34 - 1, so 17179869183G still
  // fits and 17179869184G is refused.
  if (shift && v > (~0ull >> shift)) return false;
  *bytes = static_cast<std::uint64_t>(v) << shift;
  return true;
}

// The defaults named here are only text: the parser starts from the values the caller passes in. A
// default that changes there has to be changed here too.
const char* CreateOptionsHelp() {
  return "  --windows MAJOR.MINOR   Windows version (default 6.1; 5.0 is 2000, 5.1 XP)\n"
         "  --platform nt|9x        platform family (default nt)\n"
         "  --wow64                 64-bit Windows: the programs run as 32-bit programs\n"
         "                          (PROCESSOR_ARCHITEW6432=AMD64, registry redirection)\n"
         "  --language ID           system default language id (default 0x0409)\n"
         "  --code-page N           ANSI code page (default 1252)\n"
         "  --ac online|offline|unknown\n"
         "                          AC line status (default online)\n"
         "  --user                  the user is no administrator (default: administrator)\n"
         "  --drive-model TEXT      model of the first physical disk\n"
         "                          (default \"STX SK5000MRQV-83C0PN\")\n"
         "  --no-drive              the machine has no first physical disk\n"
         "  --answers A,B,...       answers for the coming message boxes, in order:\n"
         "                          ok, cancel, yes, no, abort, retry, ignore\n"
         "  --no-shutdown-privilege the user's token lacks the shutdown privilege\n"
         "  --withhold-privilege NAME\n"
         "                          an administrator's token lacks NAME (such as\n"
         "                          SeBackupPrivilege), as after a policy took the right\n"
         "                          away; may be repeated\n"
         "  --access-lists          C: keeps owners and access lists of folders, as NTFS\n"
         "                          does (the volume stays FAT32 underneath)\n"
         "  --wait-scale X          real time per machine time in waits on processes\n"
         "                          (default 1; 0.01 makes a 120 s limit last 1.2 s)\n"
         "  --firmware bios|uefi    how the machine starts (default bios); a UEFI start\n"
         "                          answers the firmware-variable query as UEFI does\n"
         "  --system-disk N         the number of disk.img, the disk of C:, among the\n"
         "                          physical disks (\\\\.\\PhysicalDriveN; default 0, the\n"
         "                          disk the BIOS starts)\n"
         "  --gpt                   the disk of C: has a GUID partition table: the volume\n"
         "                          refuses the MBR partition query as Windows does\n"
         "                          (disk.img keeps its MBR)\n"
         "  --bitlocker             BitLocker encrypts C:: through the physical disk its\n"
         "                          boot sector carries the BitLocker signature and its\n"
         "                          other sectors are scrambled; C: reads as usual\n"
         "  --decrypt-error N       DecryptFileW fails with Windows error N (such as 5)\n"
         "  --disk-size SIZE        the first disk, DIR/disk.img (SIZE in bytes, or with\n"
         "                          K, M or G); its one FAT32 partition, C:, fills it from\n"
         "                          the partition start. Default: 260 MiB of C: (the smallest\n"
         "                          FAT32 volume of 4 KiB clusters) after the start\n"
         "  --cluster-size BYTES    C:'s cluster size, 512 to 65536 (default 4096); FAT32\n"
         "                          needs 65,525 clusters, so large clusters need a large\n"
         "                          disk. The installer refuses a FAT of 32,768 sectors or\n"
         "                          more (512-byte clusters on 2 GiB and up)\n"
         "  --partition-start N     C:'s first sector: 2048 (default) or 63\n"
         "  --fragment              leave C:'s free space fragmented: C:\\filler\\fragments*.bin\n"
         "                          takes every other run of 16 clusters over the first half\n"
         "                          of the volume; the second half stays free\n"
         "  --leave-free SIZE       fill C: with C:\\filler\\full*.bin until about SIZE stays\n"
         "                          free (with --fragment the second half fills first, so\n"
         "                          the short runs are what stays free)\n";
}

// `knobs` must point to an object, while `rest` and `disk` may be null. Without `disk` the disk
// options match no branch and end as unknown options instead of being ignored. Options apply in
// order, so a later one overrides an earlier one (--user, then --admin gives an administrator);
// only --withhold-privilege adds up.
std::string ParseCreateOptions(const std::vector<std::string>& args, std::size_t first,
                               sim::Knobs* knobs, std::vector<std::string>* rest,
                               sim::DiskOptions* disk) {
  sim::Knobs k = *knobs;
  sim::DiskOptions d = disk ? *disk : sim::DiskOptions();
  std::vector<std::string> others;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves `i` onto the value, so the loop does not read it again as an argument. Whatever comes
    // next is taken, even with leading dashes: `--drive-model --user` makes "--user" the model.
    // `a` still refers to the option itself.
    auto value = [&](std::string* v) -> bool {
      if (i + 1 >= args.size()) return false;
      *v = args[++i];
      return true;
    };
    std::string v;
    if (a == "--windows") {
      if (!value(&v)) return "--windows needs a version such as 5.1";
      std::size_t dot = v.find('.');
      unsigned long major = 0, minor = 0;
      // Splits at the first dot, so 5.1 gives 5 and 1. For 5.1.2600 the minor part is "1.2600",
      // which ParseUnsigned refuses, as it does the empty part of "5.".
      if (dot == std::string::npos || !ParseUnsigned(v.substr(0, dot), 99, &major) ||
          !ParseUnsigned(v.substr(dot + 1), 99, &minor)) {
        return "--windows needs MAJOR.MINOR, such as 5.1, not \"" + v + "\"";
      }
      k.majorVersion = static_cast<std::uint32_t>(major);
      k.minorVersion = static_cast<std::uint32_t>(minor);
    } else if (a == "--platform") {
      if (!value(&v)) return "--platform needs nt or 9x";
      if (v == "nt") {
        k.platformId = kVerPlatformWin32Nt;
      } else if (v == "9x") {
        k.platformId = kVerPlatformWin32Windows;
      } else {
        return "--platform needs nt or 9x, not \"" + v + "\"";
      }
    } else if (a == "--wow64") {
      k.wow64 = true;
    } else if (a == "--language") {
      unsigned long n = 0;
      if (!value(&v) || !ParseUnsigned(v, 0xFFFF, &n)) return "--language needs a language id such as 0x0407";
      k.languageId = static_cast<LangId>(n);
    } else if (a == "--code-page") {
      unsigned long n = 0;
      // ParseUnsigned checks only the upper bound, so zero needs its own test.
      if (!value(&v) || !ParseUnsigned(v, 65535, &n) || n == 0) return "--code-page needs a code page such as 932";
      k.ansiCodePage = static_cast<std::uint32_t>(n);
    } else if (a == "--ac") {
      if (!value(&v)) return "--ac needs online, offline or unknown";
      if (v == "online") {
        k.acLineStatus = kAcLineOnline;
      } else if (v == "offline") {
        k.acLineStatus = kAcLineOffline;
      } else if (v == "unknown") {
        k.acLineStatus = kAcLineUnknown;
      } else {
        return "--ac needs online, offline or unknown, not \"" + v + "\"";
      }
    } else if (a == "--user") {
      k.administrator = false;
    } else if (a == "--admin") {
      k.administrator = true;
    } else if (a == "--drive-model") {
      if (!value(&v)) return "--drive-model needs the model text";
      k.driveModel = sim::FromUtf8(v);
    } else if (a == "--no-drive") {
      // Leaves no model at all, which differs from an empty one; a later --drive-model fills it
      // again.
      k.driveModel.reset();
    } else if (a == "--answers") {
      if (!value(&v)) return "--answers needs a list such as yes,no";
      // A second --answers replaces the first list instead of extending it.
      k.messageBoxAnswers.clear();
      std::size_t start = 0;
      // With "yes,no" `start` goes 0, 4, 7 and the loop ends, as 7 is past the length 6. The `<=`
      // matters for "yes,": `start` equals the length 4, one more round sees an empty word, and
      // ParseAnswer refuses it. An empty list fails the same way.
      while (start <= v.size()) {
        std::size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        std::string word = v.substr(start, comma - start);
        int id = 0;
        if (!ParseAnswer(word, &id)) return "--answers: unknown answer \"" + word + "\"";
        k.messageBoxAnswers.push_back(id);
        start = comma + 1;
      }
    } else if (a == "--no-shutdown-privilege") {
      k.shutdownPrivilege = false;
    } else if (a == "--withhold-privilege") {
      // rfind from position 0 can match only at the start, so this is a prefix test. The rest of
      // the name is kept as typed.
      if (!value(&v) || v.rfind("Se", 0) != 0) return "--withhold-privilege needs a privilege name such as SeBackupPrivilege";
      k.withheldPrivileges.push_back(sim::FromUtf8(v));
    } else if (a == "--access-lists") {
      k.accessLists = true;
    } else if (a == "--bitlocker") {
      k.bitLocker = true;
    } else if (a == "--decrypt-error") {
      unsigned long n = 0;
      // Zero is the Windows code for success, so it cannot stand for a failure.
      if (!value(&v) || !ParseUnsigned(v, 0xFFFFFFFF, &n) || n == 0) {
        return "--decrypt-error needs the Windows error DecryptFileW answers, such as 5";
      }
      k.decryptFileError = static_cast<WinError>(n);
    } else if (a == "--wait-scale") {
      char* end = nullptr;
      if (!value(&v)) return "--wait-scale needs a number";
      errno = 0;
      // This `d` hides the disk options of the same name until the end of the branch.
      double d = std::strtod(v.c_str(), &end);
      // machine.json keeps the value as a JSON number, which has no infinity.
      if (*end != '\0' || errno == ERANGE || !std::isfinite(d) || !(d > 0)) {
        return "--wait-scale needs a number above 0 that a JSON number can hold, not \"" + v + "\"";
      }
      k.waitTimeScale = d;
    } else if (a == "--firmware") {
      if (!value(&v) || (v != "bios" && v != "uefi")) return "--firmware needs bios or uefi";
      k.uefi = v == "uefi";
    } else if (a == "--system-disk") {
      unsigned long n = 0;
      if (!value(&v) || !ParseUnsigned(v, 99, &n)) return "--system-disk needs a disk number such as 1";
      k.systemDisk = static_cast<std::uint32_t>(n);
    } else if (a == "--gpt") {
      k.gptDisk = true;
    } else if (disk && a == "--disk-size") {
      std::uint64_t bytes = 0;
      if (!value(&v) || !ParseSize(v, &bytes) || bytes == 0) return "--disk-size needs a size such as 300M";
      d.diskBytes = bytes;
    } else if (disk && a == "--cluster-size") {
      std::uint64_t bytes = 0;
      // A power of two has a single bit set, so clearing its lowest bit leaves 0: 4096 & 4095 is
      // 0, but 1536 & 1535 is 1024. ParseSize also allows 4K here.
      if (!value(&v) || !ParseSize(v, &bytes) || bytes < 512 || bytes > 65536 || (bytes & (bytes - 1))) {
        return "--cluster-size needs a power of two from 512 to 65536, such as 4096";
      }
      d.bytesPerCluster = static_cast<std::uint32_t>(bytes);
    } else if (disk && a == "--partition-start") {
      // Compared as text, so another spelling of the same number, such as 2K, is refused.
      if (!value(&v) || (v != "2048" && v != "63")) return "--partition-start needs 2048 or 63";
      d.partitionStart = v == "63" ? 63 : 2048;
    } else if (disk && a == "--fragment") {
      d.fragmentFreeSpace = true;
    } else if (disk && a == "--leave-free") {
      std::uint64_t bytes = 0;
      // Zero is accepted here, unlike for --disk-size.
      if (!value(&v) || !ParseSize(v, &bytes)) return "--leave-free needs a size such as 1M";
      d.leaveFreeBytes = bytes;
    } else if (a.rfind("--", 0) == 0) {
      // Reached only when no branch above matched. A word with a single dash, such as -v, counts
      // as no option and goes to `others`.
      return "unknown option " + a;
    } else {
      others.push_back(a);
    }
  }
  *knobs = k;
  if (disk) *disk = d;
  // Replaces what `rest` held before.
  if (rest) *rest = std::move(others);
  return "";
}

}  // namespace qb::machine
