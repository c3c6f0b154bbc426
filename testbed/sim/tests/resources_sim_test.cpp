// The Resources port on the simulated machine: a host program started from
// C: finds the resources its script appended to it.

#include <filesystem>
#include <fstream>

#include "resource_table.h"
#include "sim_machine_test.h"

namespace qb::test {
namespace {

// Parses a resource script, appends the resulting table to a host program and lets that program
// look up its own resources on the machine. The order matters: the parser needs payload.bin in the
// build folder, the table must be appended before the program is put on C:, and the output is read
// through a pipe once the program runs. A separate test gives the parser broken scripts and checks
// its error texts.
class ResourcesOnTheSimulatedMachine : public SimMachineTest {};

// Covers the forms the parser must accept: languages by name or number, a string id with or
// without a comma, and "" for a quote inside a string. A language id is the sublanguage shifted
// left by 10 plus the primary language, so 0x07, 0x01 becomes 0x407. String 5 exists in both
// languages.
constexpr char kScript[] = R"(// A resource script as the Windows build writes it.
#include "resource.h"
#pragma code_page(65001)
LANGUAGE LANG_ENGLISH, SUBLANG_ENGLISH_US
102 RCDATA "payload.bin"
101 DIALOGEX 0, 0, 320, 116
BEGIN
  LTEXT "Setup status:", 1001, 17, 44, 44, 8
END
STRINGTABLE
BEGIN
  1 "In order to run the installed application, you must restart the system and choose the %s entry from the boot menu of Windows."
  5, "Installation process detected a critical error and the installation is being aborted. "
  23 "In order to execute this application, you must be running on AC power."
END
LANGUAGE 0x07, 0x01
STRINGTABLE
BEGIN
  5 "Bei der Installation ist ein kritischer Fehler aufgetreten. ""Abbruch"""
END
)";

TEST_F(ResourcesOnTheSimulatedMachine, AProgramOnTheMachineCarriesItsResources) {
  Machine();
  std::string dir = SimDir() + "-build";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/payload.bin", std::ios::binary) << std::string(21602, 'Q');
  // A copy, because appending changes the program file and other tests use the original.
  std::filesystem::copy_file(QB_TEST_CHILD, dir + "/child", std::filesystem::copy_options::overwrite_existing);
  sim::ResourceTable table;
  std::string error;
  ASSERT_TRUE(sim::ParseResourceScript(kScript, dir, &table, &error)) << error;
  ASSERT_TRUE(sim::AppendResourceTable(dir + "/child", table, &error)) << error;
  // A program that already carries a table is refused a second one.
  EXPECT_FALSE(sim::AppendResourceTable(dir + "/child", table, &error));
  PutHostFile(dir + "/child", u"C:\\work\\Launcher.exe");

  Handle readEnd, writeEnd;
  QB_ASSERT_OK(P().processes().CreatePipe(&readEnd, &writeEnd, true, 0));
  StartupInfo startup;
  startup.flags = kStartfUseStdHandles;
  startup.standardOutput = writeEnd;
  ProcessInformation info;
  QB_ASSERT_OK(P().processes().CreateProcess(
      u"C:\\work\\Launcher.exe",
      u"Launcher.exe --rcdata 102 --rcdata 103 --string 0x409 23 --string 0x407 5 --string 0x40C 5 --string 0x409 40",
      true, 0, u"", startup, &info));
  // The parent's copy of the write end must be closed before reading. Otherwise the pipe would
  // never report its end and the loop below would wait forever.
  P().handles().CloseHandle(writeEnd);
  std::string out;
  char buf[512];
  std::uint32_t got = 0;
  while (P().files().ReadFile(readEnd, buf, sizeof buf, &got) == kErrorSuccess) out.append(buf, got);
  P().handles().WaitForSingleObject(info.process, kInfinite);
  P().handles().CloseHandle(info.thread);
  P().handles().CloseHandle(info.process);
  P().handles().CloseHandle(readEnd);
  // Strings are stored in blocks of 16, numbered id / 16 + 1. String 5 is in block 1, which exists
  // but not in language 0x40C, hence 1815. String 40 would be in block 3, which no language has,
  // hence 1814, the same error as for the missing RCDATA 103.
  EXPECT_EQ(out,
            "rcdata 102: 21602 bytes\n"
            "rcdata 103: error 1814\n"
            "string: In order to execute this application, you must be running on AC power.\n"
            "string: Bei der Installation ist ein kritischer Fehler aufgetreten. \"Abbruch\"\n"
            "string: error 1815\n"
            "string: error 1814\n");
  std::filesystem::remove_all(dir);
}

TEST(ResourceScript, ReportsWhatItCannotRead) {
  // Lines count from 1: IDS_X stands on the third line, and the leading line break puts the RCDATA
  // statement on the second.
  const struct {
    const char* name;
    const char* script;
    const char* error;
  } cases[] = {
      {"unterminated table", "STRINGTABLE\nBEGIN\n 1 \"a\"\n", "unterminated STRINGTABLE"},
      {"named string", "STRINGTABLE\nBEGIN\n IDS_X \"a\"\nEND\n", "line 3: a string id must be a number"},
      {"missing file", "\n102 RCDATA \"nowhere.bin\"\n", "line 2: cannot read"},
      {"unknown language", "LANGUAGE LANG_KLINGON, 1\n", "unknown language"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ResourceTable table;
    std::string error;
    EXPECT_FALSE(sim::ParseResourceScript(c.script, "/nonexistent", &table, &error));
    // Only a part of the message is compared, so the parser may add details such as the path.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace qb::test
