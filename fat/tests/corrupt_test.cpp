// Damaged volumes: every operation answers with an error, changes no byte
// and never writes outside the volume.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "fat/format.h"
#include "fat/volume.h"

namespace qb::fat {
namespace {

// The tests patch the raw disk, so a sector number of the volume needs this added first: volume
// sector 0 starts at byte 16 * 512 = 8192.
constexpr uint64_t kBefore = 16;  // sectors of the disk in front of the volume
constexpr uint64_t kAfter = 16;   // and behind it

// Bytes count up in steps of 7 modulo 256, so seed 1 gives 1, 8, 15. Two files with different
// seeds (below 256) differ at every index.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
  return data;
}

// A FAT16 volume between two bands of filler sectors, holding
// \Dir\file.bin (3 clusters) and \other.bin.
class Damaged : public ::testing::Test {
 protected:
  void SetUp() override {
    // Filled before Format, so that the bands around the volume hold a non-zero value and a stray
    // write of zeros there would show.
    disk_.bytes().assign(disk_.bytes().size(), 0xCC);
    FormatOptions options;
    options.type = FatType::fat16;
    // One sector per cluster keeps the counts easy: 1300 bytes need 3 clusters and 700 need 2. It
    // also puts just under 40000 clusters on the volume, inside the FAT16 range.
    options.sectorsPerCluster = 1;
    ASSERT_TRUE(Format(volumeDevice_, options).ok());
    Result<Volume> v = Volume::Open(volumeDevice_);
    ASSERT_TRUE(v.ok());
    geometry_ = v->geometry();
    ASSERT_TRUE(v->CreateDirectory(u"\\Dir").ok());
    ASSERT_TRUE(v->WriteFile(u"\\Dir\\file.bin", Pattern(1300, 1)).ok());
    ASSERT_TRUE(v->WriteFile(u"\\other.bin", Pattern(700, 2)).ok());
    Result<std::vector<fat::Run>> runs = v->ClusterRuns(u"\\Dir\\file.bin");
    ASSERT_TRUE(runs.ok());
    ASSERT_EQ(runs->size(), 1u);
    // The single run asserted above is spread into one number per cluster, so file_[i] is the
    // cluster that holds bytes i * 512 onward.
    for (uint32_t i = 0; i < runs->front().count; ++i) file_.push_back(runs->front().firstCluster + i);
    directory_ = v->Stat(u"\\Dir")->firstCluster;
  }

  // Sets a FAT16 entry in both copies, as a damaged disk would have it.
  void SetFat(uint32_t cluster, uint16_t value) {
    // Both copies get the same value, so a test does not depend on which copy is read, nor on how
    // a mismatch between them is treated.
    for (uint32_t copy = 0; copy < geometry_.fatCount; ++copy) {
      const uint64_t sector = kBefore + geometry_.reservedSectors + uint64_t{copy} * geometry_.sectorsPerFat;
      // An entry is 2 bytes, and the offset may run past the first FAT sector: cluster 300 lies at
      // byte 600, in the second one.
      Store16(&disk_.bytes()[sector * 512 + cluster * 2], value);
    }
  }

  // The bytes of the short entry named `name11` (11 bytes, blank-padded).
  uint8_t* FindEntry(const char* name11) {
    std::vector<uint8_t>& bytes = disk_.bytes();
    // Directory slots are 32 bytes and sectors are 512, so this stride meets each slot from its
    // start. The scan covers the whole volume, file data included, and the first match wins. The
    // pointer aims into the disk's own bytes, so writing through it damages the disk directly.
    for (size_t off = kBefore * 512; off + 32 <= bytes.size() - kAfter * 512; off += 32) {
      if (std::memcmp(&bytes[off], name11, 11) == 0) return &bytes[off];
    }
    return nullptr;
  }

  // Every operation on `path` fails with corrupt and leaves the disk as it was.
  void ExpectEveryOperationRefused(const std::u16string& path) {
    // Opened anew after the damage, so nothing an earlier Volume may have held in memory can hide
    // it. Opening must still work, since the boot sector is intact.
    Result<Volume> opened = Volume::Open(volumeDevice_);
    ASSERT_TRUE(opened.ok()) << opened.status().ToString();
    Volume& v = *opened;
    // A copy of the whole disk, filler bands included, so the comparison also catches writes
    // outside the volume.
    const std::vector<uint8_t> before = disk_.bytes();
    std::vector<uint8_t> buffer(4000);
    // Written at offset 10, these bytes end at 1010, within the file's first two clusters. When
    // the damage sits in the third cluster's link, a refusal therefore means that the whole chain
    // was checked, not just the part being written.
    const std::vector<uint8_t> data = Pattern(1000, 3);
    struct Op {
      const char* name;
      std::function<Status()> run;
    } ops[] = {
        {"Read", [&] { return v.Read(path, 0, buffer).status(); }},
        {"ReadFile", [&] { return v.ReadFile(path).status(); }},
        {"Write", [&] { return v.Write(path, 10, data); }},
        {"Append", [&] { return v.Append(path, data); }},
        {"Truncate down", [&] { return v.Truncate(path, 1); }},
        {"Truncate up", [&] { return v.Truncate(path, 5000); }},
        {"WriteFile", [&] { return v.WriteFile(path, data); }},
        {"DeleteFile", [&] { return v.DeleteFile(path); }},
        {"ClusterRuns", [&] { return v.ClusterRuns(path).status(); }},
        {"MoveClusters", [&] { return v.MoveClusters(path, 0, 1, geometry_.clusterCount); }},
    };
    // The operations share one volume and one snapshot. That works only because each of them must
    // leave the disk unchanged, so the next one meets the same damage.
    for (const Op& op : ops) {
      SCOPED_TRACE(op.name);
      Status s = op.run();
      EXPECT_EQ(s.code(), Errc::corrupt) << s.ToString();
      EXPECT_FALSE(s.message().empty());
      EXPECT_TRUE(disk_.bytes() == before) << "a refused operation changed the disk";
    }
    EXPECT_EQ(*v.ReadFile(u"\\other.bin"), Pattern(700, 2)) << "the damage stays with its file";
  }

  // Declared before the slice that is built on it, as members are initialized in declaration
  // order.
  MemoryDevice disk_{kBefore + 40000 + kAfter};
  SliceDevice volumeDevice_{disk_, kBefore, 40000};
  Geometry geometry_;
  std::vector<uint32_t> file_;
  uint32_t directory_ = 0;
};

TEST_F(Damaged, ChainWithACycle) {
  // The third cluster links back to the first, so the chain has no end mark and a walk without a
  // bound would not finish.
  SetFat(file_[2], static_cast<uint16_t>(file_[0]));
  ExpectEveryOperationRefused(u"\\Dir\\file.bin");
}

TEST_F(Damaged, ChainLeavesTheVolume) {
  // Data clusters are numbered from 2 to clusterCount + 1, so this is the first number past the
  // end. The second value below replaces it in the same entry.
  SetFat(file_[1], static_cast<uint16_t>(geometry_.clusterCount + 2));
  ExpectEveryOperationRefused(u"\\Dir\\file.bin");
  SetFat(file_[1], 0xFFF7);  // a bad-cluster mark inside a chain
  ExpectEveryOperationRefused(u"\\Dir\\file.bin");
}

TEST_F(Damaged, ChainRunsIntoAFreeCluster) {
  // This number is still a valid cluster, so a range check alone lets it pass; the free entry
  // found there has to give the damage away.
  SetFat(file_[0], static_cast<uint16_t>(geometry_.clusterCount));
  ExpectEveryOperationRefused(u"\\Dir\\file.bin");
}

TEST_F(Damaged, ChainShorterThanTheFile) {
  // An end mark after two clusters leaves 1024 bytes of chain for a file of 1300.
  SetFat(file_[1], 0xFFFF);
  ExpectEveryOperationRefused(u"\\Dir\\file.bin");
}

// A FAT written further than the directory entry: the file's last cluster
// links on into another file's clusters. Following it would hand the other
// file's clusters to this one.
TEST_F(Damaged, ChainLongerThanTheFile) {
  Result<Volume> v = Volume::Open(volumeDevice_);
  ASSERT_TRUE(v.ok());
  const uint32_t other = v->Stat(u"\\other.bin")->firstCluster;
  // Three clusters hold 1536 bytes, enough for all 1300, so reading the data never needs this
  // link. It still has to be refused.
  SetFat(file_[2], static_cast<uint16_t>(other));
  ExpectEveryOperationRefused(u"\\Dir\\file.bin");
}

TEST_F(Damaged, EntryPointsOutsideTheVolume) {
  uint8_t* entry = FindEntry("FILE    BIN");
  ASSERT_NE(entry, nullptr);
  // Offset 1Ah is the low word of the entry's first cluster. FFF0h lies far above the highest
  // cluster of this volume, which has fewer than 40000.
  Store16(entry + 0x1A, 0xFFF0);
  ExpectEveryOperationRefused(u"\\Dir\\file.bin");
  Store16(entry + 0x1A, 0);  // bytes without clusters
  ExpectEveryOperationRefused(u"\\Dir\\file.bin");
}

TEST_F(Damaged, DirectoryChainLoops) {
  // The directory's only cluster links to itself. The entry of file.bin lies in that cluster, yet
  // even looking it up must report the loop.
  SetFat(directory_, static_cast<uint16_t>(directory_));
  Result<Volume> v = Volume::Open(volumeDevice_);
  ASSERT_TRUE(v.ok());
  const std::vector<uint8_t> before = disk_.bytes();
  EXPECT_EQ(v->Stat(u"\\Dir\\file.bin").status().code(), Errc::corrupt);
  EXPECT_EQ(v->List(u"\\Dir").status().code(), Errc::corrupt);
  EXPECT_EQ(v->CreateFile(u"\\Dir\\new.txt").code(), Errc::corrupt);
  EXPECT_EQ(v->CreateDirectory(u"\\Dir\\New").code(), Errc::corrupt);
  EXPECT_EQ(v->RemoveDirectory(u"\\Dir").code(), Errc::corrupt);
  // The source directory is intact and only the target is damaged, so the failure has to come
  // before the old entry is touched.
  EXPECT_EQ(v->Rename(u"\\other.bin", u"\\Dir\\other.bin").code(), Errc::corrupt);
  EXPECT_TRUE(disk_.bytes() == before);
  EXPECT_TRUE(v->Stat(u"\\other.bin").ok());
}

TEST_F(Damaged, GarbageLongNamePartsFallBackToTheShortName) {
  // Break the checksum of the long name of "Dir"'s neighbour: Windows then
  // shows the 8.3 name alone.
  Result<Volume> v = Volume::Open(volumeDevice_);
  ASSERT_TRUE(v->WriteFile(u"\\A long name.txt", Pattern(10, 4)).ok());
  uint8_t* entry = FindEntry("ALONGN~1TXT");
  ASSERT_NE(entry, nullptr);
  // The slot just before the short entry is the long-name part next to it, and byte 0Dh is its
  // checksum. Flipping all bits is sure to make it differ.
  entry[-32 + 0x0D] ^= 0xFF;
  Result<Volume> reopened = Volume::Open(volumeDevice_);
  Result<Entry> e = reopened->Stat(u"\\ALONGN~1.TXT");
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  EXPECT_EQ(e->name, u"ALONGN~1.TXT");
  EXPECT_EQ(reopened->Stat(u"\\A long name.txt").status().code(), Errc::not_found);
}

TEST_F(Damaged, BootSectorFieldsRefused) {
  // The numbers are chosen against a volume of 40000 sectors. A FAT of 3 sectors has 768 entries,
  // and two FATs of 30000 sectors need 60000. The cases on the total clear the 16-bit field so
  // that the 32-bit one counts.
  struct Case {
    const char* name;
    std::function<void(uint8_t*)> damage;
  } cases[] = {
      {"no signature", [](uint8_t* s) { s[0x1FE] = 0; }},
      {"bytes per sector 0", [](uint8_t* s) { Store16(s + 0x0B, 0); }},
      {"bytes per sector 1000", [](uint8_t* s) { Store16(s + 0x0B, 1000); }},
      {"bytes per sector 4096 on a 512-byte device", [](uint8_t* s) { Store16(s + 0x0B, 4096); }},
      {"sectors per cluster 0", [](uint8_t* s) { s[0x0D] = 0; }},
      {"sectors per cluster 3", [](uint8_t* s) { s[0x0D] = 3; }},
      {"no reserved sectors", [](uint8_t* s) { Store16(s + 0x0E, 0); }},
      {"no FATs", [](uint8_t* s) { s[0x10] = 0; }},
      {"200 FATs", [](uint8_t* s) { s[0x10] = 200; }},
      {"FAT size 0", [](uint8_t* s) { Store16(s + 0x16, 0); }},
      {"FAT too small for the clusters", [](uint8_t* s) { Store16(s + 0x16, 3); }},
      {"no total sectors", [](uint8_t* s) { Store16(s + 0x13, 0); Store32(s + 0x20, 0); }},
      {"larger than the device", [](uint8_t* s) { Store16(s + 0x13, 0); Store32(s + 0x20, 50000); }},
      {"FATs beyond the end", [](uint8_t* s) { Store16(s + 0x16, 30000); }},
      {"no root entries on FAT16", [](uint8_t* s) { Store16(s + 0x11, 0); }},
      {"reserved area fills the volume", [](uint8_t* s) { Store16(s + 0x0E, 0xFFFF); }},
  };
  std::vector<uint8_t> good(512);
  ASSERT_TRUE(volumeDevice_.Read(0, good).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the good sector, so damage does not add up from one case to the next.
    std::vector<uint8_t> bad = good;
    c.damage(bad.data());
    ASSERT_TRUE(volumeDevice_.Write(0, bad).ok());
    // Taken after the damage is written, so the comparison judges only what Open does.
    const std::vector<uint8_t> before = disk_.bytes();
    Result<Volume> v = Volume::Open(volumeDevice_);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.status().code() == Errc::corrupt || v.status().code() == Errc::unsupported) << v.status().ToString();
    EXPECT_FALSE(v.status().message().empty());
    EXPECT_TRUE(disk_.bytes() == before);
  }
}

TEST(DamagedFat32, BootSectorFieldsRefused) {
  // With one sector per cluster, 70000 sectors less the FATs and the reserved area still give more
  // than the 65524 clusters at which FAT16 ends.
  MemoryDevice device(70000);
  FormatOptions options;
  options.sectorsPerCluster = 1;
  ASSERT_TRUE(Format(device, options).ok());
  struct Case {
    const char* name;
    std::function<void(uint8_t*)> damage;
  } cases[] = {
      {"root cluster 0", [](uint8_t* s) { Store32(s + 0x2C, 0); }},
      {"root cluster past the end", [](uint8_t* s) { Store32(s + 0x2C, 0x0FFFFFF0); }},
      {"root entries on FAT32", [](uint8_t* s) { Store16(s + 0x11, 512); }},
      {"version 1.0", [](uint8_t* s) { Store16(s + 0x2A, 0x0100); }},
      {"active FAT 5 of 2", [](uint8_t* s) { Store16(s + 0x28, 0x85); }},
  };
  const std::vector<uint8_t> good(device.bytes().begin(), device.bytes().begin() + 512);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    c.damage(bad.data());
    std::copy(bad.begin(), bad.end(), device.bytes().begin());
    Result<Volume> v = Volume::Open(device);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.status().code() == Errc::corrupt || v.status().code() == Errc::unsupported) << v.status().ToString();
  }
  // A FAT32 root directory whose chain loops.
  std::copy(good.begin(), good.end(), device.bytes().begin());
  Result<Volume> v = Volume::Open(device);
  ASSERT_TRUE(v.ok());
  const Geometry g = v->geometry();
  for (uint32_t copy = 0; copy < 2; ++copy) {
    // FAT32 entries are 4 bytes wide. The root's first cluster now names itself as its successor,
    // in both FAT copies.
    Store32(&device.bytes()[(g.reservedSectors + copy * g.sectorsPerFat) * 512 + 4 * g.rootCluster], g.rootCluster);
  }
  Result<Volume> looped = Volume::Open(device);
  // Open succeeds because the boot sector is good again; the loop comes to light when the
  // directory is walked.
  ASSERT_TRUE(looped.ok());
  EXPECT_EQ(looped->List(u"\\").status().code(), Errc::corrupt);
  EXPECT_EQ(looped->CreateFile(u"\\x").code(), Errc::corrupt);
}

TEST(Devices, RequestsOutsideTheDeviceFail) {
  MemoryDevice disk(100);
  // The slice covers disk sectors 10 to 59, so its sector 50 exists on the disk but is out of
  // bounds for the slice.
  SliceDevice part(disk, 10, 50);
  std::vector<uint8_t> sector(512, 0xAB);
  EXPECT_EQ(part.Write(50, sector).code(), Errc::io);
  // The request starts on the last valid sector and runs one past the end; it must fail as a
  // whole.
  EXPECT_EQ(part.Write(49, std::vector<uint8_t>(1024)).code(), Errc::io);
  std::vector<uint8_t> partial(100);
  EXPECT_EQ(part.Read(0, partial).code(), Errc::io) << "not whole sectors";
  EXPECT_TRUE(part.Write(49, sector).ok());
  EXPECT_EQ(disk.bytes()[59 * 512], 0xAB);
  // Disk sector 60 is where the refused write to slice sector 50 would have landed.
  EXPECT_EQ(disk.bytes()[60 * 512], 0x00);
  SliceDevice beyond(disk, 90, 50);
  // The requested 50 sectors are cut to the 10 that remain behind sector 90 of 100.
  EXPECT_EQ(beyond.SectorCount(), 10u);
}

}  // namespace
}  // namespace qb::fat
