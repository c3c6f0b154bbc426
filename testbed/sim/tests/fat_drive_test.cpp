// Drive C: of the simulated machine on the FAT32 partition of disk.img.
// Every answer of the Files and Device ports is checked against the image
// itself (read here byte by byte), and every volume against fsck.fat and
// mtools, which know nothing of our code.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "fat_drive_pattern.h"
#include "qb/platform.h"
#include "sim.h"
#include "testbed/support/disk_tools.h"
#include "testbed/support/scratch.h"

// Creates simulated machines in scratch folders, uses drive C: through the Files and Device ports,
// and compares the answers with the raw bytes of disk.img. ReadFacts takes the volume's layout
// from the image, and the helpers after it use that layout to turn cluster numbers into byte
// offsets or to point the outside tools at the partition. The tests cover layout, extent maps, the
// cluster bitmap, moves, a nearly full disk, two writers at once, encryption and BitLocker. Where
// a test runs fsck.fat, the platform it opened has been released first, so the check sees the
// image as the closed machine leaves it.
extern char** environ;

namespace qb::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1ull << 20;
// Exactly 360 clusters of 4096 bytes, which is why the tests may divide it by 4096 without
// rounding up.
constexpr std::uint32_t kImageBytes = 1474560;  // the DOS image

std::string U8(const std::u16string& s) { return sim::ToUtf8(s); }

// A short read is recorded as a test failure, but the result still has the full size with zeros in
// the unread part, so callers may index it without checking its length.
std::vector<std::uint8_t> ReadImage(const std::string& path, std::uint64_t offset, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::uint8_t> out(size);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  EXPECT_EQ(static_cast<std::size_t>(in.gcount()), size) << path << " at " << offset;
  return out;
}

using qb::testing::Quote;
using qb::testing::RunTool;
using qb::testing::ToolResult;

// What the disk image's own bytes say: the MBR's first entry and C:'s boot
// sector.
struct DiskFacts {
  // Counted in sectors of 512 bytes from the beginning of the disk.
  std::uint32_t start = 0, sectors = 0;
  std::uint8_t type = 0, boot = 0;
  std::uint32_t sectorsPerCluster = 0, reserved = 0, fats = 0, fatSectors = 0, totalSectors = 0;
  std::uint32_t hidden = 0, serial = 0;
  // The first data sector is counted from the start of the partition, so a position in disk.img
  // needs the partition's start added to it.
  std::uint32_t firstDataSector = 0, clusters = 0;
  std::vector<std::uint8_t> bootSector;
};

// Works in two steps: the partition entry at byte 446 of sector 0 tells where the volume starts,
// and only then can the volume's boot sector be found and its fields read.
DiskFacts ReadFacts(const std::string& image) {
  DiskFacts f;
  auto mbr = ReadImage(image, 0, 512);
  f.boot = mbr[446];
  f.type = mbr[446 + 4];
  f.start = Load32(mbr.data(), 446 + 8);
  f.sectors = Load32(mbr.data(), 446 + 12);
  f.bootSector = ReadImage(image, std::uint64_t{f.start} * 512, 512);
  const auto& b = f.bootSector;
  f.sectorsPerCluster = b[0x0D];
  f.reserved = Load16(b.data(), 0x0E);
  f.fats = b[0x10];
  f.hidden = Load32(b.data(), 0x1C);
  f.totalSectors = Load32(b.data(), 0x20);
  f.fatSectors = Load32(b.data(), 0x24);
  f.serial = Load32(b.data(), 0x43);
  f.firstDataSector = f.reserved + f.fats * f.fatSectors;
  // Sectors left over that do not fill a cluster are dropped by the division. The zero test keeps
  // a blank boot sector from causing a division by zero, so the caller's checks fail in the
  // ordinary way.
  f.clusters = f.sectorsPerCluster ? (f.totalSectors - f.firstDataSector) / f.sectorsPerCluster : 0;
  return f;
}

ToolResult Fsck(const std::string& image, const DiskFacts& f) {
  // The tool wants bytes. Widening to 64 bits before multiplying keeps the product from wrapping
  // at 4 GiB; a start of 2048 becomes 1,048,576.
  return qb::testing::CheckWithFsck(image, std::uint64_t{f.start} * 512, std::uint64_t{f.sectors} * 512);
}

// Passes the partition's byte offset along with the image, so that "::/" in the arguments means
// the root of C: and not the start of the disk.
ToolResult Mtools(const std::string& tool, const std::string& image, const DiskFacts& f, const std::string& args) {
  return qb::testing::RunMtools(tool, args, image, std::uint64_t{f.start} * 512);
}

// Holds only the scratch folder. A test makes its own machines with Make, whose name argument
// becomes the folder's name, so two machines of one test need different names.
class FatDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR);
  }

  // A new machine in scratch/NAME.
  std::string Make(const std::string& name, const sim::Knobs& knobs = {}, const sim::DiskOptions& disk = {}) {
    std::string dir = (scratch_ / name).string();
    std::string error = sim::CreateMachine(dir, knobs, disk);
    EXPECT_EQ(error, "");
    return dir;
  }

  static std::string Image(const std::string& dir) { return dir + "/disk.img"; }

  // Replaces a file that is already there. A failed ASSERT here leaves only this helper, not the
  // test that called it, which then goes on to its own checks.
  static void Write(Platform& p, const std::u16string& path, const std::vector<std::uint8_t>& bytes) {
    Handle h;
    ASSERT_EQ(p.files().CreateFile(path, kGenericWrite, 0, kCreateAlways, kFileAttributeNormal, &h), 0u) << U8(path);
    std::uint32_t written = 0;
    ASSERT_EQ(p.files().WriteFile(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written), 0u);
    p.handles().CloseHandle(h);
  }

  // Repeatable bytes: the same size and seed give the same content, so a test can compare without
  // keeping a reference file. The unsigned arithmetic wraps at 32 bits by design of the generator.
  static std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> v(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
      x = x * 1103515245u + 12345u;
      // Taken from the middle bits, because the lowest bits of such a generator repeat after very
      // few steps.
      b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
  }

  fs::path scratch_;
};

// A run of clusters: vcn counts from the start of the file, lcn from the first data cluster of the
// volume. An lcn of 0 is therefore the cluster that FAT itself numbers 2.
struct Extent {
  std::uint64_t vcn = 0, count = 0;
  std::int64_t lcn = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

// FSCTL_GET_RETRIEVAL_POINTERS from `vcn` into `outputSize` bytes.
NtStatus RetrievalPointers(Platform& p, Handle file, std::uint64_t vcn, std::uint32_t outputSize,
                           std::vector<Extent>* extents, std::uint32_t* information) {
  std::uint8_t in[8];
  for (int i = 0; i < 8; ++i) in[i] = static_cast<std::uint8_t>(vcn >> (8 * i));
  // Filled with a value other than zero, so that fields the call leaves unwritten do not pass for
  // plausible zeros.
  std::vector<std::uint8_t> out(outputSize, 0xEE);
  *information = 0;
  NtStatus s = p.device().NtFsControlFile(file, kFsctlGetRetrievalPointers, in, 8, out.data(), outputSize, information);
  extents->clear();
  // Both statuses carry usable extents; the overflow only says that more follow than the buffer
  // could hold. With other statuses the caller gets an empty list.
  if (s == kStatusSuccess || s == kStatusBufferOverflow) {
    std::uint32_t count = Load32(out.data(), 0);
    std::uint64_t next = Load64(out.data(), 8);
    // A header of 16 bytes, then 16 bytes for an extent: three extents make 64.
    EXPECT_EQ(*information, 16 + 16 * count);
    for (std::uint32_t i = 0; i < count; ++i) {
      Extent e;
      e.vcn = next;
      // A pair stores where the next extent begins, not its own length, so the length is the
      // difference. Starting at 0, pairs that begin with 16 and 40 describe runs of 16 and 24
      // clusters.
      next = Load64(out.data(), 16 + 16 * i);
      e.count = next - e.vcn;
      e.lcn = static_cast<std::int64_t>(Load64(out.data(), 24 + 16 * i));
      extents->push_back(e);
    }
  }
  return s;
}

// The whole map, one extent a request, as the installer asks for it.
std::vector<Extent> ExtentsOneByOne(Platform& p, Handle file) {
  std::vector<Extent> all, one;
  std::uint64_t vcn = 0;
  std::uint32_t information = 0;
  while (true) {
    // 32 bytes are the header and one pair, so a file in several pieces answers with an overflow
    // until its last extent.
    NtStatus s = RetrievalPointers(p, file, vcn, 32, &one, &information);
    // An empty file ends here on the first request with the end-of-file status, which gives an
    // empty map.
    if (s != kStatusSuccess && s != kStatusBufferOverflow) break;
    EXPECT_EQ(one.size(), 1u);
    // The failed expectation above does not stop the loop, so this keeps one[0] from being read
    // when there is none.
    if (one.empty()) break;
    EXPECT_EQ(one[0].vcn, vcn);
    all.push_back(one[0]);
    // The next request starts just behind this extent. Since the call answers with the whole
    // extent around the requested cluster, the check above would fail if two extents overlapped.
    vcn += one[0].count;
    if (s == kStatusSuccess) break;
  }
  return all;
}

std::vector<std::uint8_t> VolumeBitmap(Platform& p, Handle volume, std::uint64_t* bits) {
  std::uint8_t in[8] = {};
  // Room for the 16-byte header and the bits of 8,388,480 clusters, far more than the test volumes
  // have, so one call returns the whole bitmap.
  std::vector<std::uint8_t> out(1 << 20);
  std::uint32_t information = 0;
  EXPECT_EQ(p.device().NtFsControlFile(volume, kFsctlGetVolumeBitmap, in, 8, out.data(),
                                       static_cast<std::uint32_t>(out.size()), &information),
            kStatusSuccess);
  *bits = Load64(out.data(), 8);
  // The byte count includes the header, which is cut off here so that bit 0 of the result is
  // cluster 0.
  return std::vector<std::uint8_t>(out.begin() + 16, out.begin() + information);
}

// The lowest bit of a byte is the lowest cluster: cluster 13 is bit 5 of byte 1.
bool Used(const std::vector<std::uint8_t>& bitmap, std::uint64_t lcn) { return (bitmap[lcn / 8] >> (lcn % 8)) & 1; }

// The longest run of free clusters in [from, to).
std::uint64_t LongestFreeRun(const std::vector<std::uint8_t>& bitmap, std::uint64_t from, std::uint64_t to,
                             std::uint64_t* at = nullptr) {
  std::uint64_t best = 0, run = 0;
  for (std::uint64_t c = from; c < to; ++c) {
    run = Used(bitmap, c) ? 0 : run + 1;
    // Only a strictly longer run replaces the best one, so of equal runs the first is reported.
    // Without a free cluster in the range, *at keeps the caller's value.
    if (run > best) {
      best = run;
      // The run ends at c, so it began run - 1 clusters earlier: with c = 9 and run = 3 it starts
      // at 7.
      if (at) *at = c + 1 - run;
    }
  }
  return best;
}

TEST_F(FatDriveTest, MachineCreateLaysOutVolumesThatFsckAndMtoolsAccept) {
  struct Case {
    const char* name;
    std::uint32_t major, minor;
    sim::DiskOptions disk;
    std::uint64_t diskBytes;  // expected size of disk.img
    std::u16string windows, appData;
  };
  sim::DiskOptions start63;
  start63.partitionStart = 63;
  sim::DiskOptions small;
  small.bytesPerCluster = 512;
  sim::DiskOptions large;
  large.bytesPerCluster = 16384;
  // Clusters of 16 KiB need the larger disk: 260 MiB would give at most 16,640 of them, too few
  // for FAT32, while 1099 MiB gives about 70,000.
  large.diskBytes = 1100 * kMiB;
  const Case cases[] = {
      {"7, the default disk", 6, 1, {}, 2048 * 512 + 260 * kMiB, u"WINDOWS", u"ProgramData"},
      {"XP, partition at 63", 5, 1, start63, 63 * 512 + 260 * kMiB, u"WINDOWS",
       u"Documents and Settings/All Users/Application Data"},
      {"2000, 512-byte clusters", 5, 0, small, 2048 * 512 + 260 * kMiB, u"WINNT",
       u"Documents and Settings/All Users/Application Data"},
      {"Vista, 16 KiB clusters on 1100 MiB", 6, 0, large, 1100 * kMiB, u"WINDOWS", u"ProgramData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Knobs knobs;
    knobs.majorVersion = c.major;
    knobs.minorVersion = c.minor;
    std::string dir = Make(c.name, knobs, c.disk);
    const std::string image = Image(dir);
    EXPECT_EQ(fs::file_size(image), c.diskBytes);
    DiskFacts f = ReadFacts(image);
    EXPECT_EQ(f.start, c.disk.partitionStart);
    // The partition reaches to the last sector of the disk, wherever it starts.
    EXPECT_EQ(std::uint64_t{f.start} + f.sectors, c.diskBytes / 512);
    EXPECT_EQ(f.type, 0x0C);
    EXPECT_EQ(f.boot, 0x80);
    EXPECT_EQ(f.hidden, f.start);
    EXPECT_EQ(f.sectorsPerCluster * 512, c.disk.bytesPerCluster);
    EXPECT_GE(f.clusters, 65525u) << "FAT32 by its cluster count";
    EXPECT_LT(f.fatSectors, 32768u) << "the installer parses FATs below 32,768 sectors only";
    EXPECT_EQ(std::string(f.bootSector.begin() + 0x52, f.bootSector.begin() + 0x5A), "FAT32   ");

    auto platform = sim::OpenMachine(dir);
    DiskFreeSpace space;
    ASSERT_EQ(platform->files().GetDiskFreeSpace(u"C:\\", &space), 0u);
    EXPECT_EQ(space.bytesPerSector, 512u);
    EXPECT_EQ(space.sectorsPerCluster, f.sectorsPerCluster);
    EXPECT_EQ(space.totalNumberOfClusters, f.clusters);
    VolumeInformation info;
    ASSERT_EQ(platform->files().GetVolumeInformation(u"C:\\", &info), 0u);
    EXPECT_EQ(U8(info.fileSystemName), "FAT32");
    EXPECT_EQ(info.serialNumber, f.serial);
    // Released before the outside tools run, so they judge what the machine has left in the image.
    platform.reset();

    ToolResult fsck = Fsck(image, f);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    ToolResult dir1 = Mtools("mdir", image, f, "-/ -a ::/");
    EXPECT_EQ(dir1.exitCode, 0) << dir1.output;
    EXPECT_NE(dir1.output.find("Directory for ::/" + U8(c.windows) + "/system32"), std::string::npos) << dir1.output;
    EXPECT_NE(dir1.output.find("Directory for ::/" + U8(c.appData)), std::string::npos) << dir1.output;
    ToolResult bootIni = Mtools("mattrib", image, f, "::/boot.ini");
    if (c.major == 5) {
      // Read-only, hidden and system, with the stock loader and OS sections.
      EXPECT_EQ(bootIni.output.substr(0, 10), "     SHR  ") << bootIni.output;
      ToolResult text = Mtools("mtype", image, f, "::/boot.ini");
      EXPECT_EQ(text.output.rfind("[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\" +
                                      U8(c.windows) + "\r\n[operating systems]\r\n",
                                  0),
                0u)
          << text.output;
    } else {
      EXPECT_NE(bootIni.exitCode, 0) << "no boot.ini from 6.0 on: " << bootIni.output;
    }
    // Folders carry the directory attribute alone, as Windows makes them.
    ToolResult all = Mtools("mattrib", image, f, "-/ ::/");
    // The line break after the name makes the search find the folder's own line and not the lines
    // of the files below it.
    const std::string line = "::/" + U8(c.windows) + "\n";
    const std::size_t at = all.output.find(line);
    ASSERT_NE(at, std::string::npos) << all.output;
    const std::size_t begin = all.output.rfind('\n', at);
    // Cuts out what mattrib prints before the path, from the previous line break or from the start
    // of the output if this is the first line. Nothing but blanks there means that no attribute
    // letter is set.
    const std::string flags = all.output.substr(begin == std::string::npos ? 0 : begin + 1,
                                                at - (begin == std::string::npos ? 0 : begin + 1));
    EXPECT_EQ(flags.find_first_not_of(' '), std::string::npos) << "[" << flags << "]";
  }
}

TEST_F(FatDriveTest, DiskOptionsThatCannotBeAFat32VolumeAreRefused) {
  sim::DiskOptions tooFewClusters;
  // 260 MiB hold at most 4,160 clusters of this size, far below the FAT32 minimum.
  tooFewClusters.bytesPerCluster = 65536;
  sim::DiskOptions oddCluster;
  oddCluster.bytesPerCluster = 3000;
  sim::DiskOptions tiny;
  // The disk ends exactly where the partition would start.
  tiny.diskBytes = 2048 * 512;
  const struct {
    const char* name;
    sim::DiskOptions disk;
    const char* message;
  } cases[] = {
      {"64 KiB clusters on 260 MiB", tooFewClusters, "65,525 clusters"},
      {"a cluster of 3000 bytes", oddCluster, "power of two"},
      {"no room after the start", tiny, "leaves no room"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = sim::CreateMachine((scratch_ / c.name).string(), {}, c.disk);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST_F(FatDriveTest, DeviceAnswersMatchTheDiskImage) {
  sim::DiskOptions at63;
  at63.partitionStart = 63;
  const struct {
    const char* name;
    sim::DiskOptions disk;
  } cases[] = {{"partition at 2048", {}}, {"partition at 63", at63}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = Make(c.name, {}, c.disk);
    const std::string image = Image(dir);
    auto p = sim::OpenMachine(dir);
    const std::u16string path = u"C:\\KitRoot\\QB\\HD Vaultmark Update\\KD60814.ima";
    ASSERT_EQ(p->files().CreateDirectory(u"C:\\KitRoot"), 0u);
    ASSERT_EQ(p->files().CreateDirectory(u"C:\\KitRoot\\QB"), 0u);
    ASSERT_EQ(p->files().CreateDirectory(u"C:\\KitRoot\\QB\\HD Vaultmark Update"), 0u);
    // 10,000 bytes take three clusters of 4096, the last only partly filled, so both the rounding
    // up and the comparison of a partial cluster are exercised.
    const std::vector<std::uint8_t> content = Pattern(10000, 1);
    Write(*p, path, content);
    DiskFacts f = ReadFacts(image);

    Handle volume;
    ASSERT_EQ(p->device().OpenVolume(u"\\\\.\\C:", kGenericRead | kGenericWrite, kFileShareRead | kFileShareWrite,
                                     0, &volume),
              0u);
    // The filler makes the check for a zero rewrite flag meaningful: that byte is zero only if the
    // call wrote it.
    std::vector<std::uint8_t> info(32, 0xEE);
    std::uint32_t returned = 0;
    ASSERT_EQ(p->device().DeviceIoControl(volume, kIoctlDiskGetPartitionInfo, nullptr, 0, info.data(), 32, &returned),
              0u);
    EXPECT_EQ(returned, 32u);
    EXPECT_EQ(Load64(info.data(), 0), std::uint64_t{f.start} * 512) << "starting offset";
    EXPECT_EQ(Load64(info.data(), 8), std::uint64_t{f.sectors} * 512) << "length";
    EXPECT_EQ(Load32(info.data(), 16), f.start) << "hidden sectors";
    EXPECT_EQ(Load32(info.data(), 20), 1u) << "partition number";
    EXPECT_EQ(info[24], f.type);
    EXPECT_EQ(info[25], 1) << "boot indicator";
    EXPECT_EQ(info[26], 1) << "recognized";
    EXPECT_EQ(info[27], 0) << "rewrite";

    std::vector<std::uint8_t> sector(512);
    std::uint32_t got = 0;
    // A new volume handle stands at position 0, which is the boot sector of C: and not the master
    // boot record.
    ASSERT_EQ(p->files().ReadFile(volume, sector.data(), 512, &got), 0u);
    EXPECT_EQ(got, 512u);
    EXPECT_EQ(sector, f.bootSector);

    // The sectors named for the file hold the file's bytes.
    Handle file;
    ASSERT_EQ(p->files().CreateFile(path, kGenericRead | kGenericWrite, 0, kOpenExisting, 0, &file), 0u);
    std::vector<Extent> extents;
    std::uint32_t information = 0;
    ASSERT_EQ(RetrievalPointers(*p, file, 0, 4096, &extents, &information), kStatusSuccess);
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0].vcn, 0u);
    EXPECT_EQ(extents[0].count, (content.size() + 4095) / 4096);
    const Extent fileExtent = extents[0];
    // Three distances add up: the partition on the disk, the data area in the partition, and the
    // extent in the data area. Leaving one out would read bytes from the wrong place.
    const std::uint64_t firstSector = f.start + f.firstDataSector + extents[0].lcn * f.sectorsPerCluster;
    EXPECT_EQ(ReadImage(image, firstSector * 512, content.size()), content);
    // A start inside the extent answers the whole extent; one past the end is the end of the file.
    ASSERT_EQ(RetrievalPointers(*p, file, 2, 4096, &extents, &information), kStatusSuccess);
    EXPECT_EQ(extents.at(0).vcn, 0u);
    // The file has clusters 0 to 2, so 3 is the first one behind it.
    EXPECT_EQ(RetrievalPointers(*p, file, 3, 4096, &extents, &information), kStatusEndOfFile);
    // One byte short of the header and a single pair, so not even one extent can be returned.
    EXPECT_EQ(RetrievalPointers(*p, file, 0, 31, &extents, &information), kStatusBufferTooSmall);
    EXPECT_EQ(RetrievalPointers(*p, volume, 0, 4096, &extents, &information), kStatusInvalidParameter);
    p->handles().CloseHandle(file);

    Handle empty;
    ASSERT_EQ(p->files().CreateFile(u"C:\\empty.txt", kGenericRead | kGenericWrite, 0, kCreateAlways, 0, &empty), 0u);
    // A file without content owns no clusters, so even a request from cluster 0 lies past its end.
    EXPECT_EQ(RetrievalPointers(*p, empty, 0, 4096, &extents, &information), kStatusEndOfFile);
    p->handles().CloseHandle(empty);

    // The bitmap is the true one: the file's clusters are in use, and the
    // free bits add up to the free-space figure.
    std::uint64_t bits = 0;
    std::vector<std::uint8_t> bitmap = VolumeBitmap(*p, volume, &bits);
    EXPECT_EQ(bits, f.clusters);
    ASSERT_EQ(bitmap.size(), (f.clusters + 7) / 8);
    // Here c is a cluster number and hides the test case of the same name.
    for (std::uint64_t c = 0; c < fileExtent.count; ++c) EXPECT_TRUE(Used(bitmap, fileExtent.lcn + c)) << c;
    EXPECT_FALSE(Used(bitmap, bits - 1)) << "the last cluster is free on a new volume";
    std::uint64_t freeBits = 0;
    for (std::uint64_t c = 0; c < bits; ++c) freeBits += Used(bitmap, c) ? 0 : 1;
    DiskFreeSpace space;
    ASSERT_EQ(p->files().GetDiskFreeSpace(u"C:\\", &space), 0u);
    // Two independent answers of the machine have to agree: the zero bits counted one by one and
    // the figure given to programs.
    EXPECT_EQ(freeBits, space.numberOfFreeClusters);
    // A short buffer holds the first part; the start is rounded down to a multiple of 8.
    std::uint8_t in[8] = {13};
    std::vector<std::uint8_t> out(24);
    ASSERT_EQ(p->device().NtFsControlFile(volume, kFsctlGetVolumeBitmap, in, 8, out.data(), 24, &information),
              kStatusBufferOverflow);
    EXPECT_EQ(information, 24u);
    EXPECT_EQ(Load64(out.data(), 0), 8u);
    EXPECT_EQ(Load64(out.data(), 8), bits - 8);
    // A start of 13 is rounded down to 8, so the answer begins with byte 1 of the full bitmap. The
    // 24-byte buffer leaves 8 bytes behind the header, enough for 64 clusters.
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 16, out.end()),
              std::vector<std::uint8_t>(bitmap.begin() + 1, bitmap.begin() + 9));

    // FAT has no compression.
    std::uint16_t none = kCompressionFormatNone;
    // Even the request for no compression is refused, so a caller must accept this status on FAT.
    EXPECT_EQ(p->device().NtFsControlFile(volume, kFsctlSetCompression, &none, 2, nullptr, 0, &information),
              kStatusInvalidDeviceRequest);
    p->handles().CloseHandle(volume);
  }
}

// "<2-17> <34-49>": a file's chain as mshowfat prints it, in FAT cluster numbers.
std::string ShowFat(const std::vector<Extent>& extents) {
  std::string out;
  for (const Extent& e : extents) {
    // FAT numbers its data clusters from 2, the extents from 0. The runs {lcn 0, count 16} and
    // {lcn 32, count 16} become "<2-17> <34-49>"; a single cluster is written without a range.
    out += "<" + std::to_string(e.lcn + 2);
    if (e.count > 1) out += "-" + std::to_string(e.lcn + 2 + static_cast<std::int64_t>(e.count) - 1);
    out += "> ";
  }
  // The trailing blank has to go, or the text would not be found where the tool's output ends
  // right after the last run.
  if (!out.empty()) out.pop_back();
  return out;
}

// The bytes of the extents' sectors in the image, the file's size of them.
std::vector<std::uint8_t> BytesOnDisk(const std::string& image, const DiskFacts& f, const std::vector<Extent>& extents,
                                      std::size_t size) {
  std::vector<std::uint8_t> out;
  const std::uint64_t cluster = std::uint64_t{f.sectorsPerCluster} * 512;
  for (const Extent& e : extents) {
    auto part = ReadImage(image, (f.start + f.firstDataSector + e.lcn * f.sectorsPerCluster) * 512, e.count * cluster);
    out.insert(out.end(), part.begin(), part.end());
  }
  // Drops the unused rest of the last cluster: 20,000 bytes lie in five clusters, 20,480 bytes, of
  // which 480 are cut. Too few bytes stay too few, so the caller's comparison fails.
  out.resize(std::min(out.size(), size));
  return out;
}

NtStatus MoveFile(Platform& p, Handle volume, Handle file, std::uint64_t vcn, std::uint64_t lcn, std::uint32_t count) {
  // The request goes to the volume, and the file to move is named by its handle inside the buffer:
  // handle at 0, first file cluster at 8, target cluster at 16, count at 24. Bytes 4 to 7 and 28
  // to 31 are not filled in below, so the buffer must start as zeros.
  std::vector<std::uint8_t> in(32, 0);
  const std::uint32_t handle = static_cast<std::uint32_t>(file.value());
  for (int i = 0; i < 4; ++i) in[i] = static_cast<std::uint8_t>(handle >> (8 * i));
  for (int i = 0; i < 8; ++i) {
    in[8 + i] = static_cast<std::uint8_t>(vcn >> (8 * i));
    in[16 + i] = static_cast<std::uint8_t>(lcn >> (8 * i));
  }
  for (int i = 0; i < 4; ++i) in[24 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  std::uint32_t information = 0;
  return p.device().NtFsControlFile(volume, kFsctlMoveFile, in.data(), 32, nullptr, 0, &information);
}

TEST_F(FatDriveTest, AFragmentedFileIsMappedAndMovedIntoOneRun) {
  sim::Knobs xp;
  xp.majorVersion = 5;
  xp.minorVersion = 1;
  sim::DiskOptions fragmented;
  fragmented.fragmentFreeSpace = true;
  std::string dir = Make("fragmented", xp, fragmented);
  const std::string image = Image(dir);
  auto p = sim::OpenMachine(dir);
  DiskFacts f = ReadFacts(image);
  const std::vector<std::uint8_t> content = Pattern(kImageBytes, 7);
  Write(*p, u"C:\\KD60814.ima", content);

  Handle volume, file;
  ASSERT_EQ(p->device().OpenVolume(u"\\\\.\\C:", kGenericRead | kGenericWrite, kFileShareRead | kFileShareWrite, 0,
                                   &volume),
            0u);
  ASSERT_EQ(p->files().CreateFile(u"C:\\KD60814.ima", kGenericRead | kGenericWrite, 0, kOpenExisting, 0, &file), 0u);

  // The free runs near the start are 16 clusters long, so the image lands in
  // many pieces; asked one extent at a time or all at once, the map is the same.
  std::vector<Extent> extents = ExtentsOneByOne(*p, file);
  // 360 clusters in runs of at most 16 need at least 23 extents.
  ASSERT_GT(extents.size(), 20u);
  std::uint64_t total = 0;
  for (const Extent& e : extents) {
    EXPECT_LE(e.count, 16u);
    total += e.count;
  }
  EXPECT_EQ(total, kImageBytes / 4096);
  std::vector<Extent> all;
  std::uint32_t information = 0;
  // Exactly the size the whole map needs, so the call must succeed and not report an overflow.
  ASSERT_EQ(RetrievalPointers(*p, file, 0, 16 + 16 * static_cast<std::uint32_t>(extents.size()), &all, &information),
            kStatusSuccess);
  EXPECT_EQ(all, extents);
  ASSERT_EQ(RetrievalPointers(*p, file, 0, 16 + 16 * 3, &all, &information), kStatusBufferOverflow);
  EXPECT_EQ(all, std::vector<Extent>(extents.begin(), extents.begin() + 3));
  EXPECT_EQ(BytesOnDisk(image, f, extents, content.size()), content);
  ToolResult chain = Mtools("mshowfat", image, f, "::/KD60814.ima");
  EXPECT_NE(chain.output.find(ShowFat(extents)), std::string::npos) << chain.output << "\nours: " << ShowFat(extents);

  // No free run in the first half holds the image and 16 clusters more; the second half does.
  std::uint64_t bits = 0;
  std::vector<std::uint8_t> bitmap = VolumeBitmap(*p, volume, &bits);
  // The 16 spare clusters pay for the rounding of the target below, which can skip up to 15.
  const std::uint64_t needed = total + 16;
  EXPECT_LT(LongestFreeRun(bitmap, 0, bits / 2), needed);
  std::uint64_t target = 0;
  ASSERT_GE(LongestFreeRun(bitmap, bits / 2, bits, &target), needed);
  // Rounds up to a multiple of 16 and stays inside the free run: a run at 32,773 gives 32,784, and
  // 360 clusters from there end before the 376 that are known to be free.
  target = (target + 15) / 16 * 16;

  // Moves that Windows refuses change nothing.
  EXPECT_EQ(MoveFile(*p, volume, file, 0, 0, static_cast<std::uint32_t>(total)), kStatusAlreadyCommitted)
      << "the folders' clusters are in use";
  EXPECT_EQ(MoveFile(*p, volume, Handle(0x7FFC), 0, target, 1), kStatusInvalidHandle);
  // Only the first of the two clusters exists, so the range check must look at the end of the move
  // and not just at its start.
  EXPECT_EQ(MoveFile(*p, volume, file, 0, bits - 1, 2), kStatusInvalidParameter) << "past the end of the volume";
  // Clusters count from 0, so total is the first one the file does not have.
  EXPECT_EQ(MoveFile(*p, volume, file, total, target, 1), kStatusInvalidParameter) << "past the end of the file";
  EXPECT_EQ(MoveFile(*p, file, file, 0, target, 1), kStatusInvalidParameter) << "FAT moves through the volume";
  // Read again after all the refusals, because a move that fails halfway would show up as a
  // changed map.
  EXPECT_EQ(ExtentsOneByOne(*p, file), extents);

  ASSERT_EQ(MoveFile(*p, volume, file, 0, target, static_cast<std::uint32_t>(total)), kStatusSuccess);
  std::vector<Extent> moved = ExtentsOneByOne(*p, file);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], (Extent{0, total, static_cast<std::int64_t>(target)}));
  // The map alone could be right while the data stayed behind, so the bytes at the new place are
  // compared as well.
  EXPECT_EQ(BytesOnDisk(image, f, moved, content.size()), content);
  p->handles().CloseHandle(file);
  p->handles().CloseHandle(volume);
  p.reset();

  ToolResult fsck = Fsck(image, f);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  chain = Mtools("mshowfat", image, f, "::/KD60814.ima");
  EXPECT_NE(chain.output.find(ShowFat(moved)), std::string::npos) << chain.output;
  const std::string copy = (scratch_ / "copy.ima").string();
  // Copies the file out with mtools, which follows the FAT chain itself and so confirms the moved
  // chain without using the machine's own code.
  ToolResult type = Mtools("mcopy", image, f, "-n ::/KD60814.ima " + Quote(copy));
  ASSERT_EQ(type.exitCode, 0) << type.output;
  EXPECT_EQ(ReadImage(copy, 0, content.size()), content);
}

TEST_F(FatDriveTest, ANearlyFullDriveRefusesTheImageAndStaysSound) {
  sim::DiskOptions full;
  full.leaveFreeBytes = 1 * kMiB;
  sim::DiskOptions fullAndFragmented = full;
  fullAndFragmented.fragmentFreeSpace = true;
  // Overrides the 1 MiB copied from the first options. 2 MiB are 512 clusters, enough for the 360
  // of the image.
  fullAndFragmented.leaveFreeBytes = 2 * kMiB;
  const struct {
    const char* name;
    sim::DiskOptions disk;
    bool imageFits;
  } cases[] = {{"1 MiB free", full, false}, {"2 MiB free in short runs", fullAndFragmented, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = Make(c.name, {}, c.disk);
    const std::string image = Image(dir);
    auto p = sim::OpenMachine(dir);
    DiskFreeSpace space;
    ASSERT_EQ(p->files().GetDiskFreeSpace(u"C:\\", &space), 0u);
    const std::uint64_t freeBytes = std::uint64_t{space.numberOfFreeClusters} * 4096;
    EXPECT_GE(freeBytes, *c.disk.leaveFreeBytes);
    // The free space may exceed the request by less than one cluster, since only whole clusters
    // can be left over.
    EXPECT_LT(freeBytes, *c.disk.leaveFreeBytes + 4096);

    Handle h;
    ASSERT_EQ(p->files().CreateFile(u"C:\\KD60814.ima", kGenericWrite, 0, kCreateAlways, 0, &h), 0u);
    const std::vector<std::uint8_t> content = Pattern(kImageBytes, 3);
    std::uint32_t written = 0;
    WinError e = p->files().WriteFile(h, content.data(), kImageBytes, &written);
    p->handles().CloseHandle(h);
    if (!c.imageFits) {
      EXPECT_EQ(e, kErrorDiskFull);
      ASSERT_EQ(p->files().GetDiskFreeSpace(u"C:\\", &space), 0u);
      // The file entry itself may remain after the failure; what must be given back are the
      // clusters the write had started to use.
      EXPECT_EQ(std::uint64_t{space.numberOfFreeClusters} * 4096, freeBytes) << "a failed write takes no clusters";
    } else {
      EXPECT_EQ(e, 0u);
      Handle volume;
      ASSERT_EQ(p->device().OpenVolume(u"\\\\.\\C:", kGenericRead, kFileShareRead | kFileShareWrite, 0, &volume), 0u);
      std::uint64_t bits = 0;
      std::vector<std::uint8_t> bitmap = VolumeBitmap(*p, volume, &bits);
      // Enough clusters are free in total for the image, but they are scattered: a second,
      // contiguous copy with 16 clusters to spare finds no place.
      EXPECT_LT(LongestFreeRun(bitmap, 0, bits), kImageBytes / 4096 + 16u) << "no run for a contiguous copy";
      p->handles().CloseHandle(volume);
    }
    p.reset();
    DiskFacts f = ReadFacts(image);
    ToolResult fsck = Fsck(image, f);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  }
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the spawn call. The first one must be
  // a full path, because posix_spawn does not search PATH.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal has no exit code and gives -1, so a crash cannot be mistaken for
  // the 0 of a normal end.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FatDriveTest, TwoProcessesWriteCAtOnce) {
  std::string dir = Make("shared");
  const int lines = 400, files = 45;
  // The log keeps its handle open while the other process writes files, as
  // the launcher's log does while the installer runs.
  pid_t log = Spawn({QB_FAT_DRIVE_WRITER, dir, "log", std::to_string(lines)});
  pid_t writer = Spawn({QB_FAT_DRIVE_WRITER, dir, "files", std::to_string(files)});
  // Both children are running before the first wait, which is what makes their writes overlap.
  ASSERT_GT(log, 0);
  ASSERT_GT(writer, 0);
  EXPECT_EQ(Wait(log), 0);
  EXPECT_EQ(Wait(writer), 0);

  auto p = sim::OpenMachine(dir);
  std::string expected;
  for (int i = 0; i < lines; ++i) expected += "line " + std::to_string(i) + "\r\n";
  Handle h;
  ASSERT_EQ(p->files().CreateFile(u"C:\\work\\log.txt", kGenericRead, kFileShareRead, kOpenExisting, 0, &h), 0u);
  // The extra 100 bytes let surplus text show up; with an exact buffer a log that is too long
  // would look correct.
  std::string text(expected.size() + 100, '\0');
  std::uint32_t got = 0;
  ASSERT_EQ(p->files().ReadFile(h, text.data(), static_cast<std::uint32_t>(text.size()), &got), 0u);
  p->handles().CloseHandle(h);
  text.resize(got);
  EXPECT_EQ(text, expected);
  for (int n = 0; n < files; ++n) {
    SCOPED_TRACE(n);
    std::u16string path = sim::FromUtf8(FilePathForTesting(n));
    std::uint32_t attributes = 0;
    WinError e = p->files().GetFileAttributes(path, &attributes);
    // The writer is expected to leave no file whose number is a multiple of 3; with 45 files these
    // are 0, 3 and so on up to 42.
    if (n % 3 == 0) {
      EXPECT_EQ(e, kErrorFileNotFound);
      continue;
    }
    ASSERT_EQ(e, 0u);
    ASSERT_EQ(p->files().CreateFile(path, kGenericRead, kFileShareRead, kOpenExisting, 0, &h), 0u);
    // Ten bytes more than expected, so that a file that is too long is noticed by its length.
    std::vector<std::uint8_t> bytes(FileSizeForTesting(n) + 10);
    ASSERT_EQ(p->files().ReadFile(h, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &got), 0u);
    p->handles().CloseHandle(h);
    ASSERT_EQ(got, FileSizeForTesting(n));
    // Differences are counted and reported once, not as thousands of separate failures.
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < got; ++k) wrong += bytes[k] != FileByteForTesting(n, k);
    EXPECT_EQ(wrong, 0u);
  }
  p.reset();
  DiskFacts f = ReadFacts(Image(dir));
  ToolResult fsck = Fsck(Image(dir), f);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  ToolResult listing = Mtools("mdir", Image(dir), f, "-b ::/KitRoot/QB");
  // The short listing has one line for a file. (45 + 2) / 3 = 15 multiples of 3 are gone, so 30
  // lines remain.
  EXPECT_EQ(static_cast<int>(std::count(listing.output.begin(), listing.output.end(), '\n')), files - (files + 2) / 3)
      << listing.output;
}

TEST_F(FatDriveTest, TheMachineToolCreatesTheDiskItIsAskedFor) {
  const struct {
    const char* name;
    std::string options;
    std::uint64_t diskBytes;
    std::uint32_t start, sectorsPerCluster;
  } cases[] = {
      {"size, start and clusters", "--disk-size 300M --partition-start 63 --cluster-size 2K", 300 * kMiB, 63, 4},
      {"fragmented XP", "--windows 5.1 --fragment", 2048 * 512 + 260 * kMiB, 2048, 8},
      {"nearly full", "--leave-free 3M", 2048 * 512 + 260 * kMiB, 2048, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = (scratch_ / c.name).string();
    ToolResult run = RunTool(std::string(QB_MACHINE_TOOL) + " create " + Quote(dir) + " " + c.options);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string image = Image(dir);
    EXPECT_EQ(fs::file_size(image), c.diskBytes);
    DiskFacts f = ReadFacts(image);
    EXPECT_EQ(f.start, c.start);
    EXPECT_EQ(f.sectorsPerCluster, c.sectorsPerCluster);
    ToolResult fsck = Fsck(image, f);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    ToolResult listing = Mtools("mdir", image, f, "-a -/ ::/");
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    if (c.options.find("--fragment") != std::string::npos) {
      ToolResult chain = Mtools("mshowfat", image, f, "::/filler/fragments0.bin");
      // mshowfat prints one "<" for a run, so this counts the pieces of the filler file.
      EXPECT_GT(std::count(chain.output.begin(), chain.output.end(), '<'), 100) << chain.output;
      EXPECT_EQ(Mtools("mattrib", image, f, "::/boot.ini").output.substr(0, 10), "     SHR  ");
    }
    if (c.options.find("--leave-free") != std::string::npos) {
      auto p = sim::OpenMachine(dir);
      DiskFreeSpace space;
      ASSERT_EQ(p->files().GetDiskFreeSpace(u"C:\\", &space), 0u);
      // 3 MiB is a multiple of the cluster size, so the free count must match exactly: 768
      // clusters.
      EXPECT_EQ(space.numberOfFreeClusters, 3 * kMiB / 4096);
    }
  }
  const struct {
    std::string options, message;
  } refused[] = {
      {"--cluster-size 1000", "--cluster-size needs a power of two"},
      {"--partition-start 100", "--partition-start needs 2048 or 63"},
      {"--disk-size lots", "--disk-size needs a size"},
      {"--leave-free", "--leave-free needs a size"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.options);
    // The cases share one folder, so a disk image made by one refused command would also fail the
    // checks of those after it.
    const std::string dir = (scratch_ / "refused").string();
    ToolResult run = RunTool(std::string(QB_MACHINE_TOOL) + " create " + Quote(dir) + " " + r.options);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find(r.message), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(dir + "/disk.img"));
  }
}


// A file's bytes as programs read them.
std::vector<std::uint8_t> ReadWhole(Platform& p, const std::u16string& path) {
  Handle h;
  EXPECT_EQ(p.files().CreateFile(path, kGenericRead, kFileShareRead, kOpenExisting, 0, &h), 0u) << U8(path);
  std::vector<std::uint8_t> out, chunk(65536);
  // Starts at 1 only to enter the loop. A successful read of 0 bytes marks the end of the file; a
  // failed read also ends the loop, and the caller then sees content that is too short.
  for (std::uint32_t got = 1; got != 0;) {
    if (p.files().ReadFile(h, chunk.data(), static_cast<std::uint32_t>(chunk.size()), &got) != 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + got);
  }
  p.handles().CloseHandle(h);
  return out;
}

// Windows' file encryption as the machine models it: programs read the
// plain bytes through the Files port, while the file's clusters hold other
// bytes until DecryptFileW stores it plain, in clusters of its own.
TEST_F(FatDriveTest, EncryptedFilesHoldOtherBytesOnTheDiskUntilDecrypted) {
  std::string dir = Make("encrypted");
  const std::string image = Image(dir);
  auto p = sim::OpenMachine(dir);
  Files& files = p->files();
  ASSERT_EQ(files.CreateDirectory(u"C:\\Secret"), 0u);
  // Marked before anything is put in it, so the file written next is encrypted from the start.
  ASSERT_EQ(sim::MarkEncrypted(dir, u"C:\\Secret"), "");
  const std::vector<std::uint8_t> content = Pattern(20000, 3);
  const std::u16string path = u"C:\\Secret\\image.bin";
  Write(*p, path, content);
  DiskFacts f = ReadFacts(image);

  std::uint32_t attributes = 0;
  ASSERT_EQ(files.GetFileAttributes(path, &attributes), 0u);
  EXPECT_EQ(attributes, kFileAttributeArchive | kFileAttributeEncrypted);
  EXPECT_EQ(ReadWhole(*p, path), content);
  Handle file;
  // Stays open past the copy and delete checks on purpose, because the first refused decryption
  // below depends on it.
  ASSERT_EQ(files.CreateFile(path, kGenericRead, kFileShareRead, kOpenExisting, 0, &file), 0u);
  const std::vector<Extent> before = ExtentsOneByOne(*p, file);
  const std::vector<std::uint8_t> stored = BytesOnDisk(image, f, before, content.size());
  ASSERT_EQ(stored.size(), content.size());
  // Demands more than different content: scrambled bytes would equal the plain ones by chance
  // about 78 times in 20,000, so the stored form has to change each single byte.
  for (std::size_t i = 0; i < content.size(); ++i) ASSERT_NE(stored[i], content[i]) << "byte " << i;

  // A copy is encrypted wherever it goes, a moved file stays encrypted, and
  // a new file where a deleted one was is not.
  ASSERT_EQ(files.CopyFile(path, u"C:\\copy.bin", false), 0u);
  ASSERT_EQ(files.MoveFileEx(u"C:\\copy.bin", u"C:\\moved.bin", 0), 0u);
  ASSERT_EQ(files.GetFileAttributes(u"C:\\moved.bin", &attributes), 0u);
  EXPECT_TRUE(attributes & kFileAttributeEncrypted);
  EXPECT_EQ(ReadWhole(*p, u"C:\\moved.bin"), content);
  ASSERT_EQ(files.DeleteFile(u"C:\\moved.bin"), 0u);
  Write(*p, u"C:\\moved.bin", content);
  ASSERT_EQ(files.GetFileAttributes(u"C:\\moved.bin", &attributes), 0u);
  // The name was used by an encrypted file a moment ago, so this fails if the mark is kept by path
  // and not removed with the file.
  EXPECT_FALSE(attributes & kFileAttributeEncrypted);
  EXPECT_EQ(files.DecryptFile(u"C:\\moved.bin"), 0u) << "a plain file stays as it is";
  EXPECT_EQ(files.DecryptFile(u"C:\\Secret\\missing.bin"), kErrorFileNotFound);

  // Refused while it is open or read-only, and then nothing changes.
  EXPECT_EQ(files.DecryptFile(path), kErrorSharingViolation);
  // With the handle gone, the next refusal can only come from the read-only attribute.
  p->handles().CloseHandle(file);
  ASSERT_EQ(files.SetFileAttributes(path, kFileAttributeReadOnly), 0u);
  EXPECT_EQ(files.DecryptFile(path), kErrorFileReadOnly);
  ASSERT_EQ(files.SetFileAttributes(path, kFileAttributeArchive), 0u);
  ASSERT_EQ(files.GetFileAttributes(path, &attributes), 0u);
  // The attributes were set without the encrypted flag, and it is still there: setting attributes
  // does not decrypt.
  EXPECT_TRUE(attributes & kFileAttributeEncrypted);

  ASSERT_EQ(files.DecryptFile(path), 0u);
  ASSERT_EQ(files.GetFileAttributes(path, &attributes), 0u);
  EXPECT_EQ(attributes, kFileAttributeArchive);
  EXPECT_EQ(ReadWhole(*p, path), content);
  ASSERT_EQ(files.CreateFile(path, kGenericRead, kFileShareRead, kOpenExisting, 0, &file), 0u);
  // The map is taken afresh because decryption moves the content; the old extents no longer
  // describe the file.
  const std::vector<Extent> after = ExtentsOneByOne(*p, file);
  p->handles().CloseHandle(file);
  EXPECT_NE(after, before) << "the plain bytes went into other clusters";
  // The layout read before the decryption still applies, as only the file's clusters have changed.
  EXPECT_EQ(BytesOnDisk(image, f, after, content.size()), content);
  // The folder still encrypts what is made in it; its temporary file is gone.
  Write(*p, u"C:\\Secret\\later.bin", content);
  ASSERT_EQ(files.GetFileAttributes(u"C:\\Secret\\later.bin", &attributes), 0u);
  EXPECT_TRUE(attributes & kFileAttributeEncrypted);
  EXPECT_EQ(files.GetFileAttributes(u"C:\\Secret\\EFS0.TMP", &attributes), kErrorFileNotFound);
  p.reset();
  ToolResult fsck = Fsck(image, f);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;

  EXPECT_NE(sim::MarkEncrypted(dir, u"C:\\Secret\\missing.bin"), "");
  EXPECT_NE(sim::MarkEncrypted(dir, u"D:\\x"), "");
}

TEST_F(FatDriveTest, ADecryptionTheKnobRefusesLeavesTheFileEncrypted) {
  sim::Knobs knobs;
  knobs.decryptFileError = kErrorAccessDenied;
  std::string dir = Make("undecryptable", knobs);
  auto p = sim::OpenMachine(dir);
  const std::vector<std::uint8_t> content = Pattern(5000, 4);
  Write(*p, u"C:\\a.bin", content);
  // Here a single file that already has content is marked, not a folder, so the existing bytes
  // have to remain readable afterwards.
  ASSERT_EQ(sim::MarkEncrypted(dir, u"C:\\a.bin"), "");
  EXPECT_EQ(p->files().DecryptFile(u"C:\\a.bin"), kErrorAccessDenied);
  std::uint32_t attributes = 0;
  ASSERT_EQ(p->files().GetFileAttributes(u"C:\\a.bin", &attributes), 0u);
  EXPECT_TRUE(attributes & kFileAttributeEncrypted);
  EXPECT_EQ(ReadWhole(*p, u"C:\\a.bin"), content);
}

// BitLocker as the machine models it: "\\.\C:" shows the plain volume; the
// physical disk shows the BitLocker signature in the volume's boot sector
// and other bytes than the files' after it. The MBR is not the volume's.
TEST_F(FatDriveTest, ABitLockerVolumeShowsItsSignatureOnlyThroughTheDisk) {
  sim::Knobs knobs;
  knobs.bitLocker = true;
  std::string dir = Make("bitlocker", knobs);
  const std::string image = Image(dir);
  auto p = sim::OpenMachine(dir);
  DiskFacts f = ReadFacts(image);
  // Reads one sector through a handle of its own. The number is relative to the device: sector 0
  // of C: is sector f.start of the physical disk.
  auto read = [&](const std::u16string& device, std::uint64_t sector) {
    Handle h;
    EXPECT_EQ(p->device().OpenVolume(device, kGenericRead, kFileShareRead | kFileShareWrite, 0, &h), 0u);
    std::uint64_t position = 0;
    EXPECT_EQ(p->files().SetFilePointer(h, static_cast<std::int64_t>(sector * 512), kFileBegin, &position), 0u);
    std::vector<std::uint8_t> bytes(512);
    std::uint32_t got = 0;
    EXPECT_EQ(p->files().ReadFile(h, bytes.data(), 512, &got), 0u);
    EXPECT_EQ(got, 512u);
    p->handles().CloseHandle(h);
    return bytes;
  };
  EXPECT_EQ(read(u"\\\\.\\C:", 0), f.bootSector);
  const std::vector<std::uint8_t> onDisk = read(u"\\\\.\\PhysicalDrive0", f.start);
  EXPECT_EQ(std::string(onDisk.begin() + 3, onDisk.begin() + 11), "-FVE-FS-");
  // Only bytes 3 to 10 of the boot sector are replaced; the layout fields behind them read the
  // same through both devices.
  EXPECT_TRUE(std::equal(onDisk.begin() + 11, onDisk.end(), f.bootSector.begin() + 11));
  EXPECT_EQ(read(u"\\\\.\\PhysicalDrive0", 0), ReadImage(image, 0, 512));
  const std::uint64_t data = f.firstDataSector;
  // The image on the host keeps the plain bytes, which is why ReadFacts works here too. The other
  // bytes appear only when the sector is read through the physical disk.
  EXPECT_EQ(read(u"\\\\.\\C:", data), ReadImage(image, (f.start + data) * 512, 512));
  EXPECT_NE(read(u"\\\\.\\PhysicalDrive0", f.start + data), ReadImage(image, (f.start + data) * 512, 512));
}

}  // namespace
}  // namespace qb::test
