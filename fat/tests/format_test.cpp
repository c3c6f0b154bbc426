// Format parameters, checked field by field and by fsck.fat.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "fat/format.h"
#include "fat/volume.h"
#include "tools.h"

namespace qb::fat {
namespace {

using testing::CheckWithFsck;

std::string ImagePath(const std::string& name) { return std::string(QB_TEST_BINARY_DIR) + "/" + name + ".img"; }

// The DOS update image's boot sector, field by field.
TEST(Format, Floppy144BootSectorFields) {
  const std::string path = ImagePath("floppy144");
  {
    // 1474560 bytes are 2880 sectors of 512. The inner scope ends the device's life before the
    // same file is opened again by path.
    auto device = FileDevice::Create(path, 1474560);
    ASSERT_TRUE(device.ok()) << device.status().ToString();
    ASSERT_TRUE(Format(**device, FormatOptions::Floppy144()).ok());
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> s(512);
  ASSERT_EQ(std::fread(s.data(), 1, s.size(), f), s.size());
  std::fclose(f);

  struct Field {
    const char* name;
    size_t offset;
    size_t width;  // 1, 2 or 4: a little-endian number
    uint32_t value;
  } fields[] = {
      {"jump 0", 0x00, 1, 0xEB}, {"jump 1", 0x01, 1, 0x3C}, {"jump 2", 0x02, 1, 0x90},
      {"bytes per sector", 0x0B, 2, 512}, {"sectors per cluster", 0x0D, 1, 1},
      {"reserved sectors", 0x0E, 2, 1}, {"FATs", 0x10, 1, 2}, {"root entries", 0x11, 2, 224},
      {"total sectors (16-bit)", 0x13, 2, 2880}, {"media", 0x15, 1, 0xF0},
      {"sectors per FAT", 0x16, 2, 9}, {"sectors per track", 0x18, 2, 18}, {"heads", 0x1A, 2, 2},
      {"hidden sectors", 0x1C, 4, 0}, {"total sectors (32-bit)", 0x20, 4, 0},
      {"extended boot signature", 0x26, 1, 0x29}, {"signature 55h", 0x1FE, 1, 0x55},
      {"signature AAh", 0x1FF, 1, 0xAA},
  };
  for (const Field& field : fields) {
    SCOPED_TRACE(field.name);
    // A width of 1 or 2 picks its own load and everything else reads 4 bytes, so a new row in the
    // table must use one of the three widths.
    const uint32_t got = field.width == 1 ? s[field.offset] : field.width == 2 ? Load16(&s[field.offset]) : Load32(&s[field.offset]);
    EXPECT_EQ(got, field.value);
  }
  // Text fields have a fixed width and no terminating zero, hence the explicit ranges and the
  // blanks in the expected strings.
  EXPECT_EQ(std::string(s.begin() + 3, s.begin() + 11), "MSDOS5.0");
  EXPECT_EQ(std::string(s.begin() + 0x2B, s.begin() + 0x36), "NO NAME    ");
  EXPECT_EQ(std::string(s.begin() + 0x36, s.begin() + 0x3E), "FAT12   ");

  auto device = FileDevice::Open(path, FileDevice::Access::read_only);
  ASSERT_TRUE(device.ok());
  Result<Volume> volume = Volume::Open(**device);
  ASSERT_TRUE(volume.ok()) << volume.status().ToString();
  EXPECT_EQ(volume->geometry().type, FatType::fat12);
  // One reserved sector, two FATs of 9 and 224 root entries of 32 bytes (14 sectors) take 33
  // sectors; the other 2880 - 33 = 2847 are clusters of one sector each.
  EXPECT_EQ(volume->geometry().clusterCount, 2847u);
  EXPECT_EQ(volume->geometry().firstDataSector, 33u);
  // Nothing is in use after formatting, since the FAT12 root directory lies in front of the
  // clusters.
  EXPECT_EQ(volume->FreeClusterCount(), 2847u);
  testing::ToolResult fsck = CheckWithFsck(path);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

struct Layout {
  const char* name;
  uint64_t bytes;
  FatType type;
  uint32_t sectorsPerCluster;
};

// GoogleTest finds this by argument-dependent look-up, so it must stay in the namespace of Layout.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

class FormatLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(FormatLayouts, OpensAsFormattedAndPassesFsck) {
  const Layout& layout = GetParam();
  const std::string path = ImagePath(std::string("layout_") + layout.name);
  FormatOptions options;
  options.type = layout.type;
  options.sectorsPerCluster = layout.sectorsPerCluster;
  options.label = "QBTEST";
  options.volumeId = 0x12345678;
  {
    auto device = FileDevice::Create(path, layout.bytes);
    ASSERT_TRUE(device.ok());
    Status formatted = Format(**device, options);
    ASSERT_TRUE(formatted.ok()) << formatted.ToString();
    Result<Volume> volume = Volume::Open(**device);
    ASSERT_TRUE(volume.ok()) << volume.status().ToString();
    const Geometry& g = volume->geometry();
    EXPECT_EQ(g.type, layout.type);
    EXPECT_EQ(g.bytesPerCluster, 512 * layout.sectorsPerCluster);
    EXPECT_EQ(g.label, "QBTEST");
    EXPECT_EQ(g.volumeId, 0x12345678u);
    // The FAT maps every cluster and is not larger than it needs to be, by
    // more than the entries of one sector.
    const uint64_t bits = static_cast<uint64_t>(layout.type);
    // The enumerator serves as the width of a FAT entry in bits, so the values of FatType must
    // stay 12, 16 and 32. The 2 added are the reserved entries 0 and 1. For 2847 clusters of FAT12
    // that is 2849 * 12 = 34188 bits, and 9 sectors hold 36864.
    EXPECT_GE(uint64_t{g.sectorsPerFat} * 512 * 8, (uint64_t{g.clusterCount} + 2) * bits);
    // One sector less must fall short of the need plus one sector of entries: 341 for FAT12, 256
    // for FAT16 and 128 for FAT32.
    EXPECT_LT((uint64_t{g.sectorsPerFat} - 1) * 512 * 8, (uint64_t{g.clusterCount} + 2 + 512 * 8 / bits) * bits);
    // A FAT32 root directory is itself a cluster chain, so an empty volume already has one cluster
    // in use.
    EXPECT_EQ(volume->FreeClusterCount(), g.clusterCount - (layout.type == FatType::fat32 ? 1 : 0));
    // The name has a blank and lower case, so it needs long-name parts, and mdir below must show
    // it in full. The device is closed after this write, before the tools open the image.
    ASSERT_TRUE(volume->WriteFile(u"\\First file.txt", std::vector<uint8_t>(3000, 0x5A)).ok());
  }
  testing::ToolResult fsck = CheckWithFsck(path);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  // The exit code is not enough here: the output must also be free of any remark that two copies
  // differ.
  EXPECT_EQ(fsck.output.find("differ"), std::string::npos) << fsck.output;
  testing::ToolResult dir = testing::RunMtools("mdir", "-a ::", path);
  EXPECT_NE(dir.output.find("First file.txt"), std::string::npos) << dir.output;
  EXPECT_NE(dir.output.find("QBTEST"), std::string::npos) << dir.output;
  // The largest image is 4400 MiB, so it is removed even after a failed EXPECT; a failed ASSERT
  // returns earlier and leaves it for inspection.
  std::remove(path.c_str());
}

// Each size puts the cluster count within its type's range: 4400 MiB in 64 KiB clusters are 70400,
// not far above the 65525 that FAT32 needs. That size is 4613734400 bytes, more than 32 bits hold,
// so its literal must be 64-bit before the shift.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatLayouts,
    ::testing::Values(Layout{"fat12_4k", 8u << 20, FatType::fat12, 8},
                      Layout{"fat16_2k", 32u << 20, FatType::fat16, 4},
                      Layout{"fat16_16k", 512u << 20, FatType::fat16, 32},
                      Layout{"fat32_512", 40u << 20, FatType::fat32, 1},
                      Layout{"fat32_4k", 300u << 20, FatType::fat32, 8},
                      Layout{"fat32_32k", 2200ull << 20, FatType::fat32, 64},
                      Layout{"fat32_64k", 4400ull << 20, FatType::fat32, 128}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// The smallest device (in sectors) whose planned layout has `clusters` clusters.
uint64_t SectorsFor(uint32_t clusters, const FormatOptions& options) {
  // Going up one sector at a time makes the first hit the smallest device; sizes that cannot be
  // planned are passed over. The 4096 extra sectors leave room for FATs, root and reserved area
  // with one-sector clusters: at 65525 clusters two FAT32 copies take 1024. Larger clusters would
  // need a wider search.
  for (uint64_t total = clusters; total < uint64_t{clusters} + 4096; ++total) {
    Result<Geometry> g = PlanFormat(total, 512, options);
    if (g.ok() && g->clusterCount == clusters) return total;
  }
  // Zero means that no size in the window fits, and callers must check for it.
  return 0;
}

TEST(Format, TypeFollowsClusterCountAtTheBoundaries) {
  // The cases sit on both sides of the two limits: 4084 is the last FAT12 count and 4085 the first
  // for FAT16, 65524 the last FAT16 count and 65525 the first for FAT32.
  struct Case {
    uint32_t clusters;
    FatType type;
    FatType wrongType;  // asked for on the same device, it cannot be
  } cases[] = {
      {4084, FatType::fat12, FatType::fat16},
      {4085, FatType::fat16, FatType::fat32},
      {65524, FatType::fat16, FatType::fat32},
      {65525, FatType::fat32, FatType::fat12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clusters);
    FormatOptions options;
    options.type = c.type;
    options.sectorsPerCluster = 1;
    const uint64_t sectors = SectorsFor(c.clusters, options);
    ASSERT_NE(sectors, 0u);
    const std::string path = ImagePath("boundary_" + std::to_string(c.clusters));
    {
      auto device = FileDevice::Create(path, sectors * 512);
      ASSERT_TRUE(device.ok());
      ASSERT_TRUE(Format(**device, options).ok());
      Result<Volume> volume = Volume::Open(**device);
      ASSERT_TRUE(volume.ok()) << volume.status().ToString();
      EXPECT_EQ(volume->geometry().clusterCount, c.clusters);
      EXPECT_EQ(volume->geometry().type, c.type);

      FormatOptions wrong = options;
      // Wider FAT entries only take sectors away from the clusters, so in the first three cases
      // the count stays below the minimum of the wrong type. In the last one, about 65525 clusters
      // are far too many for FAT12.
      wrong.type = c.wrongType;
      Status refused = Format(**device, wrong);
      EXPECT_EQ(refused.code(), Errc::invalid_argument) << refused.ToString();
      // Opening again shows that the parameters were checked before the first write. The fsck run
      // below looks at the same image, after the refused format.
      EXPECT_TRUE(Volume::Open(**device).ok()) << "a refused format must leave the volume alone";
    }
    testing::ToolResult fsck = CheckWithFsck(path);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    std::remove(path.c_str());
  }
}

TEST(Format, ParseBootSectorDerivesTypeFromClusterCount) {
  // A FAT12-sized FAT on a device with 4085 clusters is not a FAT12 volume,
  // whatever its type text says.
  FormatOptions options;
  options.type = FatType::fat16;
  options.sectorsPerCluster = 1;
  // The smallest FAT16 volume there is, one cluster above FAT12, so a type taken from anything but
  // the count would be easiest to get wrong here.
  const uint64_t sectors = SectorsFor(4085, options);
  MemoryDevice device(sectors);
  ASSERT_TRUE(Format(device, options).ok());
  std::vector<uint8_t> boot(device.bytes().begin(), device.bytes().begin() + 512);
  Result<Geometry> g = ParseBootSector(boot, sectors);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->type, FatType::fat16);
  // Copies exactly the 8 characters of the type text, without the literal's terminating zero, so
  // the byte after the field stays as it was.
  std::copy_n("FAT12   ", 8, boot.begin() + 0x36);
  EXPECT_EQ(ParseBootSector(boot, sectors)->type, FatType::fat16);
}

TEST(Format, BootCodeSuppliedOrDefault) {
  MemoryDevice device(2880);
  const std::vector<uint8_t> code = {0xFA, 0xF4, 0xEB, 0xFD};
  FormatOptions options = FormatOptions::Floppy144();
  options.bootCode = code;
  ASSERT_TRUE(Format(device, options).ok());
  // On FAT12 and FAT16 the code starts at 3Eh, right behind the parameter block.
  EXPECT_TRUE(std::equal(code.begin(), code.end(), device.bytes().begin() + 0x3E));

  options.bootCode = {};
  ASSERT_TRUE(Format(device, options).ok());
  const std::string sector(device.bytes().begin(), device.bytes().begin() + 512);
  EXPECT_NE(sector.find("cannot start the computer"), std::string::npos);

  // Code may fill the bytes from 3Eh up to the signature at 1FEh, which are 448; this vector has
  // 449 and must be refused.
  std::vector<uint8_t> tooLong(0x1FE - 0x3E + 1, 0x90);
  options.bootCode = tooLong;
  EXPECT_EQ(Format(device, options).code(), Errc::invalid_argument);

  // FAT32 code starts after the larger parameter block.
  MemoryDevice big(70000);
  FormatOptions fat32;
  fat32.sectorsPerCluster = 1;
  fat32.bootCode = code;
  ASSERT_TRUE(Format(big, fat32).ok());
  // The short jump is 2 bytes long and counts from its own end, so 2 + 58h = 5Ah is where the
  // FAT32 code starts. The floppy's 3Ch leads to 3Eh in the same way.
  EXPECT_EQ(big.bytes()[1], 0x58);
  EXPECT_TRUE(std::equal(code.begin(), code.end(), big.bytes().begin() + 0x5A));
}

TEST(Format, RefusesImpossibleParameters) {
  // With one sector per cluster this size suits FAT16, the type each case starts from. It is far
  // too small for FAT32, which needs 65525 clusters.
  MemoryDevice device(20000);
  struct Case {
    const char* name;
    void (*change)(FormatOptions&);
  } cases[] = {
      {"3 sectors per cluster", [](FormatOptions& o) { o.sectorsPerCluster = 3; }},
      {"256 sectors per cluster", [](FormatOptions& o) { o.sectorsPerCluster = 256; }},
      {"no FAT", [](FormatOptions& o) { o.fatCount = 0; }},
      {"FAT32 too small", [](FormatOptions& o) { o.type = FatType::fat32; }},
      {"FAT12 without root entries", [](FormatOptions& o) { o.type = FatType::fat12; o.rootEntries = 0; }},
      {"long OEM name", [](FormatOptions& o) { o.type = FatType::fat16; o.sectorsPerCluster = 1; o.oemName = "TOOLONGNAME"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each case keep one change from leaking into the next.
    FormatOptions options;
    options.type = FatType::fat16;
    options.sectorsPerCluster = 1;
    c.change(options);
    EXPECT_EQ(Format(device, options).code(), Errc::invalid_argument);
  }
}

}  // namespace
}  // namespace qb::fat

namespace qb::fat {
namespace {

// What the DOS image builder needs: the system files first in the root, in
// one run from cluster 2, with their attributes.
TEST(Format, FloppyWithSystemFilesFirst) {
  const std::string path = ImagePath("floppy_system");
  {
    auto device = FileDevice::Create(path, 1474560);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(Format(**device, FormatOptions::Floppy144()).ok());
    Result<Volume> v = Volume::Open(**device);
    ASSERT_TRUE(v.ok());
    AllocationPolicy contiguous;
    contiguous.contiguous = true;
    // Has to come before the first write, as the files must lie in one run each. The order of the
    // writes below then decides both the root entries and the clusters.
    v->SetAllocationPolicy(contiguous);
    const uint8_t system = kAttrReadOnly | kAttrHidden | kAttrSystem;
    // 40000 bytes need 79 clusters, numbers 2 to 80, so the 9 bytes of MSDOS.SYS land in cluster
    // 81.
    ASSERT_TRUE(v->WriteFile(u"IO.SYS", std::vector<uint8_t>(40000, 0x11), {system, std::nullopt}).ok());
    ASSERT_TRUE(v->WriteFile(u"MSDOS.SYS", std::vector<uint8_t>(9, 0x22), {system, std::nullopt}).ok());
    ASSERT_TRUE(v->WriteFile(u"COMMAND.COM", std::vector<uint8_t>(93890, 0x33)).ok());
    contiguous.searchStart = 2000;
    // Changing the local struct is not enough; the policy is handed over again so that the next
    // file starts its search at cluster 2000.
    v->SetAllocationPolicy(contiguous);
    ASSERT_TRUE(v->WriteFile(u"AUTOEXEC.BAT", std::vector<uint8_t>(700, 0x44)).ok());

    EXPECT_EQ(*v->ClusterRuns(u"IO.SYS"), (std::vector<fat::Run>{{2, 79}}));
    EXPECT_EQ(*v->ClusterRuns(u"MSDOS.SYS"), (std::vector<fat::Run>{{81, 1}}));
    EXPECT_EQ(*v->ClusterRuns(u"AUTOEXEC.BAT"), (std::vector<fat::Run>{{2000, 2}}));
    Result<std::vector<Entry>> root = v->List(u"\\");
    ASSERT_EQ(root->size(), 4u);
    EXPECT_EQ((*root)[0].name, u"IO.SYS");
    EXPECT_EQ((*root)[1].name, u"MSDOS.SYS");
  }
  // The first root entry is IO.SYS with no long-name parts in front of it.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The root directory starts at sector 19, behind one reserved sector and two FATs of 9. A
  // long-name part would occupy this first slot in place of the short name.
  EXPECT_EQ(std::string(image.begin() + 19 * 512, image.begin() + 19 * 512 + 11), "IO      SYS");
  // Byte 11 of an entry holds the attributes: read-only 1, hidden 2 and system 4 add up to 7, so
  // the archive bit is clear.
  EXPECT_EQ(image[19 * 512 + 11], 0x07);
  EXPECT_EQ(testing::ParseMattrib(testing::RunMtools("mattrib", "::IO.SYS", path).output), "SHR");
  // mtools reads the chain on its own, so the run does not rest on the library's word alone.
  EXPECT_EQ(testing::ParseShowfat(testing::RunMtools("mshowfat", "::IO.SYS", path).output),
            (std::vector<std::pair<uint32_t, uint32_t>>{{2, 79}}));
  testing::ToolResult fsck = CheckWithFsck(path);
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qb::fat
