// The `machine` tool, run as a program the way a person or a script runs it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "options.h"
#include "testbed/sim/bcd_store.h"
#include "qb/platform.h"
#include "sim.h"
#include "state.h"
#include "testbed/support/disk_tools.h"
#include "testbed/support/scratch.h"

namespace {

using Result = qb::testing::ToolResult;

// Runs the tool as a separate process and compares its exit status, its printed text and the
// machine folder it leaves behind. Tool quotes each argument, so paths and values with spaces
// reach the program whole. Most tests create a machine in the fixture's folder, change it with
// further verbs and then look at the result, either through the tool or by opening the same folder
// in this process. The folder is the only state that passes from one call to the next, so create
// has to come first.
Result Tool(const std::vector<std::string>& args) {
  std::string command = qb::testing::Quote(QB_MACHINE_TOOL);
  for (const auto& a : args) command += " " + qb::testing::Quote(a);
  return qb::testing::RunTool(command);
}

// Newlines at the end are dropped first, so "a\nb\n\n" gives "b". A text with one line comes back
// whole, and a text of nothing but newlines gives an empty string.
std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  std::size_t cut = t.rfind('\n');
  return cut == std::string::npos ? t : t.substr(cut + 1);
}

class MachineTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set here; the create verb makes the machine. Tests add endings such as
    // "-back.bin" to it, which puts their host files beside the machine folder and not inside it.
    dir_ = (qb::testing::ScratchFolder(QB_TEST_BINARY_DIR) / "machine").string();
  }
  std::string dir_;
};

TEST_F(MachineTool, CreateWithoutOptionsMakesTheDefaultMachine) {
  Result r = Tool({"create", dir_});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  qb::sim::Knobs k;
  std::string error;
  // The settings are read back from the folder itself, so this checks what was stored and not what
  // the tool claims to have stored.
  ASSERT_TRUE(qb::sim::ReadKnobs(dir_, &k, &error)) << error;
  EXPECT_EQ(k.majorVersion, 6u);
  EXPECT_EQ(k.minorVersion, 1u);
  EXPECT_FALSE(k.wow64);
  EXPECT_EQ(k.languageId, 0x0409);
  EXPECT_EQ(k.ansiCodePage, 1252u);
  EXPECT_TRUE(k.administrator);
  EXPECT_EQ(k.acLineStatus, qb::kAcLineOnline);
  // The model is optional. Without this check the next line could read an empty value.
  ASSERT_TRUE(k.driveModel);
  EXPECT_EQ(*k.driveModel, u"STX SK5000MRQV-83C0PN");
  Result show = Tool({"show", dir_});
  ASSERT_EQ(show.exitCode, 0) << show.output;
  // Each text is looked for on its own, so the order of the report and the lines between them may
  // change without breaking the test.
  for (const char* line : {"Windows 6.1 (build 7601), NT family, 32-bit", "Language 0x0409, ANSI code page 1252",
                           "Administrator: yes", "AC line: online", "First disk: \"STX SK5000MRQV-83C0PN\"",
                           "system C:\\WINDOWS\\system32", "all users' application data C:\\ProgramData",
                           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"}) {
    EXPECT_NE(show.output.find(line), std::string::npos) << line << "\n" << show.output;
  }
}

TEST_F(MachineTool, CreateOptionsSetEveryKnob) {
  // The values differ from the defaults wherever the test above checks the same setting, so an
  // option that is parsed but not stored cannot pass unnoticed.
  Result r = Tool({"create", dir_, "--windows", "5.1", "--wow64", "--language", "0x0407", "--code-page", "932",
                   "--ac", "offline", "--user", "--drive-model", "STX SK1600MRQK-83C14N", "--answers",
                   "no,yes,ok", "--no-shutdown-privilege", "--wait-scale", "0.01", "--firmware", "uefi",
                   "--system-disk", "1", "--gpt", "--access-lists", "--withhold-privilege",
                   "SeBackupPrivilege", "--bitlocker", "--decrypt-error", "5"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  qb::sim::Knobs k;
  std::string error;
  ASSERT_TRUE(qb::sim::ReadKnobs(dir_, &k, &error)) << error;
  EXPECT_EQ(k.majorVersion, 5u);
  EXPECT_EQ(k.minorVersion, 1u);
  EXPECT_TRUE(k.wow64);
  EXPECT_EQ(k.languageId, 0x0407);
  EXPECT_EQ(k.ansiCodePage, 932u);
  EXPECT_EQ(k.acLineStatus, qb::kAcLineOffline);
  EXPECT_FALSE(k.administrator);
  EXPECT_EQ(*k.driveModel, u"STX SK1600MRQK-83C14N");
  // The order matters: the answers are stored in the sequence in which they were written on the
  // command line.
  EXPECT_EQ(k.messageBoxAnswers, (std::vector<int>{qb::kIdNo, qb::kIdYes, qb::kIdOk}));
  EXPECT_FALSE(k.shutdownPrivilege);
  EXPECT_DOUBLE_EQ(k.waitTimeScale, 0.01);
  EXPECT_TRUE(k.uefi);
  EXPECT_EQ(k.systemDisk, 1u);
  EXPECT_TRUE(k.gptDisk);
  EXPECT_TRUE(k.accessLists);
  EXPECT_TRUE(k.bitLocker);
  // The number 5 given to --decrypt-error is the Windows error code for access denied.
  EXPECT_EQ(k.decryptFileError, qb::kErrorAccessDenied);
  EXPECT_EQ(k.withheldPrivileges, std::vector<std::u16string>{u"SeBackupPrivilege"});
  // XP: the all-users folder under the profiles and a protected boot.ini.
  std::string bootIni = dir_ + "/boot.ini";
  // The get verb must be able to read the file although it is protected.
  ASSERT_EQ(Tool({"get", dir_, "C:\\boot.ini", bootIni}).exitCode, 0);
  std::string text;
  ASSERT_TRUE(qb::sim::ReadHostFile(bootIni, &text));
  // A search backwards from position 0 can match only at the very start, so the file has to begin
  // with these lines.
  EXPECT_EQ(text.rfind("[boot loader]\r\ntimeout=30\r\n", 0), 0u);
  Result show = Tool({"show", dir_});
  EXPECT_NE(show.output.find("Privileges withheld from the token: SeBackupPrivilege\n"), std::string::npos)
      << show.output;
  EXPECT_NE(show.output.find("all users' application data C:\\Documents and Settings\\All Users\\Application Data"),
            std::string::npos)
      << show.output;
  // This second view of the registry is expected because the machine was made with --wow64.
  EXPECT_NE(show.output.find("32-bit view of SOFTWARE"), std::string::npos) << show.output;
}

TEST_F(MachineTool, BadCommandLinesAreRefusedClearly) {
  // Status 2 means the command line itself is wrong. Status 1 means it was understood but the work
  // failed, as with the folder that does not exist.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{}, 2, "usage:"},
      {{"create"}, 2, "create needs the machine folder"},
      {{"create", "X", "--windows", "seven"}, 2, "--windows needs MAJOR.MINOR"},
      {{"create", "X", "--ac", "battery"}, 2, "--ac needs online, offline or unknown"},
      {{"create", "X", "--answers", "yes,maybe"}, 2, "unknown answer \"maybe\""},
      {{"create", "X", "--colour"}, 2, "unknown option --colour"},
      {{"create", "X", "--firmware", "efi"}, 2, "--firmware needs bios or uefi"},
      {{"create", "X", "--system-disk", "first"}, 2, "--system-disk needs a disk number"},
      // Neither can be written back into machine.json as a number.
      {{"create", "X", "--wait-scale", "1e400"}, 2, "--wait-scale needs a number above 0"},
      {{"create", "X", "--wait-scale", "inf"}, 2, "--wait-scale needs a number above 0"},
      {{"create", "X", "--wait-scale", "0"}, 2, "--wait-scale needs a number above 0"},
      {{"create", "X", "--decrypt-error", "none"}, 2, "--decrypt-error needs the Windows error"},
      {{"create", "X", "--withhold-privilege", "Backup"}, 2, "--withhold-privilege needs a privilege name"},
      {{"frobnicate", "X"}, 2, "unknown verb frobnicate"},
      {{"show", "/nonexistent/machine"}, 1, "no machine folder"},
      {{"start", "X", "--logon", "guest"}, 2, "--logon takes none, user or admin"},
      {{"start", "X", "--logon"}, 2, "start takes the machine folder and --logon none|user|admin"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined arguments name the case in a failure message, since the cases have no names of
    // their own.
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Result r = Tool(c.args);
    EXPECT_EQ(r.exitCode, c.status) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  // The second create meets a folder that already holds a machine. It has to be refused, because
  // going on would mix two machines in one folder.
  ASSERT_EQ(Tool({"create", dir_}).exitCode, 0);
  Result again = Tool({"create", dir_});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.output.find("is not empty"), std::string::npos);
  Result help = Tool({"--help"});
  // Asking for help is a success, while a call without arguments prints the usage and answers 2.
  EXPECT_EQ(help.exitCode, 0);
  for (const char* verb : {"create DIR", "show DIR", "put DIR", "get DIR", "run DIR", "--wow64", "--answers"}) {
    EXPECT_NE(help.output.find(verb), std::string::npos) << verb;
  }
}

TEST_F(MachineTool, JunctionMarksAFolderAsAReparsePoint) {
  ASSERT_EQ(Tool({"create", dir_}).exitCode, 0);
  // The folder does not exist yet. The verb marks an existing folder and must not create one.
  Result missing = Tool({"junction", dir_, "C:\\KitRoot"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.output.find("does not exist"), std::string::npos) << missing.output;
  // Putting a file also creates the folders above it, and this is how C:\KitRoot comes to exist.
  // The file then serves as the target that is no folder.
  ASSERT_EQ(Tool({"put", dir_, QB_TEST_CHILD, "C:\\KitRoot\\child.exe"}).exitCode, 0);
  Result file = Tool({"junction", dir_, "C:\\KitRoot\\child.exe"});
  EXPECT_EQ(file.exitCode, 1);
  EXPECT_NE(file.output.find("is no folder"), std::string::npos) << file.output;
  ASSERT_EQ(Tool({"junction", dir_, "C:\\KitRoot"}).exitCode, 0);
  std::uint32_t attributes = 0;
  ASSERT_EQ(qb::sim::OpenMachine(dir_)->files().GetFileAttributes(u"C:\\KitRoot", &attributes), 0u);
  // The comparison is for equality, so any further attribute would fail the test too.
  EXPECT_EQ(attributes, qb::kFileAttributeDirectory | qb::kFileAttributeReparsePoint);
}

TEST_F(MachineTool, EncryptMarksAFileOrFolderEncrypted) {
  ASSERT_EQ(Tool({"create", dir_}).exitCode, 0);
  Result missing = Tool({"encrypt", dir_, "C:\\Work"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.output.find("does not exist"), std::string::npos) << missing.output;
  ASSERT_EQ(Tool({"put", dir_, QB_TEST_CHILD, "C:\\Work\\child.exe"}).exitCode, 0);
  // Marking a folder affects only what is put into it later. One file therefore goes in before
  // this call and one after it, and the checks below expect different results for the two.
  ASSERT_EQ(Tool({"encrypt", dir_, "C:\\Work"}).exitCode, 0);
  ASSERT_EQ(Tool({"put", dir_, QB_TEST_CHILD, "C:\\Work\\later.exe"}).exitCode, 0);
  auto machine = qb::sim::OpenMachine(dir_);
  std::uint32_t attributes = 0;
  ASSERT_EQ(machine->files().GetFileAttributes(u"C:\\Work\\child.exe", &attributes), 0u);
  EXPECT_FALSE(attributes & qb::kFileAttributeEncrypted) << "what was there before stays plain";
  ASSERT_EQ(machine->files().GetFileAttributes(u"C:\\Work\\later.exe", &attributes), 0u);
  EXPECT_TRUE(attributes & qb::kFileAttributeEncrypted);
  // The opened machine is released here, before the tool changes the same folder from another
  // process.
  machine.reset();
  // The file that stayed plain is now marked by name, so that the copy below is read from an
  // encrypted file.
  ASSERT_EQ(Tool({"encrypt", dir_, "C:\\Work\\child.exe"}).exitCode, 0);
  // The tool's copies read the plain bytes.
  const std::string back = dir_ + "-back.exe";
  ASSERT_EQ(Tool({"get", dir_, "C:\\Work\\child.exe", back}).exitCode, 0);
  std::string original, copy;
  ASSERT_TRUE(qb::sim::ReadHostFile(QB_TEST_CHILD, &original));
  ASSERT_TRUE(qb::sim::ReadHostFile(back, &copy));
  // The comparison is done outside the macro, so a failure does not print two whole programs.
  EXPECT_TRUE(copy == original);
  std::filesystem::remove(back);
  Result show = Tool({"show", dir_});
  // An encrypted file does not make the drive count as protected by BitLocker; the two are kept as
  // separate settings.
  EXPECT_NE(show.output.find("BitLocker on C:: no"), std::string::npos) << show.output;
}

TEST_F(MachineTool, PutAndGetKeepTheBytes) {
  ASSERT_EQ(Tool({"create", dir_}).exitCode, 0);
  std::string host = dir_ + "-payload.bin";
  std::string bytes;
  // The length lies above 64 KiB, so a copy loop with a buffer of that size needs more than one
  // round. The factor 31 is odd, so every byte value occurs, including zero and the line ends that
  // a text-mode copy would change.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 31));
  std::ofstream(host, std::ios::binary) << bytes;
  // Neither folder exists yet, so put has to create both levels.
  Result put = Tool({"put", dir_, host, "C:\\Some Folder\\Deeper\\KD60814.ima"});
  ASSERT_EQ(put.exitCode, 0) << put.output;
  std::string back = dir_ + "-back.bin";
  // The path is written in another case than in put, because names on the machine are found
  // without regard to case.
  ASSERT_EQ(Tool({"get", dir_, "c:\\some folder\\deeper\\kd60814.IMA", back}).exitCode, 0);
  std::string text;
  ASSERT_TRUE(qb::sim::ReadHostFile(back, &text));
  EXPECT_EQ(text, bytes);
  // A failed get names the Windows error both in words and by number.
  Result missing = Tool({"get", dir_, "C:\\missing.bin", back});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.output.find("file not found (2)"), std::string::npos) << missing.output;
  std::filesystem::remove(host);
  std::filesystem::remove(back);
}

// `get` writes into what the target is, as cp does; it never unlinks or
// renames over it. Shown on a FIFO, which any user can make.
TEST_F(MachineTool, GetWritesIntoAFifoAndLeavesItAFifo) {
  ASSERT_EQ(Tool({"create", dir_}).exitCode, 0);
  ASSERT_EQ(Tool({"put", dir_, QB_TEST_CHILD, "C:\\child.exe"}).exitCode, 0);
  const std::string fifo = dir_ + "-fifo";
  // The FIFO is made beside the machine folder, readable and writable by its owner only.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  std::string received;
  // The flag is atomic because the reader thread sets it while this thread polls it. The received
  // bytes need no such care, as they are read only after the join.
  std::atomic<bool> done{false};
  // Opening a FIFO waits until the other end is opened too, so the reader has to be on its way in
  // a thread before the tool is called. Without it the tool would wait for ever.
  std::thread reader([&] {
    qb::sim::ReadHostFile(fifo, &received);
    done = true;
  });
  Result get = Tool({"get", dir_, "C:\\child.exe", fifo});
  // A tool that failed before it opened the FIFO leaves the reader waiting
  // for a writer: an empty write end lets it go.
  while (!done) {
    // With O_NONBLOCK this open fails at once when nobody is reading, instead of waiting. If the
    // reader is still stuck, the open succeeds, and the close that follows gives it the end of the
    // file, so it finishes with what it has.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The join comes before the ASSERT checks below. Leaving the test early with a thread that has
  // not been joined would end the whole program.
  reader.join();
  EXPECT_EQ(get.exitCode, 0) << get.output;
  struct stat st;
  // lstat looks at the name itself and does not follow a link, so a link or a regular file put in
  // its place would be noticed.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  std::string original;
  ASSERT_TRUE(qb::sim::ReadHostFile(QB_TEST_CHILD, &original));
  EXPECT_TRUE(received == original) << received.size() << " bytes came through";
  std::filesystem::remove(fifo);
}

// The same on a device node like /dev/null, made here (mknod needs root).
TEST_F(MachineTool, GetWritesIntoADeviceNodeAndLeavesIt) {
  ASSERT_EQ(Tool({"create", dir_}).exitCode, 0);
  ASSERT_EQ(Tool({"put", dir_, QB_TEST_CHILD, "C:\\child.exe"}).exitCode, 0);
  const std::string node = dir_ + "-null";
  if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    // Only a lack of permission is accepted as a reason to skip; any other error fails the test.
    ASSERT_EQ(errno, EPERM) << std::strerror(errno);
    GTEST_SKIP() << "making a device node needs root; the FIFO test shows the same without it";
  }
  struct stat before;
  // The state before the copy is kept, because the type alone would not show that the node had
  // been removed and made again.
  ASSERT_EQ(::lstat(node.c_str(), &before), 0);
  Result get = Tool({"get", dir_, "C:\\child.exe", node});
  EXPECT_EQ(get.exitCode, 0) << get.output;
  struct stat after;
  ASSERT_EQ(::lstat(node.c_str(), &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  // The same device number and the same inode together show that the tool wrote into the node and
  // did not replace it.
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  EXPECT_EQ(after.st_ino, before.st_ino);
  std::filesystem::remove(node);
}

TEST_F(MachineTool, PutTakesOnlyRegularFiles) {
  ASSERT_EQ(Tool({"create", dir_}).exitCode, 0);
  const std::string fifo = dir_ + "-source-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string folder = dir_ + "-source-folder";
  std::filesystem::create_directory(folder);
  // Both sources exist but are not regular files, so they must be refused by their type. The
  // missing source further down gets another message.
  for (const std::string& source : {fifo, folder}) {
    SCOPED_TRACE(source);
    // A FIFO without a writer would hold a plain read for ever.
    Result put = Tool({"put", dir_, source, "C:\\x.bin"});
    EXPECT_EQ(put.exitCode, 1) << put.output;
    EXPECT_NE(put.output.find("is not a regular file"), std::string::npos) << put.output;
  }
  Result missing = Tool({"put", dir_, dir_ + "-missing", "C:\\x.bin"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.output.find("cannot read"), std::string::npos) << missing.output;
  std::uint32_t attributes = 0;
  // None of the refused calls may leave a file behind, not even an empty one.
  EXPECT_EQ(qb::sim::OpenMachine(dir_)->files().GetFileAttributes(u"C:\\x.bin", &attributes),
            qb::kErrorFileNotFound);
  std::filesystem::remove(fifo);
  std::filesystem::remove(folder);
}

TEST_F(MachineTool, RunPrintsTheWholeExitCodeLast) {
  ASSERT_EQ(Tool({"create", dir_}).exitCode, 0);
  ASSERT_EQ(Tool({"put", dir_, QB_TEST_CHILD, "C:\\Program Files\\Tool\\child.exe"}).exitCode, 0);
  // The host keeps only the lowest 8 bits of an exit status: 3010 would arrive as 194, and 256
  // would look like success. The tool therefore answers 0 or 1 and prints the full 32-bit code as
  // its last line.
  const struct {
    std::vector<std::string> args;
    std::string last;
    int status;
  } cases[] = {
      {{"--exit", "0"}, "exit code: 0", 0},
      {{"--exit", "3010"}, "exit code: 3010", 1},
      {{"--exit", "0xFFFFFFFF"}, "exit code: 4294967295", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    std::vector<std::string> args{"run", dir_, "C:\\Program Files\\Tool\\child.exe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Tool(args);
    EXPECT_EQ(r.exitCode, c.status) << r.output;
    EXPECT_EQ(LastLine(r.output), c.last) << r.output;
  }
  // An option before the program's path belongs to the tool, and everything after the path is
  // passed on to the program.
  Result report = Tool({"run", dir_, "--cwd", "C:\\WINDOWS", "C:\\Program Files\\Tool\\child.exe", "--report",
                        "--print", "two words"});
  EXPECT_NE(report.output.find("cwd=C:\\WINDOWS\n"), std::string::npos) << report.output;
  // In the command line the program receives, only the parts with a space are quoted: the path and
  // the last argument.
  EXPECT_NE(report.output.find("cmdline=\"C:\\Program Files\\Tool\\child.exe\" --report --print \"two words\""),
            std::string::npos)
      << report.output;
  EXPECT_NE(report.output.find("two words"), std::string::npos);
  // Without --cwd the program starts in the folder it lies in.
  Result ownFolder = Tool({"run", dir_, "C:\\Program Files\\Tool\\child.exe", "--report"});
  EXPECT_NE(ownFolder.output.find("cwd=C:\\Program Files\\Tool\n"), std::string::npos) << ownFolder.output;
  Result missing = Tool({"run", dir_, "C:\\nothing.exe"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.output.find("cannot start C:\\nothing.exe: file not found (2)"), std::string::npos)
      << missing.output;
}

// Verbs whose work fails part way say so with their exit status and leave
// no half-done result behind.
TEST_F(MachineTool, FailuresPartWayAreReportedAndLeaveNothingHalfDone) {
  const std::string host = dir_ + "-large.bin";
  // The file has 2 MiB, twice what the first case leaves free, so it cannot fit.
  std::ofstream(host, std::ios::binary) << std::string(2 << 20, 'x');
  // For each case a machine is created with the extra options, then prepare changes it, the verb
  // runs and has to fail, and check looks at what is left.
  const struct {
    const char* name;
    std::vector<std::string> create;
    std::function<void()> prepare;
    std::vector<std::string> verb;
    const char* message;
    std::function<void()> check;
  } cases[] = {
      {"put onto a full disk removes the partial file", {"--leave-free", "1M"}, [] {},
       {"put", dir_, host, "C:\\large.bin"}, "the disk is full",
       [&] {
         auto platform = qb::sim::OpenMachine(dir_);
         std::uint32_t attributes = 0;
         // Any error will do here, as the point is only that the file cannot be found.
         EXPECT_NE(platform->files().GetFileAttributes(u"C:\\large.bin", &attributes), 0u);
       }},
      {"start with a RunOnce command that cannot start", {},
       [&] {
         auto platform = qb::sim::OpenMachine(dir_);
         qb::RegKey key;
         // An ASSERT inside a lambda leaves only the lambda. The case would go on and fail at the
         // verb's message.
         ASSERT_EQ(platform->registry().OpenKey(qb::kHkeyLocalMachine,
                                                u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                                                qb::kKeySetValue, &key),
                   0u);
         platform->registry().SetValue(key, u"HD Vaultmark Update", qb::kRegSz,
                                       qb::RegSzBytes(u"C:\\nothing\\unins000.exe C:\\KitRoot"));
         platform->registry().CloseKey(key);
       },
       {"start", dir_}, "a RunOnce command could not start: C:\\nothing\\unins000.exe", [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The create verb refuses a folder that is not empty, so the machine of the case before has to
    // go first.
    std::filesystem::remove_all(dir_);
    std::vector<std::string> create = {"create", dir_};
    create.insert(create.end(), c.create.begin(), c.create.end());
    ASSERT_EQ(Tool(create).exitCode, 0);
    c.prepare();
    Result r = Tool(c.verb);
    // The status must be 1 in both cases, so a script can notice the failure without reading the
    // text.
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    c.check();
  }
  std::filesystem::remove(host);
}

TEST_F(MachineTool, ShowListsWhatHappenedOnTheMachine) {
  // The machine gets one scripted answer, which the message box opened by the child below uses up.
  ASSERT_EQ(Tool({"create", dir_, "--wow64", "--answers", "no"}).exitCode, 0);
  ASSERT_EQ(Tool({"put", dir_, QB_TEST_CHILD, "C:\\child.exe"}).exitCode, 0);
  ASSERT_EQ(Tool({"run", dir_, "C:\\child.exe", "--message-box", "Keep it?"}).exitCode, 0);
  {
    auto platform = qb::sim::OpenMachine(dir_);
    qb::RegKey key;
    // The flag for the 64-bit view puts this key there even if the caller counts as a 32-bit
    // program. The RunOnce key below is opened without it and is expected in the 32-bit view.
    ASSERT_EQ(platform->registry().CreateKey(qb::kHkeyLocalMachine, u"SOFTWARE\\Norvane\\QB", 0,
                                             qb::kKeySetValue | qb::kKeyWow64_64Key, &key, nullptr),
              0u);
    platform->registry().SetValue(key, u"DOSEntryGuid", qb::kRegSz,
                                  qb::RegSzBytes(u"{12345678-1234-1234-1234-123456789abc}"));
    platform->registry().CloseKey(key);
    ASSERT_EQ(platform->registry().OpenKey(qb::kHkeyLocalMachine,
                                           u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                                           qb::kKeySetValue, &key),
              0u);
    platform->registry().SetValue(key, u"HD Vaultmark Update", qb::kRegSz, qb::RegSzBytes(u"unins000.exe x"));
    platform->registry().CloseKey(key);
    // An empty target together with the delay flag asks for the file to be deleted at the next
    // restart, not moved.
    platform->files().MoveFileEx(u"C:\\child.exe", u"", qb::kMoveFileDelayUntilReboot);
    qb::Handle token;
    qb::Luid luid;
    platform->system().LookupPrivilegeValue(qb::kSeShutdownName, &luid);
    platform->system().OpenProcessToken(qb::kTokenAdjustPrivileges | qb::kTokenQuery, &token);
    // Windows allows a restart only with this privilege enabled, so the adjustment has to come
    // before ExitWindowsEx.
    platform->system().AdjustTokenPrivilege(token, luid, qb::kSePrivilegeEnabled);
    platform->system().ExitWindowsEx(qb::kEwxReboot, 0);
    platform->handles().CloseHandle(token);
  }
  Result show = Tool({"show", dir_});
  ASSERT_EQ(show.exitCode, 0) << show.output;
  const std::string& out = show.output;
  std::size_t view64 = out.find("64-bit view:"), view32 = out.find("32-bit view of SOFTWARE");
  // These two headings divide the report into parts. They must exist before positions are compared
  // with them, hence ASSERT.
  ASSERT_NE(view64, std::string::npos) << out;
  ASSERT_NE(view32, std::string::npos) << out;
  std::size_t guid = out.find("\"DOSEntryGuid\" = REG_SZ \"{12345678-1234-1234-1234-123456789abc}\"");
  // The value has to stand between the two headings. If it is missing, its position is npos, which
  // is not below view32, so the check fails as it should.
  EXPECT_TRUE(guid > view64 && guid < view32) << out;
  std::size_t runOnce = out.find("\"HD Vaultmark Update\" = REG_SZ \"unins000.exe x\"");
  // Here npos would count as greater than view32, so a missing value has to be ruled out
  // separately.
  EXPECT_TRUE(runOnce != std::string::npos && runOnce > view32) << out;
  // Style 0x24 is a yes/no box with a question mark, the sum of 0x04 and 0x20. The program named
  // is the child, as it opened the box itself.
  EXPECT_NE(out.find("by C:\\child.exe, caption \"qb_test_child\", style 0x24, answered no (scripted)\n     Keep it?"),
            std::string::npos)
      << out;
  // The calls made directly in this test are recorded under C:\test.exe, unlike the message box of
  // the child. The value 0x2 is the reboot flag.
  EXPECT_NE(out.find("ExitWindowsEx(0x2, 0x0) by C:\\test.exe: accepted"), std::string::npos) << out;
  EXPECT_NE(out.find("SeShutdownPrivilege enabled by C:\\test.exe: done"), std::string::npos) << out;
  EXPECT_NE(out.find("Files to delete at the next restart: \n  C:\\child.exe"), std::string::npos) << out;
}

TEST_F(MachineTool, ShowListsTheBootConfiguration) {
  // Windows 5.x: c:\boot.ini's sections with their lines.
  ASSERT_EQ(Tool({"create", dir_, "--windows", "5.1"}).exitCode, 0);
  Result xp = Tool({"show", dir_});
  ASSERT_EQ(xp.exitCode, 0) << xp.output;
  // The heading, the section and its first line are searched as one text, so they have to follow
  // each other without anything between them.
  EXPECT_NE(xp.output.find("Boot configuration: c:\\boot.ini\n  [boot loader]\n    timeout=30\n"),
            std::string::npos)
      << xp.output;
  EXPECT_NE(xp.output.find("  [operating systems]\n    multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS="),
            std::string::npos)
      << xp.output;
  // The same folder is used for the second machine, and create accepts it only when it is empty or
  // gone.
  std::filesystem::remove_all(dir_);

  // Windows 6.x: every entry of the store, the menu and the one-time sequence.
  ASSERT_EQ(Tool({"create", dir_, "--windows", "6.1", "--wow64"}).exitCode, 0);
  std::u16string id;
  {
    auto platform = qb::sim::OpenMachine(dir_);
    qb::sim::BcdStore store(platform->files(), platform->handles());
    ASSERT_EQ(store.Open(), 0u);
    qb::sim::BcdObject* entry = store.Create(qb::sim::kBcdBootSector);
    entry->Set({qb::sim::kBcdDescription, u"MS-DOS", {}});
    entry->Set({qb::sim::kBcdApplicationDevice, u"partition=C:", {}});
    entry->Set({qb::sim::kBcdApplicationPath, u"\\KitRoot\\LoadQB.bin", {}});
    // The identifier is chosen by the store, so it is kept here, and the expected lines are put
    // together from it afterwards.
    id = entry->id;
    // Naming the entry in the one-time sequence gives the last expected line of the report
    // something to show.
    store.Find(qb::sim::kBootManagerId)->Set({qb::sim::kBcdBootSequence, {}, {id}});
    ASSERT_EQ(store.Save(), 0u);
  }
  Result seven = Tool({"show", dir_});
  ASSERT_EQ(seven.exitCode, 0) << seven.output;
  // The store works with UTF-16 while the tool's output is compared as bytes, so the identifier is
  // converted first.
  const std::string entryId = qb::sim::ToUtf8(id);
  for (const std::string& expected :
       {std::string("  {9dea862c-5cdd-4e70-acc1-f32b344d4795} Windows Boot Manager (type 0x10100002)\n"),
        "  " + entryId + " Real-mode Boot Sector (type 0x10400008)\n"
        "    description \"MS-DOS\", device partition=C:, path \\KitRoot\\LoadQB.bin\n",
        std::string("Windows Boot Loader (type 0x10200003)\n    description \"Microsoft Windows\""),
        std::string("  Boot Manager display order: {"),
        "  Boot Manager one-time boot sequence: " + entryId + "\n"}) {
    EXPECT_NE(seven.output.find(expected), std::string::npos) << expected << "\n" << seven.output;
  }
}

TEST_F(MachineTool, StartRunsTheServicesAsSystemAndThenTheChosenLogon) {
  ASSERT_EQ(Tool({"create", dir_}).exitCode, 0);
  // Both the service and the RunOnce command start this one program with different arguments, so
  // the outputs can be told apart.
  ASSERT_EQ(Tool({"put", dir_, QB_TEST_CHILD, "C:\\tools\\child.exe"}).exitCode, 0);
  {
    auto platform = qb::sim::OpenMachine(dir_);
    qb::Handle manager, service;
    ASSERT_EQ(platform->services().OpenServiceManager(qb::kScManagerCreateService, &manager), 0u);
    qb::ServiceConfig config;
    config.name = config.displayName = u"Probe";
    // The path carries its arguments, as a service's command line does on Windows. The expected
    // line below looks for the program at its start.
    config.binaryPath = u"C:\\tools\\child.exe --station --service 0";
    ASSERT_EQ(platform->services().CreateService(manager, config, 0, &service), 0u);
    platform->services().CloseServiceHandle(service);
    platform->services().CloseServiceHandle(manager);
    qb::RegKey key;
    ASSERT_EQ(platform->registry().OpenKey(qb::kHkeyLocalMachine,
                                           u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                                           qb::kKeySetValue, &key),
              0u);
    // The exit code 3 is unusual enough to be recognised in the tool's report.
    platform->registry().SetValue(key, u"Probe", qb::kRegSz, qb::RegSzBytes(u"C:\\tools\\child.exe --exit 3"));
    platform->registry().CloseKey(key);
  }
  // A standard user's logon leaves the RunOnce value; the service runs as
  // SYSTEM in a window station no one sees.
  Result user = Tool({"start", dir_, "--logon", "user"});
  EXPECT_EQ(user.exitCode, 0) << user.output;
  EXPECT_NE(user.output.find("service Probe (as SYSTEM): C:\\tools\\child.exe"), std::string::npos) << user.output;
  EXPECT_NE(user.output.find("station: 0 1"), std::string::npos) << user.output;
  EXPECT_NE(user.output.find("a standard user logs on: HKLM RunOnce is not run"), std::string::npos) << user.output;
  // The colon matters: the notice above also contains the word RunOnce, but only the line for a
  // command that is run has a colon straight after it.
  EXPECT_EQ(user.output.find("RunOnce:"), std::string::npos) << user.output;
  // The default is an administrator's logon, as before.
  Result admin = Tool({"start", dir_});
  // The value is still there, which shows that the first start did not use it up. The tool answers
  // 0 although the command ended with 3, because only a command that cannot start counts as a
  // failure.
  EXPECT_EQ(admin.exitCode, 0) << admin.output;
  EXPECT_NE(admin.output.find("RunOnce: C:\\tools\\child.exe --exit 3\n  exit code 3"), std::string::npos)
      << admin.output;
}

}  // namespace
