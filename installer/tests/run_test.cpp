// The built installer, started as a child process on simulated machines the
// way the launcher starts it, judged by its exit code, qb.log, the message
// boxes it showed, the registry and the files it left.
//
// The files' sectors are those of the FAT32 C: of the machine's disk image:
// PatchedSectorsAreTheFilesPlaceOnTheDisk checks the patched sector fields
// against the files' cluster runs read with the FAT library, and code 6
// comes from a volume whose free space is cut into short runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "bootchain/patch/patch_header.h"
#include "base/case.h"
#include "base/crc32.h"
#include "installer/tests/machine_fixture.h"
#include "testbed/sim/bcd_store.h"

namespace qb::installer::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::u16string kProduct = u"HD Vaultmark Update";
// The tests tell the registry views apart by the key's path. On 64-bit Windows the path without
// Wow6432Node is the 64-bit view and the one with it is what a 32-bit program gets by redirection;
// a test that expects a value in one view also checks that it did not land in the other.
const std::u16string kRunOnce = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const std::u16string kRunOnce32 = u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// The last component is the product text, so this key and kUninstall32 fit only runs whose
// Setup.ini says "HD Vaultmark Update". A test that changes the text has to build its own key.
const std::u16string kUninstall =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HD Vaultmark Update";
const std::u16string kUninstall32 =
    u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HD Vaultmark Update";
// Which image is installed follows from the Windows version: major version 6 takes VistaImageFile
// (KD60814v.ima) and 5 takes ImageFile (KD60814.ima). QuillDrv.bin and LoadQB.bin keep their names
// on both.
const std::u16string kImage7 = std::u16string(kInstallFolder) + u"\\KD60814v.ima";
const std::u16string kImageXp = std::u16string(kInstallFolder) + u"\\KD60814.ima";
const std::u16string kQuillDrv = std::u16string(kInstallFolder) + u"\\QuillDrv.bin";
const std::u16string kLoadQb = std::u16string(kInstallFolder) + u"\\LoadQB.bin";

// Ends in a blank, and the texts appended to it begin with one, so the expected boxes have two
// blanks before "Error code". Trimming either side breaks the comparison with the real box.
const std::u16string kCritical =
    u"Installation process detected a critical error and the installation is being aborted. ";

// A default Knobs is already a 32-bit Windows 7 with an administrator, mains power and a BIOS
// start on an MBR disk. Tests that start from a plain sim::Knobs rely on the same defaults and
// change just the one property they are about.
sim::Knobs Windows7() { return sim::Knobs(); }
sim::Knobs WindowsXp() {
  sim::Knobs knobs;
  knobs.majorVersion = 5;
  knobs.minorVersion = 1;
  return knobs;
}
sim::Knobs Windows7On64Bit() {
  sim::Knobs knobs;
  knobs.wow64 = true;
  return knobs;
}

// The shipped configuration with some lines changed.
std::string Configuration(const std::string& setupSection, const std::string& silentSection,
                          const std::string& text = "HD Vaultmark Update") {
  // A non-empty setupSection or silentSection has to end in a line break, or the next section
  // header would be glued to its last line. The setup lines come after the two image names, and
  // since the first line of a key counts, an image name cannot be overridden through this
  // parameter. There are sections for English and German only; a machine in another language needs
  // a Setup.ini of its own.
  return "[setup]\nImageFile=KD60814.ima\nVistaImageFile=KD60814v.ima\n" + setupSection +
         "[silent]\n" + silentSection + "[English]\nText=" + text + "\n[German]\nText=" + text +
         "\n";
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::u16string CommonAppData(Machine& m) {
  std::u16string folder;
  // The result is an HRESULT, where zero and positive values are success, hence the comparison
  // with 0 rather than with kErrorSuccess. On failure the folder stays empty and the callers would
  // look for the copies under a wrong path, so the failure is reported here.
  EXPECT_GE(m.platform().files().GetCommonAppDataFolder(false, &folder), 0);
  return folder;
}

// Nothing of an installation: no folders under C:\KitRoot, no uninstaller
// copy besides those that were there before.
void ExpectNothingInstalled(Machine& m, std::size_t copiesBefore = 0) {
  // Fits only tests that put nothing under C:\KitRoot themselves; those that do compare the
  // folder's tree instead.
  EXPECT_FALSE(m.Exists(u"C:\\KitRoot"));
  // The tree is counted, not compared by name, and a folder that does not exist must count as
  // empty for the default of 0 to hold. EveryUninstallerNameTakenFailsWithCode4 passes 1000, the
  // copies it planted before the run.
  EXPECT_EQ(m.Tree(CommonAppData(m) + u"\\Norvane\\QB").size(), copiesBefore);
  EXPECT_FALSE(m.RegistryText(kRunOnce, kProduct).has_value());
  EXPECT_FALSE(m.RegistryKeyExists(kUninstall));
  EXPECT_TRUE(sim::ReadServices(m.dir()).empty());
}

// A working folder whose path has 256 characters.
std::u16string LongFolder() {
  // Builds the path from components of at most 60 characters, so that no single name is too long
  // and the total alone is what gets refused. The length goes 7, 68, 129, 190, 251; then min(60,
  // 255 - 251) = 4 letters and a backslash bring it to 256, one more than the 255 the installer
  // accepts.
  std::u16string folder = u"C:\\Work";
  while (folder.size() < 256) folder += u"\\" + std::u16string(std::min<std::size_t>(60, 255 - folder.size()), u'd');
  return folder;
}

TEST(InstallerRun, ExitCodesOfTheFrameAndTheSequence) {
  // One row is one machine and one expected exit code. `prepare` changes the machine after the
  // package was staged and may be null; `code` is signed here and is cast for the comparison with
  // the process's unsigned exit code.
  struct Case {
    const char* name;
    sim::Knobs knobs;
    std::function<void(Machine&)> prepare;
    std::int32_t code;
  };
  const std::u16string work = kWorkFolder;
  const Case cases[] = {
      {"Windows 7", Windows7(), nullptr, 0},
      {"Windows XP", WindowsXp(), nullptr, 0},
      {"Windows 7 on 64-bit Windows", Windows7On64Bit(), nullptr, 0},
      {"Windows 9x family",
       [] {
         // A version of 4.10 alone would not do: the NT 4 test below runs with major version 4 and
         // succeeds. The platform id is what makes this machine one of the 9x family.
         sim::Knobs k = WindowsXp();
         k.majorVersion = 4;
         k.minorVersion = 10;
         k.platformId = kVerPlatformWin32Windows;
         return k;
       }(),
       nullptr, 1},
      {"no administrator", [] { sim::Knobs k; k.administrator = false; return k; }(), nullptr, 14},
      {"battery", [] { sim::Knobs k; k.acLineStatus = kAcLineOffline; return k; }(), nullptr, 15},
      {"current directory over 255 characters", Windows7(),
       [&](Machine& m) { m.StagePackage(LongFolder()); }, 16},
      {"Setup.ini missing", Windows7(), [&](Machine& m) { m.Remove(work + u"\\Setup.ini"); }, 3},
      {"no Text for the language", Windows7(),
       [&](Machine& m) { m.PutSetupIni(work, "[setup]\nVistaImageFile=KD60814v.ima\n[German]\nText=X\n"); },
       3},
      {"no image name for Windows 7", Windows7(),
       [&](Machine& m) { m.PutSetupIni(work, "[setup]\nImageFile=KD60814.ima\n[English]\nText=P\n"); },
       3},
      {"product text climbing out of the folder", Windows7(),
       [&](Machine& m) { m.PutSetupIni(work, Configuration("", "", "..\\..\\Windows")); }, 3},
      {"image name with a path", Windows7(),
       [&](Machine& m) {
         // The file named here exists on a Windows machine, so the refusal has to come from the
         // path in the name and not from a failed copy, which would give code 4.
         m.PutSetupIni(work, "[setup]\nVistaImageFile=C:\\Windows\\win.ini\n[English]\nText=P\n");
       },
       3},
      {"additional file outside the folder", Windows7(),
       [&](Machine& m) {
         // The section is appended after the language sections, where its position does not
         // matter. The name leads one folder up from the install folder and has to be refused as
         // configuration, code 3, before anything is copied.
         m.PutSetupIni(work, Configuration("", "") + "[Additional Files]\nFile1=..\\boot.ini\n");
       },
       3},
      {"additional file named as a device", Windows7(),
       [&](Machine& m) {
         // The first name is acceptable and the second is not, so a check that stopped after File1
         // would let this pass. "CON .txt" is still the console to Windows, which disregards the
         // blank and the extension when it looks for device names.
         m.PutSetupIni(work, Configuration("", "") + "[Additional Files]\nFile1=a.txt\nFile2=CON .txt\n");
       },
       3},
      {"install folder over 259 characters", Windows7(),
       [&](Machine& m) { m.PutSetupIni(work, Configuration("", "", std::string(250, 'p'))); }, 3},
      {"Unins.exe missing", Windows7(), [&](Machine& m) { m.Remove(work + u"\\Unins.exe"); }, 4},
      {"image missing", Windows7(), [&](Machine& m) { m.Remove(work + u"\\KD60814v.ima"); }, 4},
      {"read-only emulator copy", Windows7(),
       [&](Machine& m) {
         // An ASSERT inside a lambda leaves the lambda only. The loop below therefore asks
         // HasFatalFailure after the preparation, so that a machine that was not set up as
         // intended is not judged.
         ASSERT_EQ(m.platform().files().SetFileAttributes(work + u"\\QuillDrv.bin",
                                                          kFileAttributeReadOnly),
                   kErrorSuccess);
       },
       5},
      {"image without boot signature", Windows7(),
       [&](Machine& m) { m.Put(work + u"\\KD60814v.ima", Bytes(1474560, 0)); }, 7},
      {"boot.ini missing", WindowsXp(), [&](Machine& m) { m.Remove(u"c:\\boot.ini"); }, 12},
      {"boot configuration tool missing", Windows7(),
       [&](Machine& m) {
         // The path is asked of the simulated machine rather than written out. Without the tool
         // the 32-bit Windows 7 route cannot add its entry, which ends in code 13, the counterpart
         // of code 12 for boot.ini on Windows XP.
         std::u16string system;
         m.platform().files().GetSystemDirectory(&system);
         m.Remove(system + u"\\BCDEdit.exe");
       },
       13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine for each row keeps registry values, copies and boot entries of one case from
    // reaching the next. The package is staged before `prepare` runs, because most preparations
    // remove or replace one of its files.
    Machine m(c.knobs);
    m.StagePackage();
    if (c.prepare) c.prepare(m);
    if (::testing::Test::HasFatalFailure()) return;
    // The row for code 16 has its package staged a second time in the long folder and must be
    // started there, since the current directory is what the installer measures. The other rows
    // run in the usual work folder.
    const std::u16string folder = c.code == 16 ? LongFolder() : work;
    const std::uint32_t code = m.RunSetup(u"-s", folder);
    EXPECT_EQ(code, static_cast<std::uint32_t>(c.code));
    const auto log = m.Get(folder + u"\\qb.log");
    // The folder's 256 characters and the 7 of "\qb.log" make 263, more than the 259 a Windows
    // path can have.
    if (c.code == 16) {
      // "<folder>\qb.log" does not fit a path either: no log, as for any
      // log that cannot be created.
      EXPECT_FALSE(log.has_value());
      ExpectNothingInstalled(m);
      continue;
    }
    ASSERT_TRUE(log.has_value());
    if (c.code == 0) {
      // A success is compared to the last byte, line ends included, while a failure below is
      // compared by its first line only, because the text after it differs from code to code.
      EXPECT_EQ(Text(*log), "Success.\r\nNo error was found during the installation.\r\n");
      // 0x27 is read-only, hidden, system and archive together. Finding it on the loader shows
      // that the run got to its end, where the installed programs receive their final attributes.
      EXPECT_EQ(m.Attributes(kLoadQb), 0x27u);
    } else {
      // Cuts at the first carriage return. A log with no line end at all would be compared whole,
      // since find then gives npos and substr takes everything.
      EXPECT_EQ(Text(*log).substr(0, Text(*log).find('\r')), "ErrorCode: " + std::to_string(c.code));
      ExpectNothingInstalled(m);
    }
    EXPECT_TRUE(m.Boxes().empty());
  }
}

TEST(InstallerRun, ProductTextsAndImageNamesThatCannotWorkAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    sim::Knobs knobs;
    std::string text;
    // Whole lines with their line break, placed at the top of [setup], or empty to keep the
    // shipped names. The image rows vary upper and lower case, because Windows file names do not
    // distinguish them and the image would overwrite another file of the package.
    std::string setupSection;
    std::uint32_t code;
  };
  // On Windows XP the uninstall command is '"' + 76 characters of the
  // uninstaller copy's path + '" ' + the install folder: 93 characters and
  // the product text, at most 255.
  const Case cases[] = {
      {"dots inside the product text", Windows7(), "Update..2", "", 0},
      {"XP, the longest product text whose command fits", WindowsXp(), std::string(162, 'p'), "", 0},
      {"XP, one character more", WindowsXp(), std::string(163, 'p'), "", 3},
      {"Windows 7, the longest product text the tool's command lines take", Windows7(),
       std::string(153, 'p'), "", 0},
      {"Windows 7, one character more", Windows7(), std::string(154, 'p'), "", 3},
      {"64-bit Windows 7, the longest product text whose command fits", Windows7On64Bit(),
       std::string(200, 'p'), "", 0},
      {"64-bit Windows 7, one character more", Windows7On64Bit(), std::string(201, 'p'), "", 3},
      {"a percent sign", Windows7(), "HD 100% Update", "", 3},
      {"a percent sign on XP", WindowsXp(), "HD %s Update", "", 3},
      {"image named Setup.exe", Windows7(), "HD Vaultmark Update", "VistaImageFile=setup.EXE\n", 3},
      {"image named Setup.ini", Windows7(), "HD Vaultmark Update", "VistaImageFile=Setup.ini\n", 3},
      {"image named Unins.exe", Windows7(), "HD Vaultmark Update", "VistaImageFile=UNINS.exe\n", 3},
      {"image named LoadQB.bin", Windows7(), "HD Vaultmark Update", "VistaImageFile=loadqb.bin\n", 3},
      {"XP image named QuillDrv.bin", WindowsXp(), "HD Vaultmark Update",
       "ImageFile=QuillDrv.BIN\n", 3},
      // Names Windows takes for devices.
      {"product text CONOUT$", Windows7(), "CONOUT$", "", 3},
      {"product text LPT with a superscript three", Windows7(), "LPT\xC2\xB3", "", 3},
      {"image named CON with a blank before the extension", Windows7(), "HD Vaultmark Update",
       "VistaImageFile=CON .ima\n", 3},
      {"image named COM with a superscript one", Windows7(), "HD Vaultmark Update",
       "VistaImageFile=COM\xC2\xB9.ima\n", 3},
  };
  const std::u16string work = kWorkFolder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each limit is tested from both sides, the longest text that works and one character more, so
    // a limit that is off by one in either direction fails one of the two rows.
    Machine m(c.knobs);
    m.StagePackage();
    std::string configuration = Configuration("", "", c.text);
    // The profile functions take a key's first line: the changed name goes
    // before the shipped one.
    configuration.insert(configuration.find('\n') + 1, c.setupSection);
    m.PutSetupIni(work, configuration);
    // Kept as an optional, so on a machine without boot.ini the comparison at the end means that
    // none was created either.
    const auto bootIni = m.Get(u"c:\\boot.ini");
    EXPECT_EQ(m.RunSetup(u"-s"), c.code);
    const auto log = m.Get(work + u"\\qb.log");
    ASSERT_TRUE(log.has_value());
    // Widens the text byte by byte, which is exact for ASCII. The rows that succeed, where the
    // name is used to find the command and to compare its end, hold nothing else.
    const std::u16string product(c.text.begin(), c.text.end());
    if (c.code == 0) {
      EXPECT_EQ(Text(*log).substr(0, 8), "Success.");
      const auto command = m.RegistryText(kRunOnce, product);
      ASSERT_TRUE(command.has_value());
      // The 14 is the length of "C:\KitRoot\QB\", so the last product.size() + 14 characters must
      // be the install folder with the whole product text: for "Update..2" that is 14 + 9 = 23
      // characters. The folder stands at the end without quotes.
      EXPECT_EQ(command->substr(command->size() - product.size() - 14),
                u"C:\\KitRoot\\QB\\" + product);
      continue;
    }
    // The refused rows of this table are configuration errors, so code 3 is written out. The
    // checks after it show that the refusal came before the first folder, copy, registration or
    // change to boot.ini.
    EXPECT_EQ(Text(*log).substr(0, Text(*log).find('\r')), "ErrorCode: 3");
    EXPECT_FALSE(m.Exists(u"C:\\KitRoot"));
    EXPECT_TRUE(m.Tree(CommonAppData(m) + u"\\Norvane\\QB").empty());
    EXPECT_FALSE(m.RegistryText(kRunOnce, product).has_value());
    EXPECT_EQ(m.Get(u"c:\\boot.ini"), bootIni);
  }
}

TEST(InstallerRun, NoRoomForAContiguousImageGivesCode6WithItsPath) {
  // Free space only in runs of 16 clusters: the image (360 clusters) fits
  // nowhere in one piece.
  sim::DiskOptions disk;
  // A run of 16 clusters of 4 KiB holds 64 KiB, against the 1,474,560 bytes of the image.
  disk.fragmentFreeSpace = true;
  // 40 MiB are left free, more than twenty times what the image needs. The run therefore fails for
  // want of a contiguous place and not because the disk is full.
  disk.leaveFreeBytes = std::uint64_t{40} << 20;
  Machine m(Windows7(), disk);
  m.StagePackage(kWorkFolder, /*lean=*/true);
  ASSERT_EQ(m.RunSetup(u"-s"), 6u);
  // The whole log is compared, and it ends with the file name, without the line end a success has.
  // The name is that of the installed copy: the copy step succeeded and the step that makes the
  // file contiguous failed.
  EXPECT_EQ(Text(*m.Get(u"C:\\Work\\qb.log")),
            "ErrorCode: 6\r\nFile could not be defragmented.\r\n"
            "FileName = C:\\KitRoot\\QB\\HD Vaultmark Update\\KD60814v.ima");
  ExpectNothingInstalled(m);
}

TEST(InstallerRun, MachinesTheBootChainCannotStartFromAreRefusedBeforeAnythingMoves) {
  struct Case {
    const char* name;
    sim::Knobs knobs;
    std::uint32_t code;
    // The complete text of qb.log. Code 9 covers several causes, such as another disk, a GPT disk
    // or BitLocker, so the code alone would not show that the right one was found.
    std::string log;
  };
  const std::string gpt =
      "ErrorCode: 9\r\nError getting file info.\r\nThe partition of C: cannot be described by the "
      "MBR partition query (Windows error 1), as on a GPT disk; the boot programs need an MBR disk.";
  const std::string bitLocker =
      "ErrorCode: 9\r\nError getting file info.\r\nC: is encrypted with BitLocker, or is being "
      "encrypted or decrypted; the boot programs read the disk before Windows starts and cannot "
      "read an encrypted volume.";
  const Case cases[] = {
      {"UEFI start", [] { sim::Knobs k; k.uefi = true; return k; }(), 1,
       "ErrorCode: 1\r\nPlatform not supported.\r\nThe computer starts through UEFI; the boot "
       "programs need a legacy BIOS start."},
      {"UEFI start on Windows XP", [] { sim::Knobs k = WindowsXp(); k.uefi = true; return k; }(), 1,
       "ErrorCode: 1\r\nPlatform not supported.\r\nThe computer starts through UEFI; the boot "
       "programs need a legacy BIOS start."},
      // A token that cannot enable the query's privilege learns nothing of
      // the firmware, which must not pass for a BIOS start.
      {"the firmware privilege withheld", [] {
         sim::Knobs k;
         k.withheldPrivileges = {u"SeSystemEnvironmentPrivilege"};
         return k;
       }(), 1,
       "ErrorCode: 1\r\nPlatform not supported.\r\nThe firmware type could not be read (Windows "
       "error 1300); the boot programs need a legacy BIOS start."},
      {"the firmware privilege withheld on Windows XP", [] {
         sim::Knobs k = WindowsXp();
         k.withheldPrivileges = {u"SeSystemEnvironmentPrivilege"};
         return k;
       }(), 1,
       "ErrorCode: 1\r\nPlatform not supported.\r\nThe firmware type could not be read (Windows "
       "error 1300); the boot programs need a legacy BIOS start."},
      {"C: on disk 1", [] { sim::Knobs k; k.systemDisk = 1; return k; }(), 9,
       "ErrorCode: 9\r\nError getting file info.\r\nC: is on disk 1; the boot programs read only "
       "disk 0, the disk the BIOS starts."},
      {"GPT disk", [] { sim::Knobs k = Windows7On64Bit(); k.gptDisk = true; return k; }(), 9, gpt},
      {"C: encrypted with BitLocker", [] { sim::Knobs k; k.bitLocker = true; return k; }(), 9,
       bitLocker},
      {"BitLocker on 64-bit Windows", [] { sim::Knobs k = Windows7On64Bit(); k.bitLocker = true; return k; }(),
       9, bitLocker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.knobs);
    m.StagePackage();
    // The image the installer would pick on this machine, by the same division at major version 5
    // that the configuration follows.
    const std::u16string staged = std::u16string(kWorkFolder) + u"\\" +
                                  (c.knobs.majorVersion <= 5 ? u"KD60814.ima" : u"KD60814v.ima");
    // Taken before the run to have the file's sectors to compare with. Making files contiguous
    // moves clusters, and these refusals have to come before that; a refusal that came too late
    // could clean up its files and still leave the disk rearranged.
    const auto before = LocateOnDisk(m.dir(), staged);
    EXPECT_EQ(m.RunSetup(u"-s"), c.code);
    EXPECT_EQ(Text(*m.Get(u"C:\\Work\\qb.log")), c.log);
    ExpectNothingInstalled(m);
    // Nothing was moved: the staged image lies where it lay.
    const auto after = LocateOnDisk(m.dir(), staged);
    // LocateOnDisk may find no place for the file. It must then find none afterwards either, and
    // the comparison of sectors and runs is left out.
    ASSERT_EQ(before.has_value(), after.has_value());
    if (before) {
      EXPECT_EQ(after->firstSector, before->firstSector);
      EXPECT_EQ(after->runs, before->runs);
    }
  }
  {
    // Its kernel32 lacks the firmware query, which no Windows 2000 machine
    // needs: none starts through UEFI, whatever the knob says.
    SCOPED_TRACE("Windows 2000 has no firmware query and starts through a BIOS");
    sim::Knobs k = WindowsXp();
    // Version 5.0 is Windows 2000, one minor version below the Windows XP it is derived from. With
    // `uefi` set, the same knobs at 5.1 are refused with code 1 in the table above.
    k.minorVersion = 0;
    k.uefi = true;
    // `k` lives outside the loop and the withheld privilege is never given back, so the pass with
    // the full token has to come first. Both passes succeed, since without the firmware query
    // there is nothing the privilege would be needed for.
    for (const bool withheld : {false, true}) {
      SCOPED_TRACE(withheld ? "the firmware privilege withheld" : "an administrator's token");
      if (withheld) k.withheldPrivileges = {u"SeSystemEnvironmentPrivilege"};
      Machine m(k);
      m.StagePackage();
      EXPECT_EQ(m.RunSetup(u"-s"), 0u);
    }
  }
}

TEST(InstallerRun, EncryptedCopiesAreDecryptedBeforeTheirSectorsAreRecorded) {
  const std::u16string files[] = {u"KD60814v.ima", u"QuillDrv.bin", u"LoadQB.bin"};
  Machine m(Windows7());
  // Everything staged in the folder is encrypted, and so is each copy.
  m.Put(std::u16string(kWorkFolder) + u"\\.keep", {});
  // The simulation's helpers return the reason of a failure as text, and an empty text means
  // success.
  ASSERT_EQ(sim::MarkEncrypted(m.dir(), kWorkFolder), "");
  m.StagePackage();
  // Confirms the starting point. If staging had produced plain files, the checks for decrypted
  // copies below would pass without the installer having done anything.
  for (const auto& name : files) {
    ASSERT_TRUE(*m.Attributes(std::u16string(kWorkFolder) + u"\\" + name) & kFileAttributeEncrypted);
  }
  ASSERT_EQ(m.RunSetup(u"-s"), 0u);
  EXPECT_EQ(Text(*m.Get(u"C:\\Work\\qb.log")).substr(0, 8), "Success.");
  for (const auto& name : files) {
    SCOPED_TRACE(sim::ToUtf8(name));
    EXPECT_FALSE(*m.Attributes(std::u16string(kInstallFolder) + u"\\" + name) & kFileAttributeEncrypted);
    // What the user staged is left as it was.
    EXPECT_TRUE(*m.Attributes(std::u16string(kWorkFolder) + u"\\" + name) & kFileAttributeEncrypted);
  }
  // Decryption writes a file's data anew and can change where it lies, so it has to come before
  // the step that makes the image contiguous. One single run at the end shows that the order was
  // kept.
  const auto image = LocateOnDisk(m.dir(), std::u16string(kInstallFolder) + u"\\KD60814v.ima");
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->runs, 1u);
}

TEST(InstallerRun, AnEncryptedCopyThatCannotBeDecryptedIsRefusedWithItsName) {
  sim::Knobs knobs = Windows7();
  // Access denied is Windows error 5, the number the expected message quotes. The message names
  // the image and not one of the two programs, since the image is the first of the three files to
  // be dealt with.
  knobs.decryptFileError = kErrorAccessDenied;
  Machine m(knobs);
  m.Put(std::u16string(kWorkFolder) + u"\\.keep", {});
  ASSERT_EQ(sim::MarkEncrypted(m.dir(), kWorkFolder), "");
  m.StagePackage();
  EXPECT_EQ(m.RunSetup(u"-s"), 9u);
  EXPECT_EQ(Text(*m.Get(u"C:\\Work\\qb.log")),
            "ErrorCode: 9\r\nError getting file info.\r\nC:\\KitRoot\\QB\\HD Vaultmark "
            "Update\\KD60814v.ima is encrypted and could not be decrypted (Windows error 5); the "
            "boot programs read it before Windows starts and cannot read an encrypted file.");
  // The failure comes after the files were copied, so this also shows that the copies and the
  // folders made for them were taken away again.
  ExpectNothingInstalled(m);
}

TEST(InstallerRun, EveryUninstallerNameTakenFailsWithCode4) {
  Machine m(Windows7());
  m.StagePackage();
  // The names have three digits, unins000.exe to unins999.exe, so 1000 files use up the whole
  // supply. A search for a free name that had no end would hang here instead of giving code 4. The
  // longest name needs 13 bytes with its terminator and fits the 16 of the buffer.
  for (int n = 0; n < 1000; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "unins%03d.exe", n);
    m.PutText(CommonAppData(m) + u"\\Norvane\\QB\\" + sim::FromUtf8(name), "taken");
  }
  EXPECT_EQ(m.RunSetup(u"-s"), 4u);
  ExpectNothingInstalled(m, 1000);
  // None of the earlier copies was overwritten or removed.
  EXPECT_EQ(Text(*m.Get(CommonAppData(m) + u"\\Norvane\\QB\\unins123.exe")), "taken");
}

TEST(InstallerRun, LogIsWrittenByteForByteAndMarkedForDeletion) {
  {
    Machine m(Windows7());
    m.StagePackage();
    ASSERT_EQ(m.RunSetup(u"-s"), 0u);
    EXPECT_EQ(Text(*m.Get(u"C:\\Work\\qb.log")),
              "Success.\r\nNo error was found during the installation.\r\n");
    // Files Windows is asked to delete at the next start. The log has to outlast the run, as the
    // caller reads it, and goes only then.
    const auto deletions = m.DelayedDeletions();
    EXPECT_NE(std::find(deletions.begin(), deletions.end(), u"C:\\Work\\qb.log"), deletions.end());
  }
  {
    // Interactive runs write no log.
    Machine m(Windows7());
    m.StagePackage();
    ASSERT_EQ(m.RunSetup(u""), 0u);
    EXPECT_FALSE(m.Exists(u"C:\\Work\\qb.log"));
    EXPECT_TRUE(m.Boxes().empty());
  }
}

// What one message box shows, compared field by field with what the machine recorded. Style 0x10
// is the error icon with an OK button and 0x24 the question icon with Yes and No.
struct ExpectedBox {
  std::u16string text;
  std::u16string caption;
  std::uint32_t style;
};

void ExpectBoxes(Machine& m, const std::vector<ExpectedBox>& expected) {
  const auto boxes = m.Boxes();
  // The sizes have to agree before the loop, which indexes both lists by the same number. The
  // ASSERT leaves this helper only, so the calling test goes on with its own checks.
  ASSERT_EQ(boxes.size(), expected.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE(i);
    // Compared as UTF-8 so that a failure prints readable text, umlauts included, instead of lists
    // of UTF-16 values.
    EXPECT_EQ(sim::ToUtf8(boxes[i].text), sim::ToUtf8(expected[i].text));
    EXPECT_EQ(sim::ToUtf8(boxes[i].caption), sim::ToUtf8(expected[i].caption));
    EXPECT_EQ(boxes[i].style, expected[i].style);
  }
}

TEST(InstallerRun, InteractiveBoxesInEnglish) {
  {
    SCOPED_TRACE("no administrator: one box, no final box");
    sim::Knobs k;
    k.administrator = false;
    Machine m(k);
    m.StagePackage();
    EXPECT_EQ(m.RunSetup(u""), 14u);
    // The caption is "Error" because the administrator check comes before Setup.ini is read and
    // the product text is not known yet. Code 6 further down happens after that and carries the
    // product's name.
    ExpectBoxes(m, {{u"In order to execute this application, you must log in with administrative "
                     u"privileges on this computer.",
                     u"Error", 0x10}});
  }
  {
    SCOPED_TRACE("battery: the power box, then the final box");
    sim::Knobs k;
    k.acLineStatus = kAcLineOffline;
    Machine m(k);
    m.StagePackage();
    EXPECT_EQ(m.RunSetup(u""), 15u);
    // Unlike the administrator check, the power check shows its own box and then lets the run end
    // through the common final box, which adds the code. The order of the two boxes is part of the
    // comparison.
    ExpectBoxes(m, {{u"In order to execute this application, you must be running on AC power.",
                     u"Error", 0x10},
                    {kCritical + u" Error code: 15.", u"Error", 0x10}});
  }
  {
    SCOPED_TRACE("Windows 9x");
    sim::Knobs k = WindowsXp();
    // The version stays at Windows XP's 5.1, so this refusal can come from the platform id alone.
    k.platformId = kVerPlatformWin32Windows;
    Machine m(k);
    m.StagePackage();
    EXPECT_EQ(m.RunSetup(u""), 1u);
    ExpectBoxes(m, {{kCritical + u" Error code: 1.", u"Error", 0x10}});
  }
  {
    SCOPED_TRACE("code 6 adds the defragmentation hint, under the product's caption");
    // Free space only in runs of 16 clusters: the image fits nowhere in one
    // piece.
    sim::DiskOptions disk;
    disk.fragmentFreeSpace = true;
    disk.leaveFreeBytes = std::uint64_t{40} << 20;
    Machine m(Windows7(), disk);
    m.StagePackage(kWorkFolder, /*lean=*/true);
    EXPECT_EQ(m.RunSetup(u""), 6u);
    ExpectBoxes(m, {{kCritical + u" Error code: 6.\nPlease try starting a defrag tool in your "
                                 u"system before running it again. ",
                     kProduct, 0x10}});
  }
  {
    SCOPED_TRACE("all three questions, answered No, No, Yes");
    sim::Knobs k;
    // Answers are used in the order the boxes appear. A fresh machine has no earlier installation,
    // so RemoveOld=Ask brings up no box; the No goes to the question about keeping the product and
    // the Yes to the one about restarting.
    k.messageBoxAnswers = {kIdNo, kIdYes};
    Machine m(k);
    m.StagePackage();
    // The three keys are in [setup], which governs interactive runs. A run with -s takes its
    // settings from [silent], as the tests of RemoveOld and RemoveNextReboot do.
    m.PutSetupIni(kWorkFolder, Configuration("RemoveOld=Ask\nRemoveNextReboot=Ask\nReboot=Ask\n", ""));
    EXPECT_EQ(m.RunSetup(u""), 0u);
    ExpectBoxes(
        m, {{u"Do you want to keep the HD Vaultmark Update installed on your machine, otherwise it "
             u"will be remove the next time Windows is started?",
             kProduct, 0x24},
            {u"In order to run the installed application, you must restart the system and choose "
             u"the HD Vaultmark Update entry from the boot menu of Windows.\nDo you want to "
             u"restart it now?",
             kProduct, 0x24}});
    // No: remove at the next start.
    EXPECT_TRUE(m.RegistryText(kRunOnce, kProduct).has_value());
  }
}

TEST(InstallerRun, InteractiveBoxesInGerman) {
  // Both machines below are built from the same knobs. The first uses the two answers, Yes to
  // keeping the product and No to restarting; the second fails before a question could be asked.
  sim::Knobs k;
  k.languageId = 0x0407;
  k.messageBoxAnswers = {kIdYes, kIdNo};
  {
    SCOPED_TRACE("questions with the product text");
    Machine m(k);
    m.StagePackage();
    m.PutSetupIni(kWorkFolder, Configuration("RemoveNextReboot=Ask\nReboot=Ask\n", ""));
    EXPECT_EQ(m.RunSetup(u""), 0u);
    ExpectBoxes(m,
                {{u"Soll HD Vaultmark Update weiterhin auf Ihrem Rechner installiert bleiben. Falls "
                  u"nicht, wird dies beim nächsten Systemstart von Windows entfernt?",
                  kProduct, 0x24},
                 {u"Um die installierte Anwendung auszuführen, müssen Sie das System neu starten "
                  u"und den Eintrag HD Vaultmark Update im Boot-Menü von Windows auswählen.\n"
                  u"Wollen Sie jetzt das System neu starten?",
                  kProduct, 0x24}});
    // Yes: keep it, so it is listed among the installed programs.
    EXPECT_EQ(m.RegistryText(kUninstall, u"DisplayName"), kProduct);
    EXPECT_FALSE(m.RegistryText(kRunOnce, kProduct).has_value());
  }
  {
    SCOPED_TRACE("no German section: code 3, in German, caption still Error");
    Machine m(k);
    m.StagePackage();
    // The language section is chosen by the machine, and English is not used in place of a German
    // one that is absent. The error text itself is part of the installer, so it can still appear
    // in German.
    m.PutSetupIni(kWorkFolder, "[setup]\nVistaImageFile=KD60814v.ima\n[English]\nText=P\n");
    EXPECT_EQ(m.RunSetup(u""), 3u);
    ExpectBoxes(m, {{u"Der Installationsprozess hat einen kritischen Fehler erkannt, und die "
                     u"Installation wird abgebrochen.  Fehlercode: 3.",
                     u"Error", 0x10}});
  }
}

TEST(InstallerRun, DebugBoxesInStepOrderAlsoWhenSilent) {
  Machine m(Windows7());
  m.StagePackage();
  ASSERT_EQ(m.RunSetup(u"-s -DEBUGQB"), 0u);
  // Before the contiguity step a file has as many fragments as the disk
  // gave it (box `index` shows how many); after it, one.
  const auto boxes = m.Boxes();
  // The highest index there is, so `index < boxes.size()` is false in `fragments` and the count
  // stays "1", which is the requirement for a file after the contiguity step.
  constexpr std::size_t kAfterContiguity = ~std::size_t{0};
  auto fragments = [&](const std::u16string& file, std::size_t index) {
    std::u16string count = u"1";
    // Takes the count out of the box itself, since how the disk split the file is not fixed. "
    // file has " has 10 characters, so for `... file has 3 fragment(s).` the number starts at `at
    // + 10` and ends before the next blank, giving "3". A box that is absent or has another text
    // leaves "1", and ExpectBoxes then reports the difference.
    if (index < boxes.size()) {
      const std::u16string& shown = boxes[index].text;
      const std::size_t at = shown.find(u" file has ");
      if (at != std::u16string::npos) count = shown.substr(at + 10, shown.find(u' ', at + 10) - at - 10);
    }
    return u"\"" + file + u"\" file has " + count + u" fragment(s).\n";
  };
  std::vector<ExpectedBox> expected;
  // The order of the steps is a chain of dependencies. The image must lie in its final place
  // before its sectors go into QuillDrv.bin, and QuillDrv.bin must be fully patched and in place
  // before its checksum and sectors go into LoadQB.bin. The indexes 6 and 13 are the positions of
  // the two fragment boxes in this list, so a step added before them shifts them.
  for (const std::u16string& text :
       {std::u16string(u"Read Input File OK!!!"), std::u16string(u"Copy OK!!!"),
        std::u16string(u"Bin messages added!!!"), std::u16string(u"Sector size added!!!"),
        std::u16string(u"GetImageCRC32 OK!!!"), std::u16string(u"Decompress OK!!!"),
        fragments(kImage7, 6), std::u16string(u"Contig OK!!!"),
        std::u16string(u"GetFileInfo OK!!!"), fragments(kImage7, kAfterContiguity),
        std::u16string(u"Added info in QB bin!!!"), std::u16string(u"GetCRC32 OK!!!"),
        std::u16string(u"Decompress OK!!!"), fragments(kQuillDrv, 13),
        std::u16string(u"Contig OK!!!"), std::u16string(u"GetFileInfo OK!!!"),
        fragments(kQuillDrv, kAfterContiguity), std::u16string(u"Added info in LoadQB bin !!!")}) {
    expected.push_back({text, u"Debug", 0});
  }
  ExpectBoxes(m, expected);
  EXPECT_TRUE(m.Exists(u"C:\\Work\\qb.log"));
}

// An earlier installation of the same product, made by the installer itself
// (so its registration is the real one), with a file only it has.
void InstallEarlier(Machine& m) {
  // Runs with the shipped configuration, so callers change Setup.ini afterwards. Being silent it
  // shows no box and uses up none of the answers a test has queued for the second run.
  ASSERT_EQ(m.RunSetup(u"-s"), 0u);
  // The installer never writes this file, so it tells the two outcomes apart later: gone means the
  // earlier uninstaller ran, still there means the folder was left or merely overwritten.
  m.PutText(std::u16string(kInstallFolder) + u"\\earlier.txt", "from the earlier installation");
  // The log of the first run would otherwise be taken for one of the second.
  m.Remove(u"C:\\Work\\qb.log");
}

TEST(InstallerRun, RemoveOldRunsTheEarlierUninstallerFirst) {
  for (const sim::Knobs& knobs : {Windows7(), Windows7On64Bit()}) {
    SCOPED_TRACE(knobs.wow64 ? "64-bit Windows" : "32-bit Windows");
    Machine m(knobs);
    m.StagePackage();
    InstallEarlier(m);
    // Read before the second run, which replaces the value. It names the earlier copy of the
    // uninstaller and is what that copy must have been started with.
    const auto earlierCommand = m.RegistryText(kRunOnce, kProduct);
    ASSERT_TRUE(earlierCommand.has_value());
    // Written in the 64-bit view, so the redirected view has none.
    EXPECT_FALSE(m.RegistryText(kRunOnce32, kProduct).has_value());

    ASSERT_EQ(m.RunSetup(u"-s"), 0u);
    const auto log = m.Get(u"C:\\TestUninstaller.log");
    ASSERT_TRUE(log.has_value());
    const std::u16string upper = ToAsciiUpper(*earlierCommand);
    // It ran once, with its own quoted path and the upper-case folder, and
    // found the earlier files in place.
    const std::string folder = "C:\\KITROOT\\QB\\HD VAULTMARK UPDATE";
    // The test uninstaller appends one line with its command line, its folder and whether the
    // files were there. Comparing the whole log with a single line therefore also shows that it
    // was started once.
    EXPECT_EQ(Text(*log), sim::ToUtf8(upper) + " | " + folder + " | present\n");
    // It removed the earlier files before the new ones were copied.
    EXPECT_FALSE(m.Exists(std::u16string(kInstallFolder) + u"\\earlier.txt"));
    // The image is there after the uninstaller emptied the folder, so it can only be the one from
    // the second run.
    EXPECT_EQ(m.Attributes(kImage7), 0x27u);
    // The earlier value was deleted; the new run registered its own copy.
    // The earlier copy, which this test uninstaller does not schedule for
    // deletion, was named by nothing any more and went (its name may be
    // drawn again): one copy is left, the registered one.
    const auto newCommand = m.RegistryText(kRunOnce, kProduct);
    ASSERT_TRUE(newCommand.has_value());
    // The command begins with a quote, so the search for the closing one starts at index 1. With a
    // path of 38 characters it is found at 39, and substr(1, 38) is the path without its quotes.
    const std::size_t close = newCommand->find(u'"', 1);
    ASSERT_NE(close, std::u16string::npos);
    EXPECT_TRUE(m.Exists(newCommand->substr(1, close - 1)));
    EXPECT_EQ(m.Tree(CommonAppData(m) + u"\\Norvane\\QB").size(), 1u);
  }
}

TEST(InstallerRun, RemoveOldNoOrAnsweredNoLeavesTheEarlierInstallation) {
  // The answer No can come from [silent], from [setup] or from the user, and the three rows take
  // one way each. "N" is accepted as well as "No".
  struct Case {
    const char* name;
    std::string setup;
    std::string silent;
    std::u16string arguments;
    std::vector<int> answers;
    std::size_t boxes;
  } cases[] = {
      {"silent No", "", "RemoveOld=No\n", u"-s", {}, 0},
      {"interactive No", "RemoveOld=N\n", "", u"", {}, 0},
      {"Ask answered No", "RemoveOld=Ask\n", "", u"", {kIdNo}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Knobs knobs;
    knobs.messageBoxAnswers = c.answers;
    Machine m(knobs);
    m.StagePackage();
    InstallEarlier(m);
    const auto command = m.RegistryText(kRunOnce, kProduct);
    const auto image = m.Get(kImage7);
    // Changed after InstallEarlier, which needs the shipped settings to make a complete
    // installation.
    m.PutSetupIni(kWorkFolder, Configuration(c.setup, c.silent));
    // An image with other contents than the installed one. If the second run replaced the image in
    // spite of the No, the comparison of kImage7 below would show it; with the same image it could
    // not.
    m.Put(u"C:\\Work\\KD60814v.ima", TestImage('N'));
    // Leaving the earlier installation alone is a regular outcome and not an error, hence code 0
    // although nothing was installed.
    EXPECT_EQ(m.RunSetup(c.arguments), 0u);
    EXPECT_FALSE(m.Exists(u"C:\\TestUninstaller.log"));
    EXPECT_TRUE(m.Exists(std::u16string(kInstallFolder) + u"\\earlier.txt"));
    EXPECT_EQ(m.Get(kImage7), image);
    // The registration still names the copy of the first run, so the earlier installation can
    // still be removed.
    EXPECT_EQ(m.RegistryText(kRunOnce, kProduct), command);
    const auto boxes = m.Boxes();
    ASSERT_EQ(boxes.size(), c.boxes);
    if (c.boxes == 1) {
      EXPECT_EQ(sim::ToUtf8(boxes[0].text),
                "The installation process detected that you already have this image installed in "
                "your machine. Do you want to replace it with this new one?");
      EXPECT_EQ(boxes[0].caption, kProduct);
      EXPECT_EQ(boxes[0].style, 0x24u);
    }
  }
}

TEST(InstallerRun, AskAnsweredYesReplaces) {
  sim::Knobs knobs;
  knobs.messageBoxAnswers = {kIdYes};
  Machine m(knobs);
  m.StagePackage();
  InstallEarlier(m);
  m.PutSetupIni(kWorkFolder, Configuration("RemoveOld=Ask\n", ""));
  EXPECT_EQ(m.RunSetup(u""), 0u);
  EXPECT_TRUE(m.Exists(u"C:\\TestUninstaller.log"));
  EXPECT_FALSE(m.Exists(std::u16string(kInstallFolder) + u"\\earlier.txt"));
  // The question about replacing is the only one: the other two settings are not Ask, and the
  // earlier uninstaller shows no box of its own.
  EXPECT_EQ(m.Boxes().size(), 1u);
}

TEST(InstallerRun, WindowsXpNeedsTheBootIniEntryToCountAsInstalled) {
  Machine m(WindowsXp());
  m.StagePackage();
  InstallEarlier(m);
  // The route wrote the real line; with it the earlier uninstaller runs.
  const std::string bootIni = Text(*m.Get(u"c:\\boot.ini"));
  // An entry of boot.ini is the path of a boot sector file, an equals sign and the menu text. The
  // expected part begins in the path and runs to the end of the text, so it shows that the
  // product's name and the hint after it belong to the loader's line.
  EXPECT_NE(bootIni.find("\\LoadQB.bin=HD Vaultmark Update. If you powered on after DOS update, "
                         "select OS above."),
            std::string::npos);
  ASSERT_EQ(m.RunSetup(u"-s"), 0u);
  EXPECT_TRUE(m.Exists(u"C:\\TestUninstaller.log"));

  // Without the line the files alone do not count: the copy step overwrites.
  Machine n(WindowsXp());
  n.StagePackage();
  InstallEarlier(n);
  // Takes the entry away and leaves the installed files and the registration as they are. This
  // separates the two signs of an installation and shows that on Windows XP the files do not
  // suffice.
  n.PutText(u"c:\\boot.ini", "[boot loader]\r\ntimeout=30\r\n[operating systems]\r\n");
  ASSERT_EQ(n.RunSetup(u"-s"), 0u);
  EXPECT_FALSE(n.Exists(u"C:\\TestUninstaller.log"));
  EXPECT_TRUE(n.Exists(std::u16string(kInstallFolder) + u"\\earlier.txt"));
  // The earlier files were read-only, hidden and system when the copy step met them, and Windows
  // does not overwrite such a file just like that. The run has to get past the attributes and set
  // them again at the end.
  EXPECT_EQ(n.Attributes(kImageXp), 0x27u);
}

TEST(InstallerRun, RunOnceOrUninstallKeyInTheirViews) {
  struct Case {
    const char* name;
    sim::Knobs knobs;
    const char* removeNextReboot;
    // Which of the two registrations is expected. RemoveNextReboot=Yes leads to RunOnce and a
    // service, No to the list of installed programs, and the other one has to be absent each time.
    bool runOnce;
  } cases[] = {
      {"RunOnce, 32-bit Windows", Windows7(), "Yes", true},
      {"RunOnce, 64-bit Windows", Windows7On64Bit(), "Yes", true},
      {"Uninstall key, 32-bit Windows", Windows7(), "No", false},
      {"Uninstall key, 64-bit Windows", Windows7On64Bit(), "No", false},
      {"RunOnce, Windows XP", WindowsXp(), "Yes", true},
      {"RunOnce, Windows 2000", [] { sim::Knobs k = WindowsXp(); k.minorVersion = 0; return k; }(),
       "Yes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.knobs);
    m.StagePackage();
    m.PutSetupIni(kWorkFolder, Configuration("", std::string("RemoveNextReboot=") + c.removeNextReboot + "\n"));
    ASSERT_EQ(m.RunSetup(u"-s"), 0u);
    // Windows 2000 keeps the copy in its system folder.
    std::u16string copyFolder = CommonAppData(m) + u"\\Norvane\\QB";
    if (c.knobs.majorVersion == 5 && c.knobs.minorVersion == 0) {
      m.platform().files().GetSystemDirectory(&copyFolder);
    }
    std::vector<std::u16string> copies;
    // The system folder of Windows 2000 holds other files too, so only names that begin like a
    // copy are counted.
    for (const std::u16string& name : m.Tree(copyFolder)) {
      if (name.substr(0, 5) == u"unins") copies.push_back(name);
    }
    ASSERT_EQ(copies.size(), 1u);
    // The number in the name is drawn, so the test fixes its length of 12 characters and not its
    // value.
    EXPECT_EQ(copies[0].size(), std::u16string(u"unins000.exe").size());
    const std::u16string command = u"\"" + copyFolder + u"\\" + copies[0] + u"\" " + kInstallFolder;
    // RunOnce in the 64-bit view, the uninstall key in the program's own.
    const std::u16string uninstallKey = c.knobs.wow64 ? kUninstall32 : kUninstall;
    const auto services = sim::ReadServices(m.dir());
    if (c.runOnce) {
      EXPECT_EQ(m.RegistryText(kRunOnce, kProduct), command);
      EXPECT_FALSE(m.RegistryText(kRunOnce32, kProduct).has_value());
      EXPECT_FALSE(m.RegistryKeyExists(uninstallKey));
      // And the same command as SYSTEM at the next start, before any logon.
      ASSERT_EQ(services.size(), 1u);
      EXPECT_EQ(services[0].name, u"QB Uninstall HD Vaultmark Update");
      EXPECT_EQ(services[0].binaryPath, command);
      EXPECT_EQ(services[0].startType, kServiceAutoStart);
      EXPECT_EQ(services[0].account, u"LocalSystem");
    } else {
      EXPECT_EQ(m.RegistryText(uninstallKey, u"DisplayName"), kProduct);
      EXPECT_EQ(m.RegistryText(uninstallKey, u"UninstallString"), command);
      EXPECT_FALSE(m.RegistryText(kRunOnce, kProduct).has_value());
      EXPECT_TRUE(services.empty());
    }
    if (c.knobs.majorVersion >= 6) {
      // The entry's record, in its route's view (the 64-bit one under WOW64).
      const auto id = m.RegistryText(u"SOFTWARE\\Norvane\\QB", u"DOSEntryGuid");
      ASSERT_TRUE(id.has_value());
      // A GUID in registry form: 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters.
      EXPECT_EQ(id->size(), 38u);
      // The store holds the entry the record names. It lies in the 64-bit
      // system folder, which a 32-bit program on 64-bit Windows reaches
      // as Sysnative.
      std::u16string system;
      m.platform().files().GetSystemDirectory(&system);
      // GetWindowsDirectory replaces the system folder fetched just before, and the alias is
      // appended to it. With the ordinary system folder a 32-bit view would be redirected and miss
      // the store.
      if (c.knobs.wow64) {
        m.platform().files().GetWindowsDirectory(&system);
        system += u"\\Sysnative";
      }
      const auto store = m.Get(system + u"\\bcdstore.txt");
      ASSERT_TRUE(store.has_value());
      EXPECT_NE(Text(*store).find(sim::ToUtf8(*id)), std::string::npos);
    }
  }
}

// A process of a user without administrator rights on the machine.
std::unique_ptr<Platform> AsUser(Machine& m) {
  // Opens the same machine directory with a token that lacks the rights, so what this process does
  // meets the owners and access lists the installer left there.
  sim::ProcessStart start;
  start.withoutAdministratorRights = true;
  return sim::OpenMachine(m.dir(), start);
}

TEST(InstallerRun, FoldersThatAUserCouldRedirectOrChangeAreRefused) {
  struct Case {
    const char* name;
    // The junction rows run without access lists, so the refusal has to come from the reparse
    // point itself. The rows with a user's folder need them, because ownership is what gives the
    // folder away.
    bool accessLists;
    // Done before the run; returns the folder left as it was, if any.
    std::function<void(Machine&)> prepare;
  };
  const std::u16string kitRoot = u"C:\\KitRoot";
  const std::u16string qb = u"C:\\KitRoot\\QB";
  const std::u16string install = kInstallFolder;
  auto junction = [](const std::u16string& folder) {
    // The folder is captured by value because the returned function is called long after
    // `junction` has ended. The file written first brings the folder into being and later shows
    // whether the run touched what lies behind the junction.
    return [folder](Machine& m) {
      m.PutText(folder + u"\\system.dll", "not the installation's");
      ASSERT_EQ(sim::MarkReparsePoint(m.dir(), folder), "");
    };
  };
  // Takes a function instead of a path, because the common application data folder can be asked
  // only of a machine, and none exists yet when the table is built.
  auto madeByUser = [](std::function<std::u16string(Machine&)> folderOf) {
    return [folderOf](Machine& m) {
      const std::u16string folder = folderOf(m);
      std::unique_ptr<Platform> user = AsUser(m);
      // The folders on the way, then the user's own folder.
      const std::size_t cut = folder.rfind(u'\\');
      // The administrator makes the parent folders by writing and removing a file, so the last
      // folder alone belongs to the user. For C:\KitRoot\QB\HD Vaultmark Update the cut is before
      // the product text; for C:\KitRoot the parent is the root of the drive.
      m.PutText(folder.substr(0, cut) + u"\\placeholder.txt", "");
      m.Remove(folder.substr(0, cut) + u"\\placeholder.txt");
      ASSERT_EQ(user->files().CreateDirectory(folder), kErrorSuccess);
      std::u16string owner;
      // Confirms that the simulation recorded the user as owner. Otherwise the installer would
      // have no reason to refuse and the row would test something else.
      ASSERT_EQ(m.platform().files().GetOwner(folder, &owner), kErrorSuccess);
      ASSERT_EQ(owner, sim::kSimUserSid);
    };
  };
  const Case cases[] = {
      {"C:\\KitRoot is a junction", false, junction(kitRoot)},
      {"C:\\KitRoot\\QB is a junction", false, junction(qb)},
      {"the install folder is a junction", false, junction(install)},
      {"the uninstaller's folder is a junction", false,
       [](Machine& m) {
         const std::u16string folder = CommonAppData(m) + u"\\Norvane\\QB";
         m.PutText(folder + u"\\system.dll", "not the installation's");
         ASSERT_EQ(sim::MarkReparsePoint(m.dir(), folder), "");
       }},
      {"C:\\KitRoot made by a user", true, madeByUser([](Machine&) { return std::u16string(u"C:\\KitRoot"); })},
      {"the install folder made by a user", true,
       madeByUser([](Machine&) { return std::u16string(kInstallFolder); })},
      {"Norvane made by a user", true,
       madeByUser([](Machine& m) { return CommonAppData(m) + u"\\Norvane"; })},
      {"Norvane\\QB made by a user", true,
       madeByUser([](Machine& m) { return CommonAppData(m) + u"\\Norvane\\QB"; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Knobs knobs = Windows7();
    knobs.accessLists = c.accessLists;
    Machine m(knobs);
    m.StagePackage();
    c.prepare(m);
    if (::testing::Test::HasFatalFailure()) return;
    // The files only: an empty install folder goes with the clean-up, and
    // the uninstaller's folders stay.
    auto filesBelow = [&m](const std::u16string& folder) {
      std::vector<std::u16string> found;
      for (const std::u16string& name : m.Tree(folder)) {
        // The tree lists folders with a trailing backslash, which is how they are told from files
        // here.
        if (name.back() != u'\\') found.push_back(name);
      }
      return found;
    };
    const std::vector<std::u16string> kitRootBefore = filesBelow(kitRoot);
    const std::vector<std::u16string> copiesBefore = filesBelow(CommonAppData(m) + u"\\Norvane");

    // The code of a failed copy, since the check of the folders belongs to that step. What already
    // lay in them must be neither used nor cleaned up, which the two lists taken before the run
    // confirm.
    EXPECT_EQ(m.RunSetup(u"-s"), 4u);
    const auto log = m.Get(std::u16string(kWorkFolder) + u"\\qb.log");
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(Text(*log).substr(0, Text(*log).find('\r')), "ErrorCode: 4");
    EXPECT_NE(Text(*log).find("Error copying files."), std::string::npos) << Text(*log);
    // Nothing placed, nothing deleted, nothing registered.
    EXPECT_EQ(filesBelow(kitRoot), kitRootBefore);
    EXPECT_EQ(filesBelow(CommonAppData(m) + u"\\Norvane"), copiesBefore);
    EXPECT_FALSE(m.RegistryText(kRunOnce, kProduct).has_value());
    EXPECT_FALSE(m.RegistryKeyExists(u"SOFTWARE\\Norvane\\QB"));
  }
}

TEST(InstallerRun, OnAVolumeWithAccessListsOnlyAdministratorsCanChangeTheInstallation) {
  sim::Knobs knobs = Windows7();
  knobs.accessLists = true;
  Machine m(knobs);
  m.StagePackage();
  ASSERT_EQ(m.RunSetup(u"-s"), 0u);
  const std::u16string copyFolder = CommonAppData(m) + u"\\Norvane\\QB";
  for (const std::u16string& folder : {std::u16string(u"C:\\KitRoot"), std::u16string(u"C:\\KitRoot\\QB"),
                                       std::u16string(kInstallFolder), CommonAppData(m) + u"\\Norvane",
                                       copyFolder}) {
    SCOPED_TRACE(sim::ToUtf8(folder));
    const sim::FolderSecurity security = sim::ReadFolderSecurity(m.dir(), folder);
    // A protected list takes no entries from the parent folder. Without that, the rights that
    // users have further up, such as adding files below the root, would come down into these
    // folders.
    EXPECT_TRUE(security.isProtected);
    EXPECT_EQ(security.owner, kSidAdministrators);
  }
  // What runs before Windows, and what Windows starts with administrator
  // rights at the next logon, stay out of a user's reach.
  std::vector<std::u16string> copies = m.Tree(copyFolder);
  ASSERT_EQ(copies.size(), 1u);
  std::unique_ptr<Platform> user = AsUser(m);
  Files& files = user->files();
  Handle handle;
  // Each call is one way to change what runs with higher rights: writing into the loader, lifting
  // the attributes of the emulator, deleting the uninstaller copy, replacing it, and adding
  // something to the install folder. The second and the fourth matter because the attributes alone
  // would not stop a user who may change them.
  EXPECT_EQ(files.CreateFile(kLoadQb, kGenericWrite, 0, kOpenExisting, 0, &handle), kErrorAccessDenied);
  EXPECT_EQ(files.SetFileAttributes(kQuillDrv, kFileAttributeNormal), kErrorAccessDenied);
  EXPECT_EQ(files.DeleteFile(copyFolder + u"\\" + copies[0]), kErrorAccessDenied);
  EXPECT_EQ(files.CopyFile(kLoadQb, copyFolder + u"\\" + copies[0], /*failIfExists=*/false),
            kErrorAccessDenied);
  EXPECT_EQ(files.CreateDirectory(std::u16string(kInstallFolder) + u"\\mine"), kErrorAccessDenied);
  // Reading stays open to everyone.
  ASSERT_EQ(files.CreateFile(kLoadQb, kGenericRead, kFileShareRead, kOpenExisting, 0, &handle),
            kErrorSuccess);
  // The handle belongs to the user's process and is closed through that one, not through the
  // machine's own platform.
  user->handles().CloseHandle(handle);
}

// The folders of an installation: C:\KitRoot, C:\KitRoot\QB, the install
// folder, Norvane and Norvane\QB.
std::vector<std::u16string> InstallationFolders(Machine& m) {
  return {u"C:\\KitRoot", u"C:\\KitRoot\\QB", kInstallFolder, CommonAppData(m) + u"\\Norvane",
          CommonAppData(m) + u"\\Norvane\\QB"};
}

// Makes `folder` and those on the way as the machine's administrator would
// by hand, with the owners and lists Windows gives them.
void MakeFolderByHand(Machine& m, const std::u16string& folder) {
  // Writing the file makes the folders on its path and removing it leaves them empty, so what
  // remains is the owner and list each folder got when it was made.
  m.PutText(folder + u"\\placeholder.txt", "");
  m.Remove(folder + u"\\placeholder.txt");
}

TEST(InstallerRun, OnXpTheFoldersOfTheAdministratorsAccountAreHandedToAdministrators) {
  const struct {
    const char* name;
    bool madeBefore;  // by an earlier version, which left them to the account
  } cases[] = {{"a fresh machine", false}, {"folders left to the administrator's account", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Knobs knobs = WindowsXp();
    knobs.accessLists = true;
    Machine m(knobs);
    m.StagePackage();
    if (c.madeBefore) {
      MakeFolderByHand(m, kInstallFolder);
      MakeFolderByHand(m, CommonAppData(m) + u"\\Norvane\\QB");
      // On Windows XP a new folder belongs to the account that made it, not to the Administrators
      // group as on Windows 7. This confirms that the folders really start out that way.
      for (const std::u16string& folder : InstallationFolders(m)) {
        ASSERT_EQ(sim::ReadFolderSecurity(m.dir(), folder).owner, sim::kSimAdministratorSid) << sim::ToUtf8(folder);
      }
    }
    // The second run is what a failed or declined first one asks for.
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      ASSERT_EQ(m.RunSetup(u"-s"), 0u) << Text(*m.Get(u"C:\\Work\\qb.log"));
      for (const std::u16string& folder : InstallationFolders(m)) {
        SCOPED_TRACE(sim::ToUtf8(folder));
        const sim::FolderSecurity security = sim::ReadFolderSecurity(m.dir(), folder);
        // Expected of all five folders, C:\KitRoot included. Folders that Administrators already
        // own are treated differently: the next test expects the parents among them to keep their
        // lists.
        EXPECT_EQ(security.owner, kSidAdministrators);
        EXPECT_TRUE(security.isProtected);
      }
    }
  }
}

TEST(InstallerRun, AnAdministratorsFolderThatLetsUsersAddFilesGetsTheProtectedList) {
  sim::Knobs knobs = Windows7();
  knobs.accessLists = true;
  Machine m(knobs);
  m.StagePackage();
  // Made by hand before: Administrators own them, with the lists they
  // inherited, which let users add files.
  MakeFolderByHand(m, kInstallFolder);
  MakeFolderByHand(m, CommonAppData(m) + u"\\Norvane\\QB");
  // Confirms that users could add files before the run. One entry for the Users group with the
  // right to add files is enough; without it the refusals at the end would prove nothing about the
  // installer.
  std::vector<AccessEntry> inherited;
  ASSERT_EQ(m.platform().files().GetAccessList(kInstallFolder, &inherited), kErrorSuccess);
  bool usersMayAdd = false;
  for (const AccessEntry& entry : inherited) usersMayAdd |= entry.sid == kSidUsers && (entry.mask & kFileAddFile);
  ASSERT_TRUE(usersMayAdd);

  ASSERT_EQ(m.RunSetup(u"-s"), 0u) << Text(*m.Get(u"C:\\Work\\qb.log"));
  for (const std::u16string& folder : InstallationFolders(m)) {
    SCOPED_TRACE(sim::ToUtf8(folder));
    const sim::FolderSecurity security = sim::ReadFolderSecurity(m.dir(), folder);
    EXPECT_EQ(security.owner, kSidAdministrators);
    // The folders with the installation's files are protected; the others,
    // which existed, keep the lists they had.
    const bool holdsFiles = folder == kInstallFolder || folder.ends_with(u"\\Norvane\\QB");
    EXPECT_EQ(security.isProtected, holdsFiles);
  }
  std::unique_ptr<Platform> user = AsUser(m);
  EXPECT_EQ(user->files().CreateDirectory(std::u16string(kInstallFolder) + u"\\mine"), kErrorAccessDenied);
  // Windows looks for a program's libraries in the program's own folder first. A version.dll
  // beside the uninstaller copy could be loaded by it at the next logon with administrator rights,
  // so adding a new file must be denied too, not just changing the existing one.
  Handle planted;
  EXPECT_EQ(user->files().CreateFile(CommonAppData(m) + u"\\Norvane\\QB\\version.dll", kGenericWrite, 0,
                                     kCreateNew, kFileAttributeNormal, &planted),
            kErrorAccessDenied);
}

TEST(InstallerRun, AFailedRunDeletesOnlyTheFilesItCopied) {
  // The install folder is there already, with a file of someone else's;
  // the image fails its test after everything was copied: code 7.
  Machine m(Windows7());
  m.StagePackage();
  m.PutText(std::u16string(kInstallFolder) + u"\\notes.txt", "kept");
  // 2880 sectors of 512 bytes, the right size for the image but without the boot signature. The
  // size raises no objection, and the run gets as far as the test of the contents.
  m.Put(u"C:\\Work\\KD60814v.ima", Bytes(1474560, 0));
  ASSERT_EQ(m.RunSetup(u"-s"), 7u);
  // The installer's own files are gone and the folder stays because of notes.txt. Comparing the
  // complete tree would also show a file of the package that the clean-up forgot.
  EXPECT_EQ(m.Tree(u"C:\\KitRoot"),
            (std::vector<std::u16string>{u"QB\\", u"QB\\HD Vaultmark Update\\",
                                         u"QB\\HD Vaultmark Update\\notes.txt"}));
  EXPECT_TRUE(m.Tree(CommonAppData(m) + u"\\Norvane\\QB").empty());
}

TEST(InstallerRun, CleanUpLeavesOnlyFoldersThatExistedBefore) {
  // The image fails its test after everything was copied: code 7.
  Machine m(Windows7());
  m.StagePackage();
  m.PutText(u"C:\\KitRoot\\Other\\keep.txt", "another product");
  m.Put(u"C:\\Work\\KD60814v.ima", Bytes(1474560, 0));
  ASSERT_EQ(m.RunSetup(u"-s"), 7u);
  // C:\KitRoot\QB was made by this run and goes with it, while C:\KitRoot was there before and
  // keeps the other product's folder.
  EXPECT_EQ(m.Tree(u"C:\\KitRoot"), (std::vector<std::u16string>{u"Other\\", u"Other\\keep.txt"}));
  EXPECT_TRUE(m.Tree(CommonAppData(m) + u"\\Norvane\\QB").empty());

  // A subfolder inside the install folder keeps it, and so its parents.
  Machine n(Windows7());
  n.StagePackage();
  n.PutText(std::u16string(kInstallFolder) + u"\\sub\\left.txt", "left alone");
  n.Put(u"C:\\Work\\KD60814v.ima", Bytes(1474560, 0));
  ASSERT_EQ(n.RunSetup(u"-s"), 7u);
  EXPECT_EQ(n.Tree(u"C:\\KitRoot"),
            (std::vector<std::u16string>{u"QB\\", u"QB\\HD Vaultmark Update\\",
                                         u"QB\\HD Vaultmark Update\\sub\\",
                                         u"QB\\HD Vaultmark Update\\sub\\left.txt"}));
}

TEST(InstallerRun, ConfigurationFailureKeepsAnEarlierInstallation) {
  Machine m(Windows7());
  m.StagePackage();
  InstallEarlier(m);
  // VistaImageFile is left out, which is an error on Windows 7 only. With RemoveOld at its default
  // the earlier uninstaller would run in a valid configuration; here the error must be found
  // before that, or the user would end up with neither installation.
  m.PutSetupIni(kWorkFolder, "[setup]\nImageFile=KD60814.ima\n[English]\nText=HD Vaultmark Update\n");
  ASSERT_EQ(m.RunSetup(u"-s"), 3u);
  EXPECT_EQ(m.Attributes(kImage7), 0x27u);
  EXPECT_TRUE(m.Exists(std::u16string(kInstallFolder) + u"\\earlier.txt"));
}

TEST(InstallerRun, WindowsNt4GetsAnEmptyLineAfterTheByteOrderMark) {
  sim::Knobs knobs = WindowsXp();
  // Version 4.0 on the NT platform, which is supported, unlike 4.10 on the 9x platform in the
  // table of exit codes.
  knobs.majorVersion = 4;
  knobs.minorVersion = 0;
  Machine m(knobs);
  m.StagePackage();
  const Bytes shipped = *m.Get(u"C:\\Work\\Setup.ini");
  // The configuration is read from the rewritten file.
  EXPECT_EQ(m.RunSetup(u"-s"), 0u);
  // The first two bytes are the byte order mark of UTF-16 little-endian. After them come CR and LF
  // as two-byte units, 0D 00 0A 00, then the rest unchanged, so the file grows by exactly four
  // bytes.
  Bytes expected(shipped.begin(), shipped.begin() + 2);
  for (std::uint8_t b : {0x0D, 0x00, 0x0A, 0x00}) expected.push_back(b);
  expected.insert(expected.end(), shipped.begin() + 2, shipped.end());
  EXPECT_EQ(m.Get(u"C:\\Work\\Setup.ini"), expected);
  // The name used while the file is rewritten; it must not stay behind.
  EXPECT_FALSE(m.Exists(u"C:\\Work\\Setup2.ini"));
}

void ExpectSlot(const bootpatch::HeaderReader& header, unsigned slot, const std::string& text) {
  const auto message = header.Message(slot);
  ASSERT_TRUE(message.has_value());
  // Compares the terminating zero along with the text, so leftovers of a longer message in the
  // slot would be noticed. The slot has to hold text.size() + 1 bytes, which for the longest
  // message of 255 characters makes 256.
  EXPECT_EQ(std::string(message->begin(), message->begin() + text.size() + 1),
            text + std::string(1, '\0'));
}

TEST(InstallerRun, PatchedBootPrograms) {
  Machine m(Windows7());
  m.StagePackage();
  // An emulator of 21,602 bytes: padded to six 4 KiB clusters.
  Bytes emulator = *m.Get(u"C:\\Work\\QuillDrv.bin");
  // Makes sure that resize only adds zeros. If the test emulator were larger, it would be cut and
  // the comparisons below would run against a damaged program.
  ASSERT_LE(emulator.size(), 21602u);
  emulator.resize(21602, 0);
  m.Put(u"C:\\Work\\QuillDrv.bin", emulator);
  ASSERT_EQ(m.RunSetup(u"-s"), 0u);

  const Bytes quillDrv = *m.Get(kQuillDrv);
  // 21,602 bytes need six clusters, as five hold 20,480, and 6 x 4096 = 24,576. Padding to whole
  // clusters lets the loader read full sectors whose contents are known and covered by the
  // checksum.
  ASSERT_EQ(quillDrv.size(), 24576u);
  const bootpatch::HeaderReader q(quillDrv);
  EXPECT_EQ(q.MessageMode(), 0);
  // The lengths follow from the texts below: "Starting " has 9 characters and the product text 19,
  // which makes the 28 of slot 2, and slot 6 has 19 + 66 = 85. Slots that the English messages do
  // not use have length 0.
  EXPECT_EQ(q.Lengths(), (bootpatch::MessageLengths{26, 0, 28, 74, 0, 0, 85, 0, 0}));
  ExpectSlot(q, 0, "Starting virtual drive %s.");
  ExpectSlot(q, 2, "Starting HD Vaultmark Update");
  ExpectSlot(q, 3, "The image file cannot be loaded. Please try reinstalling the application. ");
  ExpectSlot(q, 6,
             "HD Vaultmark Update failed to start. Try reinstalling the application. Error code: %s");
  EXPECT_EQ(q.SectorSize(), 512);
  const Bytes image = TestImage('V');
  // The checksum covers the first 512 bytes of the image, the number that ChecksumLength repeats
  // as 0x200.
  EXPECT_EQ(q.ImageChecksum(), Crc32(std::span<const std::uint8_t>(image.data(), 512)));
  EXPECT_EQ(q.ChecksumLength(), 0x200);
  // 0x80 is the BIOS number of the first hard disk. It goes with the refusal of a C: that lies on
  // any disk but 0.
  EXPECT_EQ(q.BiosDrive(), 0x80);
  // The rest of the emulator is as delivered, padding zeros after it.
  EXPECT_TRUE(std::equal(quillDrv.begin() + 0x2E00, quillDrv.begin() + 21602,
                         emulator.begin() + 0x2E00));
  EXPECT_TRUE(std::all_of(quillDrv.begin() + 21602, quillDrv.end(), [](auto b) { return b == 0; }));

  const Bytes loadQb = *m.Get(kLoadQb);
  ASSERT_EQ(loadQb.size(), 512u);
  const bootpatch::HeaderReader l(loadQb);
  // Calculated over the installed emulator with its messages, sectors and padding. A checksum
  // taken before the last patch would differ, and the loader would reject the program it reads.
  EXPECT_EQ(l.StageChecksum(), SectorChainCrc(quillDrv, 512));
  // Both sector numbers are inclusive, hence the + 1: 24,576 bytes are 48 sectors of 512.
  EXPECT_EQ(*l.LastSector() - *l.FirstSector() + 1, 48u);
  EXPECT_EQ(loadQb[510], 0x55);
  EXPECT_EQ(loadQb[511], 0xAA);

  for (const std::u16string& file : {kLoadQb, kQuillDrv, kImage7}) {
    EXPECT_EQ(m.Attributes(file), 0x27u);
  }
  // The test files of [Additional Files] are not in the package.
  EXPECT_FALSE(m.Exists(std::u16string(kInstallFolder) + u"\\test1.txt"));
}

TEST(InstallerRun, PatchedSectorsAreTheFilesPlaceOnTheDisk) {
  Machine m(Windows7());
  m.StagePackage();
  // The comparison means something only if the files really lie in the disk image's file system,
  // so this is asked of a staged file before the installer runs.
  ASSERT_TRUE(LocateOnDisk(m.dir(), u"C:\\Work\\Setup.ini")) << "the machine's C: is not the FAT32 volume of its disk image";
  ASSERT_EQ(m.RunSetup(u"-s"), 0u);
  const auto image = LocateOnDisk(m.dir(), kImage7);
  const auto emulator = LocateOnDisk(m.dir(), kQuillDrv);
  ASSERT_TRUE(image && emulator);
  EXPECT_EQ(image->runs, 1u);
  EXPECT_EQ(emulator->runs, 1u);
  const Bytes quillDrv = *m.Get(kQuillDrv);
  const bootpatch::HeaderReader q(quillDrv);
  // LocateOnDisk reads the place from the file system without the installer's help, so an error in
  // the installer's own calculation, such as a forgotten partition start, cannot hide in both
  // values.
  EXPECT_EQ(q.FirstSector(), image->firstSector);
  EXPECT_EQ(q.LastSector(), image->lastSector);
  // The 1,474,560 bytes of the image divided by 512.
  EXPECT_EQ(image->lastSector - image->firstSector + 1, 2880u);
  const Bytes loadQb = *m.Get(kLoadQb);
  const bootpatch::HeaderReader l(loadQb);
  EXPECT_EQ(l.FirstSector(), emulator->firstSector);
  EXPECT_EQ(l.LastSector(), emulator->lastSector);
  // The loader reads the range it was given without asking for a file size, so the range has to
  // match the padded file exactly.
  EXPECT_EQ((emulator->lastSector - emulator->firstSector + 1) * 512, quillDrv.size());
}

TEST(InstallerRun, MessagesInTheMachinesLanguageAndCodePage) {
  {
    SCOPED_TRACE("accented product name, code page 1252 to 437");
    Machine m(Windows7());
    m.StagePackage();
    m.PutSetupIni(kWorkFolder, Configuration("", "", "Café Vaultmark"));
    ASSERT_EQ(m.RunSetup(u"-s"), 0u);
    const Bytes q = *m.Get(u"C:\\KitRoot\\QB\\Café Vaultmark\\QuillDrv.bin");
    const bootpatch::HeaderReader header(q);
    // The letter é is 0x82 in code page 437, the one the text is shown in before Windows starts.
    // It takes one byte there, so the message has 9 + 14 = 23 characters.
    ExpectSlot(header, 2, "Starting Caf\x82 Vaultmark");
    EXPECT_EQ(header.Lengths()->at(2), 23);
  }
  {
    SCOPED_TRACE("a product name that overflows a message is cut at 255 characters");
    // German, whose message is the longest, on Windows XP, where the store's
    // command lines do not limit the folder.
    sim::Knobs knobs = WindowsXp();
    // The knobs are Windows XP's with German messages, so ImageFile and the [German] section of
    // the configuration are used.
    knobs.languageId = 0x0407;
    Machine m(knobs);
    m.StagePackage();
    // 162 characters: the longest whose uninstall command still fits 255
    // characters on Windows XP.
    const std::string product(162, 'p');
    m.PutSetupIni(kWorkFolder, Configuration("", "", product));
    ASSERT_EQ(m.RunSetup(u"-s"), 0u);
    const Bytes q = *m.Get(u"C:\\KitRoot\\QB\\" + sim::FromUtf8(product) + u"\\QuillDrv.bin");
    const bootpatch::HeaderReader header(q);
    EXPECT_EQ(header.Lengths()->at(2), 162 + 15);  // "%s wird gestartet"
    // Without the cut the message would have 162 + 105 = 267 characters. The last 12 are dropped,
    // among them the %s for the error code, and the text ends in "Feh".
    EXPECT_EQ(header.Lengths()->at(6), 255);
    ExpectSlot(header, 6,
               (product + " konnte nicht gestartet werden. Versuchen Sie bitte, die Anwendung "
                          "erneut zu installieren. Fehlercode: %s")
                   .substr(0, 255));
  }
  {
    SCOPED_TRACE("Japanese slots");
    sim::Knobs k;
    k.languageId = 0x0411;
    k.ansiCodePage = 932;
    Machine m(k);
    m.StagePackage();
    // Written out in full because Configuration() has no [Japanese] section, and the product text
    // is looked up in the section of the machine's language.
    m.PutSetupIni(kWorkFolder, "[setup]\nVistaImageFile=KD60814v.ima\n[Japanese]\nText=HD Vaultmark Update\n");
    ASSERT_EQ(m.RunSetup(u"-s"), 0u);
    const Bytes q = *m.Get(kQuillDrv);
    const bootpatch::HeaderReader header(q);
    // 9, 10, 11, 12, 13, -, 15, 16, 17: slot 5 alone is empty.
    const auto lengths = *header.Lengths();
    for (unsigned slot = 0; slot < 9; ++slot) {
      SCOPED_TRACE(slot);
      EXPECT_EQ(lengths[slot] == 0, slot == 5);
    }
    // Counts characters, not bytes: four of the five take two bytes in Shift-JIS, so the slot
    // holds 9 bytes before the terminator.
    EXPECT_EQ(lengths[1], 5);  // "を起動中:"
    // Shift-JIS of "を起動中:" (82F0 8B4E 93AE 9286 3A), every byte through
    // the table as it stands: AEh becomes A9h and 92h the apostrophe.
    ExpectSlot(header, 1, "\x82\xf0\x8b\x4e\x93\xa9\x27\x86:");
  }
}

}  // namespace
}  // namespace qb::installer::testing

namespace qb::installer::testing {
namespace {

// The last line of a log in CR LF lines.
std::string LastLine(const std::string& log) {
  // Drops the line ends at the end first, so that a log that closes with CR LF does not yield an
  // empty last line: "ErrorCode: 13\r\nA\r\nB\r\n" gives "B". A text without any line break is
  // returned whole.
  std::string text = log;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t end = text.rfind('\n');
  return end == std::string::npos ? text : text.substr(end + 1);
}

// Nothing that could start at the next boot or run at the next logon: no
// boot-sector entry in the store and an empty one-time sequence, boot.ini
// as it was, no record of an entry, no registration.
void ExpectNothingArmed(Machine& m, const std::optional<Bytes>& bootIniBefore) {
  // Both registry views are searched, because a failed run may have written in either before it
  // stopped.
  EXPECT_FALSE(m.RegistryText(kRunOnce, kProduct).has_value());
  EXPECT_FALSE(m.RegistryText(kRunOnce32, kProduct).has_value());
  EXPECT_FALSE(m.RegistryKeyExists(kUninstall));
  EXPECT_FALSE(m.RegistryKeyExists(kUninstall32));
  EXPECT_FALSE(m.RegistryKeyExists(u"SOFTWARE\\Norvane\\QB"));
  EXPECT_FALSE(m.RegistryKeyExists(u"SOFTWARE\\Wow6432Node\\Norvane\\QB"));
  // A value here means a machine that starts through boot.ini. It has no boot configuration store,
  // so the function ends after the comparison, which also covers a time-out that was raised and
  // then had to be put back.
  if (bootIniBefore) {
    const auto after = m.Get(u"c:\\boot.ini");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(Text(*after), Text(*bootIniBefore));
    return;
  }
  sim::BcdStore store(m.platform().files(), m.platform().handles());
  ASSERT_EQ(store.Open(), kErrorSuccess);
  for (const sim::BcdObject& object : store.objects()) {
    EXPECT_NE(object.type, sim::kBcdBootSector) << sim::ToUtf8(object.id);
    // The Boot Manager may have no one-time sequence at all or an empty one. An identifier left in
    // it would select an entry at the next start.
    if (const sim::BcdElement* sequence = object.Find(sim::kBcdBootSequence)) {
      EXPECT_TRUE(sequence->ids.empty()) << sim::ToUtf8(object.id);
    }
  }
}

// The program cut to `size` bytes, or grown to it with zeros.
Bytes Resized(Bytes program, std::size_t size) {
  program.resize(size, 0);
  return program;
}

Bytes ProgramWith(const Bytes& program, std::size_t offset, std::vector<std::uint8_t> bytes) {
  // Overwrites bytes in place and never makes the program longer, so offset plus the number of
  // bytes has to stay within it. That way such a case differs from a good program in its contents
  // alone, not in its size.
  Bytes changed = program;
  std::copy(bytes.begin(), bytes.end(), changed.begin() + static_cast<std::ptrdiff_t>(offset));
  return changed;
}

TEST(InstallerRun, FailurePathsEndWithTheirCodeAndLeaveNothingArmed) {
  const std::u16string work = kWorkFolder;
  const std::string bcd = "Error updating the BCD (boot configuration data).";
  const std::string bootIni = "Error updating \"boot.ini\" file.";
  const std::string loaderText =
      "LoadQB.bin is not the package's boot loader: 512 bytes with the boot signature and the "
      "patch header.";
  const std::string emulatorText =
      "QuillDrv.bin is not the package's floppy emulator: the patch header, its entry code, and at "
      "most 64 KB in whole clusters of C:.";
  struct Case {
    const char* name;
    sim::Knobs knobs;
    // Calls of the machine that fail (testbed/sim/fault.h).
    std::string failPoints;
    std::function<void(Machine&)> prepare;
    std::uint32_t code;
    // The last line tells apart causes that share a code, such as a bad loader and a bad emulator,
    // both code 5.
    std::string lastLine;
  };
  // A menu that waits 5 seconds, which the route raises to 30.
  auto shortTimeout = [](Machine& m) {
    // Raising the time-out costs one more write of boot.ini, and that shifts the numbers in the
    // fail points. With the shipped 30 seconds the writes are the line and the default, so the
    // default is #2; with 5 seconds the time-out is #2 and the default #3.
    std::string text = Text(*m.Get(u"c:\\boot.ini"));
    const std::size_t at = text.find("timeout=30");
    // Without this check, a boot.ini with another time-out would make replace throw for a position
    // past the end.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 10, "timeout=5");
    m.PutText(u"c:\\boot.ini", text);
  };
  auto loader = [&](Machine& m) { return *m.Get(work + u"\\LoadQB.bin"); };
  auto emulator = [&](Machine& m) { return *m.Get(work + u"\\QuillDrv.bin"); };
  const Case cases[] = {
      // The WMI route: each step after the creation.
      {"64-bit, no SYSTEMDRIVE in the environment", Windows7On64Bit(), "",
       [](Machine& m) {
         // The installer inherits its environment from the process that
         // starts it.
         ASSERT_EQ(m.platform().system().SetEnvironmentVariable(u"SYSTEMDRIVE", u"", true),
                   kErrorSuccess);
       },
       13, bcd},
      {"64-bit, the path refused", Windows7On64Bit(), "wmi SetStringElement 12000002", nullptr, 13, bcd},
      {"64-bit, the description refused", Windows7On64Bit(), "wmi SetStringElement 12000004", nullptr,
       13, bcd},
      {"64-bit, the locale refused", Windows7On64Bit(), "wmi SetStringElement 12000005", nullptr, 13,
       bcd},
      {"64-bit, the Boot Manager cannot be opened", Windows7On64Bit(), "wmi OpenObject", nullptr, 13,
       bcd},
      {"64-bit, the one-time sequence refused", Windows7On64Bit(),
       "wmi SetObjectListElement 24000002", nullptr, 13, bcd},
      {"64-bit, the registration refused", Windows7On64Bit(), "registry set HD Vaultmark Update",
       nullptr, 13, bcd},
      {"32-bit, the registration refused", Windows7(), "registry set HD Vaultmark Update", nullptr, 13,
       bcd},
      // boot.ini: the line, the time-out, the registration, the default.
      {"XP, the registration refused", WindowsXp(), "registry set HD Vaultmark Update", nullptr, 12,
       bootIni},
      {"XP, the time-out cannot be written", WindowsXp(), "write C:\\BOOT.INI #2", shortTimeout, 12,
       bootIni},
      {"XP, the default cannot be written", WindowsXp(), "write C:\\BOOT.INI #2", nullptr, 12, bootIni},
      {"XP, the default cannot be written after the time-out was raised", WindowsXp(),
       "write C:\\BOOT.INI #3", shortTimeout, 12, bootIni},
      // What would be armed: the boot programs and the uninstaller.
      {"a 16-byte loader", Windows7(), "",
       [&](Machine& m) { m.Put(work + u"\\LoadQB.bin", Resized(loader(m), 16)); }, 5, loaderText},
      {"a loader without its boot signature", Windows7(), "",
       [&](Machine& m) { m.Put(work + u"\\LoadQB.bin", ProgramWith(loader(m), 510, {0, 0})); }, 5,
       loaderText},
      {"a loader without its magic", Windows7(), "",
       [&](Machine& m) { m.Put(work + u"\\LoadQB.bin", ProgramWith(loader(m), 4, {'X'})); }, 5,
       loaderText},
      {"a loader whose entry call goes elsewhere", Windows7(), "",
       [&](Machine& m) { m.Put(work + u"\\LoadQB.bin", ProgramWith(loader(m), 1, {0x40})); }, 5,
       loaderText},
      {"the two boot programs swapped", Windows7(), "",
       [&](Machine& m) {
         // Both programs are read before either is written; otherwise the second write would put
         // back what the first had just replaced. The loader is examined first, so its message is
         // the one expected.
         const Bytes l = loader(m), e = emulator(m);
         m.Put(work + u"\\LoadQB.bin", e);
         m.Put(work + u"\\QuillDrv.bin", l);
       },
       5, loaderText},
      {"an emulator cut before its entry code", Windows7(), "",
       [&](Machine& m) { m.Put(work + u"\\QuillDrv.bin", Resized(emulator(m), 0x2F00)); }, 5,
       emulatorText},
      {"an emulator without its magic", Windows7(), "",
       [&](Machine& m) { m.Put(work + u"\\QuillDrv.bin", ProgramWith(emulator(m), 5, {'x'})); }, 5,
       emulatorText},
      {"an emulator over the loader's 64 KB", Windows7(), "",
       [&](Machine& m) { m.Put(work + u"\\QuillDrv.bin", Resized(emulator(m), 0x10000 + 1)); },
       5, emulatorText},
      {"an uninstaller that is no program", Windows7(), "",
       [&](Machine& m) { m.PutText(work + u"\\Unins.exe", "MZ but nothing else"); }, 4,
       "Unins.exe is not a 32-bit Windows program."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.knobs);
    m.StagePackage();
    if (c.prepare) c.prepare(m);
    if (::testing::Test::HasFatalFailure()) return;
    // Written after the preparation, so that the failures are meant for the installer's run. The
    // temporary stream is closed at the end of the statement, and the file is complete before the
    // child process starts.
    if (!c.failPoints.empty()) std::ofstream(m.dir() + "/fail-points") << c.failPoints << "\n";
    // Holds a value on Windows XP only, and by that tells ExpectNothingArmed which of the two boot
    // configurations to examine.
    const std::optional<Bytes> bootIniBefore =
        c.knobs.majorVersion <= 5 ? m.Get(u"c:\\boot.ini") : std::nullopt;
    ::testing::internal::CaptureStdout();
    const std::uint32_t code = m.RunSetup(u"-s");
    // What was printed during the run, shown if the exit code is not the expected one. It is
    // fetched before the checks, as the capture has to end before the next case begins one.
    const std::string trace = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, c.code) << trace;
    const auto log = m.Get(work + u"\\qb.log");
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(Text(*log).substr(0, Text(*log).find('\r')), "ErrorCode: " + std::to_string(c.code));
    EXPECT_EQ(LastLine(Text(*log)), c.lastLine);
    // An entry or registration left behind would be worse than a leftover file, as it would point
    // at programs that the clean-up has deleted. Hence both checks, first for what could start and
    // then for what was placed.
    ExpectNothingArmed(m, bootIniBefore);
    ExpectNothingInstalled(m);
  }
}

TEST(InstallerRun, TheRerunSweepTakesOnlyEntriesItCanProveAreOurs) {
  struct Case {
    const char* name;
    sim::Knobs knobs;
    std::string failPoints;
    // Whether the entry of this folder's loader is expected to be gone. If its device cannot be
    // read, it could belong to another partition just as well, and then it has to stay.
    bool swept;
  };
  sim::Knobs german = Windows7();
  // The tool's listing is in the language of Windows, so finding the entry must not depend on
  // English labels.
  german.languageId = 0x0407;
  const Case cases[] = {
      {"the tool's English listing", Windows7(), "", true},
      {"the tool's German listing", german, "", true},
      {"through WMI", Windows7On64Bit(), "", true},
      {"through WMI, the device element unreadable", Windows7On64Bit(), "wmi GetElement 11000001",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.knobs);
    m.StagePackage();
    // What an earlier run left without a record: an entry of this
    // folder's loader on C:, and one of the same path on another partition.
    std::u16string ours, elsewhere;
    {
      // This store object ends with the block, and what it made is saved explicitly. After the run
      // another one is opened, so the checks read what the installer left and not what is still in
      // memory here.
      sim::BcdStore store(m.platform().files(), m.platform().handles());
      ASSERT_EQ(store.Open(), kErrorSuccess);
      // The two entries differ in the partition alone. An entry recognised by its path only would
      // cost the other system on D: its boot entry, which the last check of the loop guards
      // against.
      for (auto [id, device] : {std::pair{&ours, u"partition=C:"}, std::pair{&elsewhere, u"partition=D:"}}) {
        sim::BcdObject* entry = store.Create(sim::kBcdBootSector);
        entry->Set({sim::kBcdApplicationDevice, device, {}});
        entry->Set({sim::kBcdApplicationPath, u"\\KitRoot\\QB\\HD Vaultmark Update\\LoadQB.bin", {}});
        *id = entry->id;
      }
      ASSERT_EQ(store.Save(), kErrorSuccess);
    }
    if (!c.failPoints.empty()) std::ofstream(m.dir() + "/fail-points") << c.failPoints << "\n";
    ::testing::internal::CaptureStdout();
    const std::uint32_t code = m.RunSetup(u"-s");
    ::testing::internal::GetCapturedStdout();
    // Also required where the entry could not be examined: an old entry that stays does not make
    // the installation fail.
    ASSERT_EQ(code, 0u);
    sim::BcdStore store(m.platform().files(), m.platform().handles());
    ASSERT_EQ(store.Open(), kErrorSuccess);
    EXPECT_EQ(store.Find(ours) == nullptr, c.swept);
    EXPECT_NE(store.Find(elsewhere), nullptr);
  }
}

TEST(InstallerRun, ABackupThatIsEmptyOrUnreadableIsMadeAgainAndAWholeOneKept) {
  struct Case {
    const char* name;
    // No value stands for no file and an empty text for an empty file. Both must lead to a new
    // export, but only the second has something in the way of it.
    std::optional<std::string> before;  // none: no backup yet
    bool replaced;
  } cases[] = {
      {"no backup", std::nullopt, true},
      {"an empty backup, as a run killed during the export left it", "", true},
      {"a whole backup", "the store before the first installation", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(Windows7());
    m.StagePackage();
    // What an export cut short under the temporary name left goes with
    // the next export.
    if (c.replaced) m.PutText(u"C:\\Backup.bcd.new", "half an export");
    if (c.before) {
      m.PutText(u"C:\\Backup.bcd", *c.before);
      // The attributes a finished backup has, read-only among them. Replacing the empty file
      // therefore has to get past them, while the whole one must come through unchanged.
      ASSERT_EQ(m.platform().files().SetFileAttributes(u"C:\\Backup.bcd", 0x27), kErrorSuccess);
    }
    ASSERT_EQ(m.RunSetup(u"-s"), 0u);
    const auto backup = m.Get(u"C:\\Backup.bcd");
    ASSERT_TRUE(backup.has_value());
    if (c.replaced) {
      // A title from the store's listing shows that the export has real contents. "half an export"
      // put in place under the final name would not contain it.
      EXPECT_NE(Text(*backup).find("Windows Boot Manager"), std::string::npos) << Text(*backup);
    } else {
      EXPECT_EQ(Text(*backup), *c.before);
    }
    EXPECT_EQ(m.Attributes(u"C:\\Backup.bcd"), 0x27u);
    if (c.replaced) {
      EXPECT_FALSE(m.Exists(u"C:\\Backup.bcd.new"));
    }
  }
}

}  // namespace
}  // namespace qb::installer::testing
