// `machine boot` on simulated machines whose disk holds a small test guest
// (or the real boot chain) as a file on the FAT32 C:, booted in QEMU.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "testbed/qemu/harness.h"
#include "testbed/support/disk_tools.h"
#include "testbed/support/scratch.h"
#include "common/profile.h"
#include "fat/device.h"
#include "fat/mbr.h"
#include "fat/volume.h"
#include "testbed/machine/boot.h"
#include "testbed/sim/bcd_store.h"
#include "sim.h"

namespace qb::machine {
namespace {

namespace fs = std::filesystem;
using bootharness::ReadFile;

// Runs the tool's boot verb as a separate program on simulated machines and judges it by its exit
// code, its output, the files QEMU leaves and the state of the disk image. A test first makes a
// machine, then puts files on C:, then names one of them in the BCD store or boot.ini, and only
// then calls Boot. The fixture's helpers share the paths that MakeMachine sets, so it has to run
// before them. ReadText gives an empty string for a file that cannot be opened, so a log that was
// not written shows up as a failed search.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search moves on by one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa". The text searched for must not be empty, as an empty one matches at every
// position.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- Machines ---------------------------------------------------------------

class MachineBootTest : public ::testing::Test {
 protected:
  // Sets the three paths the other helpers use. A failed ASSERT returns from this helper only, and
  // the calling test goes on.
  void MakeMachine(sim::Knobs knobs) {
    dir_ = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR);
    machine_ = (dir_ / "m").string();
    ASSERT_EQ(sim::CreateMachine(machine_, knobs), "");
    disk_ = dir_ / "m" / "disk.img";
    ASSERT_TRUE(fs::exists(disk_)) << "the machine keeps C: in disk.img";
  }

  // Writes a file straight into the FAT32 C: of the disk image, in one run.
  void PutOnDisk(const std::u16string& path, std::span<const std::uint8_t> bytes) {
    auto device = fat::FileDevice::Open(disk_.string(), fat::FileDevice::Access::read_write);
    ASSERT_TRUE(device);
    auto table = fat::ReadPartitionTable(**device);
    ASSERT_TRUE(table);
    // The first partition entry is taken as C:. The slice makes the volume's sector 0 the
    // partition's first sector, so the volume code needs no disk offsets.
    fat::SliceDevice c(**device, (*table)[0].firstSector, (*table)[0].sectorCount);
    auto volume = fat::Volume::Open(c);
    ASSERT_TRUE(volume) << volume.status().ToString();
    fat::AllocationPolicy contiguous;
    // The boot tests describe a file by its first sector and its length alone, which holds only if
    // its clusters follow each other without a gap.
    contiguous.contiguous = true;
    volume->SetAllocationPolicy(contiguous);
    // Creates the missing parent folders from the top down. The search starts behind the leading
    // backslash, and the last name is left out because no backslash follows it: for \Guest
    // Files\Restart Test.bin only \Guest Files is made.
    for (std::size_t at = path.find(u'\\', 1); at != std::u16string::npos; at = path.find(u'\\', at + 1)) {
      if (!volume->Stat(path.substr(0, at))) {
        ASSERT_TRUE(volume->CreateDirectory(path.substr(0, at)));
      }
    }
    auto existing = volume->Stat(path);
    // A file of unchanged size is overwritten in place and keeps its sectors. The boot chain test
    // depends on this, as it patches sector numbers into files after it has looked those numbers
    // up.
    if (existing && existing->size == bytes.size()) {
      ASSERT_TRUE(volume->Write(path, 0, bytes)) << "rewrite in place";
    } else {
      ASSERT_TRUE(volume->WriteFile(path, bytes)) << "write";
    }
  }

  // A file of the FAT32 C: on the disk image, as it is now.
  std::vector<std::uint8_t> ReadFromDisk(const std::u16string& path) {
    auto device = fat::FileDevice::Open(disk_.string(), fat::FileDevice::Access::read_only);
    EXPECT_TRUE(device);
    // ASSERT macros cannot be used in a function that returns a value, so each step records its
    // failure with EXPECT and then leaves with an empty result.
    if (!device) return {};
    auto table = fat::ReadPartitionTable(**device);
    EXPECT_TRUE(table);
    if (!table) return {};
    fat::SliceDevice c(**device, (*table)[0].firstSector, (*table)[0].sectorCount);
    auto volume = fat::Volume::Open(c);
    EXPECT_TRUE(volume) << volume.status().ToString();
    if (!volume) return {};
    auto bytes = volume->ReadFile(path);
    EXPECT_TRUE(bytes) << bytes.status().ToString();
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  }

  std::uint64_t FirstSector(const std::u16string& path) {
    FileOnDisk file;
    // A file that cannot be located fails the test here, but the caller still gets a number and
    // carries on.
    EXPECT_EQ(LocateFile(disk_.string(), path, &file), "");
    return file.firstSector;
  }

  // A boot-sector entry first in the one-time sequence, as the installer's
  // tool route leaves it.
  std::u16string AddBootSectorEntry(const std::u16string& path, const std::u16string& device = u"partition=C:") {
    auto platform = sim::OpenMachine(machine_);
    sim::BcdStore store(platform->files(), platform->handles());
    WinError opened = store.Open();
    // Open answers 0 for success, so any other answer skips Create and leaves the pointer null.
    // Both failures then end in the one report below, which includes Open's answer.
    sim::BcdObject* entry = opened ? nullptr : store.Create(sim::kBcdBootSector);
    if (!entry) {
      ADD_FAILURE() << "the store cannot take an entry (Open answered " << opened << ")";
      return u"";
    }
    entry->Set({sim::kBcdDescription, u"MS-DOS", {}});
    entry->Set({sim::kBcdApplicationDevice, device, {}});
    entry->Set({sim::kBcdApplicationPath, path, {}});
    std::u16string id = entry->id;
    // This sets the whole sequence to the one new entry. The identifiers travel in the element's
    // list, and its text stays empty.
    store.Find(sim::kBootManagerId)->Set({sim::kBcdBootSequence, u"", {id}});
    EXPECT_EQ(store.Save(), 0u);
    return id;
  }

  std::vector<std::u16string> BootSequence() {
    auto platform = sim::OpenMachine(machine_);
    sim::BcdStore store(platform->files(), platform->handles());
    // An unreadable store is reported as a failure, so that the empty list returned here cannot
    // pass for a consumed sequence.
    if (store.Open() != 0u || !store.Find(sim::kBootManagerId)) {
      ADD_FAILURE() << "the store cannot be read";
      return {};
    }
    const sim::BcdElement* sequence = store.Find(sim::kBootManagerId)->Find(sim::kBcdBootSequence);
    // A missing element and one without identifiers both come back as an empty list; the tests
    // treat the two alike.
    return sequence ? sequence->ids : std::vector<std::u16string>{};
  }

  // c:\boot.ini edited through the machine, attributes kept.
  void EditBootIni(const std::function<void(ProfileFile&)>& edit) {
    auto platform = sim::OpenMachine(machine_);
    Files& files = platform->files();
    const std::u16string path = u"C:\\boot.ini";
    std::uint32_t attributes = 0;
    // The attributes are remembered first, because the rewrite below replaces them and the last
    // call puts them back.
    ASSERT_EQ(files.GetFileAttributes(path, &attributes), 0u);
    Handle h;
    ASSERT_EQ(files.CreateFile(path, kGenericRead, kFileShareRead, kOpenExisting, 0, &h), 0u);
    // The file is read with a single call, so it has to fit into these 64 KiB.
    std::vector<std::uint8_t> bytes(65536);
    std::uint32_t got = 0;
    ASSERT_EQ(files.ReadFile(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &got), 0u);
    // This handle shares the file for reading only, so it must be closed before the file is opened
    // again for writing.
    platform->handles().CloseHandle(h);
    bytes.resize(got);
    ProfileFile ini(bytes);
    edit(ini);
    bytes = ini.Bytes();
    // Windows refuses to write to a read-only file, and refuses kCreateAlways with plain
    // attributes on a hidden or system file. The attributes are therefore set to normal before the
    // file is created anew.
    ASSERT_EQ(files.SetFileAttributes(path, kFileAttributeNormal), 0u);
    ASSERT_EQ(files.CreateFile(path, kGenericWrite, 0, kCreateAlways, kFileAttributeNormal, &h), 0u);
    std::uint32_t written = 0;
    ASSERT_EQ(files.WriteFile(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written), 0u);
    platform->handles().CloseHandle(h);
    ASSERT_EQ(files.SetFileAttributes(path, attributes), 0u);
  }

  // Comparing an empty exit with a number is false, so a check for 0 also fails when there is no
  // exit code at all.
  struct ToolRun {
    std::optional<int> exit;
    std::string output;
  };
  // Arguments given here replace the default instead of adding to it. A test that passes its own
  // and still wants --no-next-start has to repeat it.
  ToolRun Boot(std::vector<std::string> extra = {"--no-next-start"}) {
    std::vector<std::string> argv = {QB_MACHINE_TOOL, "boot", machine_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const fs::path log = dir_ / "boot.log";
    // A test may boot several times. Removing the log makes sure that the output read below comes
    // from this run.
    fs::remove(log);
    ToolRun run;
    // This limit lies above the 150 seconds the boot chain test hands to the tool, which leaves
    // the tool time to report its own timeout before it is stopped from outside.
    run.exit = bootharness::RunProgram(argv, log, std::chrono::seconds(200));
    run.output = ReadText(log);
    return run;
  }

  Sector Mbr() {
    Sector mbr{};
    // The sector comes from the image file on the host, so a test can compare it before and after
    // a run without starting the machine.
    EXPECT_EQ(ReadMbr(disk_.string(), &mbr), "");
    return mbr;
  }

  std::string Serial() { return ReadText(dir_ / "m" / "qemu" / "serial.log"); }
  std::string Transcript() { return ReadText(dir_ / "m" / "qemu" / "transcript.txt"); }

  fs::path dir_;
  std::string machine_;
  fs::path disk_;
};

// Both names have a space and are too long for 8.3, so the same file can be reached by its long
// name here and as GUESTF~1\RESTAR~1.BIN through boot.ini.
const std::u16string kGuestPath = u"\\Guest Files\\Restart Test.bin";

TEST_F(MachineBootTest, OneTimeSequenceStartsTheFileOnceThenWindows) {
  MakeMachine({});
  PutOnDisk(kGuestPath, ReadFile(QB_TEST_GUEST_BIN));
  const std::u16string id = AddBootSectorEntry(kGuestPath);
  // Taken after the file and the entry are in place, so that only the tool's run lies between this
  // copy and the comparison below.
  const Sector before = Mbr();

  ToolRun run = Boot();
  ASSERT_EQ(run.exit, 0) << run.output;
  const std::string serial = Serial();
  // The guest ran exactly once, with DL = 80h, and its INT 19h came back to
  // a boot manager with nothing armed.
  EXPECT_EQ(Count(serial, "Stand-in boot manager: starting MS-DOS\r\n"), 1) << serial;
  EXPECT_EQ(Count(serial, "test guest: DL=80\n"), 1) << serial;
  EXPECT_EQ(Count(serial, "Stand-in boot manager: no one-time boot entry; Windows starts now."), 1) << serial;
  // Both texts have been counted once above, so neither position can be npos and the comparison
  // really shows the order.
  EXPECT_LT(serial.find("test guest"), serial.find("Windows starts now")) << serial;
  EXPECT_NE(run.output.find("begins at sector " + std::to_string(FirstSector(kGuestPath))), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("| test guest: DL=80"), std::string::npos) << "screen echoed\n" << run.output;

  EXPECT_TRUE(BootSequence().empty()) << "the one-time sequence is consumed";
  {
    // The block ends the life of the platform object before the tool opens the same machine again.
    auto platform = sim::OpenMachine(machine_);
    sim::BcdStore store(platform->files(), platform->handles());
    ASSERT_EQ(store.Open(), 0u);
    EXPECT_NE(store.Find(id), nullptr) << "the entry itself stays";
  }
  EXPECT_EQ(Mbr(), before) << "the MBR is the disk's own again";

  // Everything the guest wrote is in the transcript, in the order written;
  // the screen that stayed (the boot manager's last) is pictured.
  const std::string transcript = Transcript();
  EXPECT_EQ(Count(transcript, "test guest: DL=80"), 1) << transcript;
  EXPECT_LT(transcript.find("Stand-in boot manager: starting MS-DOS"), transcript.find("test guest: DL=80"))
      << transcript;
  EXPECT_LT(transcript.find("test guest: DL=80"), transcript.find("Windows starts now.")) << transcript;
  int pictures = 0;
  for (const auto& f : fs::directory_iterator(dir_ / "m" / "screens")) {
    if (f.path().extension() == ".png") ++pictures;
  }
  EXPECT_GE(pictures, 1);

  // A second restart: nothing is left to start.
  ToolRun again = Boot();
  // An empty sequence is no error: the tool still answers 0 and says that Windows starts.
  EXPECT_EQ(again.exit, 0) << again.output;
  EXPECT_NE(again.output.find("the one-time boot sequence is empty"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("Windows starts"), std::string::npos) << again.output;
}

TEST_F(MachineBootTest, BootIniDefaultByShortNameStartsTheFile) {
  sim::Knobs xp;
  xp.majorVersion = 5;
  xp.minorVersion = 1;
  MakeMachine(xp);
  PutOnDisk(kGuestPath, ReadFile(QB_TEST_GUEST_BIN));
  // The text has 64 characters, one more than the sector holds, so exactly the final full stop is
  // lost in the line checked below.
  const std::string value = "Test guest. If you powered on after DOS update, select OS above.";
  // The same key goes into both sections: the default names the file, and the matching line under
  // the operating systems supplies the text shown for it. The two must be spelled alike.
  EditBootIni([&](ProfileFile& ini) {
    ASSERT_TRUE(ini.WriteString("operating systems", "C:\\GUESTF~1\\RESTAR~1.BIN", value));
    ASSERT_TRUE(ini.WriteString("boot loader", "default", "C:\\GUESTF~1\\RESTAR~1.BIN"));
    ASSERT_TRUE(ini.WriteString("boot loader", "timeout", "30"));
  });

  ToolRun run = Boot();
  ASSERT_EQ(run.exit, 0) << run.output;
  EXPECT_NE(run.output.find("timeout 30 s"), std::string::npos) << run.output;
  const std::string serial = Serial();
  // The menu line is cut to the 63 characters the sector holds.
  EXPECT_EQ(Count(serial, "Stand-in boot manager: starting " + value.substr(0, 63) + "\r\n"), 1) << serial;
  EXPECT_EQ(Count(serial, "test guest: DL=80\n"), 1) << serial;
  EXPECT_EQ(Count(serial, "Windows starts now."), 1) << serial;
}

TEST_F(MachineBootTest, RefusedConfigurationsChangeNothing) {
  struct Case {
    const char* name;
    bool xp;
    // For Windows 6.x this is the path stored in the entry. For Windows 5.1 it is the boot.ini key
    // with its drive letter.
    std::u16string path;    // the entry's path or the boot.ini key
    std::u16string device;  // BCD only
    bool removeDisk;
    // Only a part of the tool's output, chosen so that it tells this refusal from the others in
    // the table.
    const char* message;
  };
  const Case cases[] = {
      {"missing file", false, u"\\Guest Files\\Missing.bin", u"partition=C:", false, "Missing.bin"},
      {"a folder", false, u"\\Guest Files", u"partition=C:", false, "is a folder"},
      {"device of another drive", false, kGuestPath, u"partition=D:", false, "partition=D:"},
      {"boot.ini names D:", true, u"D:\\GUESTF~1\\RESTAR~1.BIN", u"", false, "names drive D:"},
      {"no disk image", false, kGuestPath, u"partition=C:", true, "disk.img missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Knobs knobs;
    if (c.xp) {
      knobs.majorVersion = 5;
      knobs.minorVersion = 1;
    }
    // Each case gets a machine of its own, so neither a serial log nor a boot entry can be left
    // over from the case before.
    MakeMachine(knobs);
    // The guest file is present in each case, so the refusal comes from the configured path or
    // drive or from the missing image, not from an empty disk.
    PutOnDisk(kGuestPath, ReadFile(QB_TEST_GUEST_BIN));
    std::u16string id;
    if (c.xp) {
      EditBootIni([&](ProfileFile& ini) {
        ASSERT_TRUE(ini.WriteString(u"operating systems", c.path, u"Test guest"));
        ASSERT_TRUE(ini.WriteString(u"boot loader", u"default", c.path));
      });
    } else {
      id = AddBootSectorEntry(c.path, c.device);
    }
    const Sector before = Mbr();
    // The image is out of the way only while the tool runs. It has to be back before Mbr() reads
    // it below.
    if (c.removeDisk) fs::rename(disk_, dir_ / "disk.img.aside");
    ToolRun run = Boot();
    if (c.removeDisk) fs::rename(dir_ / "disk.img.aside", disk_);
    // Exit code 1 stands for a sound command line that could not be carried out; mistakes in the
    // arguments answer 2.
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(dir_ / "m" / "qemu" / "serial.log")) << "QEMU must not have run";
    EXPECT_EQ(Mbr(), before);
    if (!c.xp) {
      // A refused start leaves the entry in the sequence, so it is still there for the next
      // attempt.
      EXPECT_EQ(BootSequence(), std::vector<std::u16string>{id}) << "not consumed";
    }
  }
}

TEST_F(MachineBootTest, BadArgumentsAreUsageErrors) {
  MakeMachine({});
  // The numbers cover both ends and the spelling: 0 is too short a time limit, 256 and -1 lie just
  // outside 0 to 255, and "7x" and "+7" are refused although a plain 7 is accepted. Options that
  // need a value are also tried without one.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--time-limit", "0"}, {"--time-limit", "ten"}, {"--screens"}, {"--bogus"}, {"--standin-exit"},
           {"--standin-exit", "256"}, {"--standin-exit", "-1"}, {"--standin-exit", "7x"}, {"--standin-exit", "+7"}}) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    ToolRun run = Boot(args);
    EXPECT_EQ(run.exit, 2) << run.output;
    // One machine serves all cases. A log written in any of them would make this check fail for
    // the rest as well.
    EXPECT_FALSE(fs::exists(dir_ / "m" / "qemu" / "serial.log")) << "QEMU must not have run";
  }
}

// The real loader, emulator and DOS image, placed and patched in files of C:
// the way the installer leaves them, started through the one-time sequence,
// with an exit code for the image's stand-in to record: its result files
// land in the image file on C:, whose first sector stays as it was.
TEST_F(MachineBootTest, RealBootChainFromFilesOnC) {
  MakeMachine({});
  const std::u16string folder = u"\\KitRoot\\QB\\HD Vaultmark Update";
  const std::vector<std::uint8_t> image = ReadFile(QB_DOS_IMAGE);
  std::vector<std::uint8_t> quilldrv = bootharness::QuillDrvBinary();
  bootharness::SetTextMessages(quilldrv, bootharness::EnglishBootMessages("HD Vaultmark Update"));
  // Rounds the size up to whole blocks of 4096 bytes and fills with zeros: 5000 bytes become 8192.
  // This comes before the first write to disk, so that the patched version later has the same size
  // and stays in place.
  quilldrv.resize((quilldrv.size() + 4095) / 4096 * 4096, 0);
  std::vector<std::uint8_t> loader = bootharness::LoaderBinary();
  // The files are first written unpatched, because their sectors are known only once they are on
  // the disk.
  PutOnDisk(folder + u"\\KD60814.ima", image);
  PutOnDisk(folder + u"\\QuillDrv.bin", quilldrv);
  PutOnDisk(folder + u"\\LoadQB.bin", loader);
  const std::uint64_t imageFirst = FirstSector(folder + u"\\KD60814.ima");
  const std::uint64_t stageFirst = FirstSector(folder + u"\\QuillDrv.bin");
  // Both ends of a sector range belong to it, hence the minus 1: a file of 8192 bytes has 16
  // sectors and ends at its first sector plus 15.
  bootharness::PatchQuillDrvForImage(quilldrv, {imageFirst, imageFirst + image.size() / 512 - 1}, image);
  // This needs the emulator's final bytes, so it must come after the patch above. In the other
  // order the loader would be matched to contents that are then changed.
  bootharness::PatchLoaderForStage(loader, {stageFirst, stageFirst + quilldrv.size() / 512 - 1}, quilldrv);
  PutOnDisk(folder + u"\\QuillDrv.bin", quilldrv);
  PutOnDisk(folder + u"\\LoadQB.bin", loader);
  AddBootSectorEntry(folder + u"\\LoadQB.bin");

  ToolRun run = Boot({"--no-next-start", "--time-limit", "150", "--standin-exit", "7"});
  ASSERT_EQ(run.exit, 0) << run.output;
  EXPECT_NE(run.output.find("boot: exit code 7 handed to the DOS image's stand-in boot program"), std::string::npos)
      << run.output;
  const std::string serial = Serial();
  EXPECT_EQ(Count(serial, "Stand-in boot manager: starting MS-DOS"), 1) << serial;
  EXPECT_NE(serial.find("The system will restart after 30 seconds"), std::string::npos) << serial;
  EXPECT_EQ(Count(serial, "Windows starts now."), 1) << serial;
  EXPECT_NE(run.output.find("Starting HD Vaultmark Update"), std::string::npos) << run.output;
  // The emulator's lines, long scrolled away when the stand-in is done,
  // are printed and kept in the order the guest wrote them.
  const std::string transcript = Transcript();
  EXPECT_EQ(Count(transcript, "Starting virtual drive A:."), 1) << transcript;
  EXPECT_LT(transcript.find("Starting virtual drive A:."), transcript.find("Stand-in boot program")) << transcript;
  // The leading bar marks guest text the tool echoes, so its own messages are not counted. A count
  // of 1 also shows that a line which stays on the screen is not echoed again.
  EXPECT_EQ(Count(run.output, "| Starting virtual drive A:."), 1) << run.output;
  EXPECT_EQ(Count(run.output, "| The system will restart after 30 seconds...."), 1) << run.output;
  EXPECT_EQ(Count(transcript, "Wrote A:\\QBRESULT.TXT: RESULT 7\n"), 1) << transcript;

  const std::vector<std::uint8_t> after = ReadFromDisk(folder + u"\\KD60814.ima");
  // The size has to match before the first 512 bytes are compared, and a changed size ends the
  // test here.
  ASSERT_EQ(after.size(), image.size());
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 512, image.begin())) << "the image's sector 0 changed";
  // The guest wrote into the image by sector, so the file must still begin where it was placed.
  EXPECT_EQ(FirstSector(folder + u"\\KD60814.ima"), imageFirst);
  const fs::path written = dir_ / "written.ima";
  // The checking tools work on a host file, so the image is copied out of C: first.
  bootharness::WriteFile(written, after);
  qb::testing::ToolResult fsck = qb::testing::CheckWithFsck(written.string());
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  EXPECT_EQ(qb::testing::RunMtools("mtype", "::QBSTART.TXT", written.string()).output, "STARTED\r\n");
  EXPECT_EQ(qb::testing::RunMtools("mtype", "::QBRESULT.TXT", written.string()).output, "RESULT 7\r\n");
}

}  // namespace
}  // namespace qb::machine
