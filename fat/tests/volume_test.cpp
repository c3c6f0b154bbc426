// Files and directories, checked against mtools and fsck.fat on FAT12,
// FAT16 and a FAT32 partition inside an MBR disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fat/format.h"
#include "fat/mbr.h"
#include "fat/names.h"
#include "fat/volume.h"
#include "tools.h"

namespace qb::fat {
namespace {

using testing::ParseMattrib;
using testing::ParseMdir;
using testing::ParseShowfat;
using testing::RunMtools;

std::string Ascii(const std::u16string& s) { return std::string(s.begin(), s.end()); }
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// "\a\b" as mtools names it: "::/a/b".
std::string Mpath(const std::u16string& path) {
  std::string out = "::";
  for (char16_t c : path) out += c == u'\\' ? '/' : static_cast<char>(c);
  return out;
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245 + 12345;
    data[i] = static_cast<uint8_t>(seed >> 16);
  }
  return data;
}

#define ASSERT_OK(expr)                                     \
  do {                                                      \
    const auto& status_ = (expr);                           \
    ASSERT_TRUE(status_.ok()) << #expr << ": " << status_.ToString(); \
  } while (0)


struct Kind {
  const char* name;
  FatType type;
  uint64_t diskBytes;
  uint32_t sectorsPerCluster;
  uint32_t partitionStart;  // 0: the volume fills the image
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// A fresh image of one kind, open as a Volume, and the means to check it
// with the outside tools.
class VolumeTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    const Kind& kind = GetParam();
    path_ = std::string(QB_TEST_BINARY_DIR) + "/volume_" + kind.name + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img";
    std::replace(path_.begin(), path_.end(), '/', '_');
    path_ = std::string(QB_TEST_BINARY_DIR) + "/" + path_.substr(std::string(QB_TEST_BINARY_DIR).size() + 1);
    auto disk = FileDevice::Create(path_, kind.diskBytes);
    ASSERT_TRUE(disk.ok()) << disk.status().ToString();
    disk_ = std::move(*disk);
    SectorDevice* target = disk_.get();
    FormatOptions options;
    options.type = kind.type;
    options.sectorsPerCluster = kind.sectorsPerCluster;
    if (kind.partitionStart != 0) {
      MbrOptions mbr;
      mbr.firstSector = kind.partitionStart;
      Result<PartitionEntry> entry = WriteMbr(*disk_, mbr);
      ASSERT_TRUE(entry.ok()) << entry.status().ToString();
      partition_ = std::make_unique<SliceDevice>(*disk_, entry->firstSector, entry->sectorCount);
      target = partition_.get();
      options.hiddenSectors = entry->firstSector;
      offset_ = uint64_t{entry->firstSector} * 512;
    }
    ASSERT_OK(Format(*target, options));
    Result<Volume> volume = Volume::Open(*target);
    ASSERT_TRUE(volume.ok()) << volume.status().ToString();
    volume_ = std::make_unique<Volume>(std::move(*volume));
  }

  void TearDown() override {
    volume_.reset();
    partition_.reset();
    disk_.reset();
    if (!HasFailure()) std::remove(path_.c_str());
  }

  Volume& v() { return *volume_; }

  void ExpectFsckClean() {
    testing::ToolResult fsck = testing::CheckWithFsck(path_, offset_);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  }

  testing::ToolResult Mtools(const std::string& tool, const std::string& args) {
    return RunMtools(tool, args, path_, offset_);
  }

  // mtools lists the same entries, with the same long and short names and sizes.
  void ExpectMdirMatches(const std::u16string& dir) {
    Result<std::vector<Entry>> ours = v().List(dir);
    ASSERT_TRUE(ours.ok()) << ours.status().ToString();
    testing::ToolResult listing = Mtools("mdir", "-a " + testing::Quote(Mpath(dir)));
    ASSERT_EQ(listing.exitCode, 0) << listing.output;
    std::vector<testing::MdirLine> theirs = ParseMdir(listing.output);
    ASSERT_EQ(theirs.size(), ours->size()) << listing.output;
    for (const Entry& e : *ours) {
      SCOPED_TRACE(Ascii(e.name));
      auto hit = std::find_if(theirs.begin(), theirs.end(), [&](const testing::MdirLine& l) {
        return NamesEqual(Wide(l.shortName), e.shortName);
      });
      ASSERT_NE(hit, theirs.end()) << listing.output;
      // mdir shows a long name only where one is stored, else the 8.3 name
      // with the case flags applied.
      EXPECT_EQ(hit->longName.empty() ? hit->shortName : hit->longName, Ascii(e.name));
      EXPECT_EQ(hit->isDirectory, e.isDirectory());
      if (!e.isDirectory()) {
        EXPECT_EQ(hit->size, e.size);
      }
    }
  }

  void ExpectMtoolsSeeFile(const std::u16string& path) {
    SCOPED_TRACE(Ascii(path));
    Result<Entry> entry = v().Stat(path);
    ASSERT_TRUE(entry.ok()) << entry.status().ToString();
    Result<std::vector<uint8_t>> data = v().ReadFile(path);
    ASSERT_TRUE(data.ok()) << data.status().ToString();
    testing::ToolResult typed = Mtools("mtype", testing::Quote(Mpath(path)));
    ASSERT_EQ(typed.exitCode, 0) << typed.output;
    EXPECT_TRUE(typed.output == std::string(data->begin(), data->end())) << "mtype shows other bytes";
    testing::ToolResult attrib = Mtools("mattrib", testing::Quote(Mpath(path)));
    std::string want;
    if (entry->attributes & kAttrArchive) want += 'A';
    if (entry->attributes & kAttrSystem) want += 'S';
    if (entry->attributes & kAttrHidden) want += 'H';
    if (entry->attributes & kAttrReadOnly) want += 'R';
    EXPECT_EQ(ParseMattrib(attrib.output), want) << attrib.output;
    Result<std::vector<fat::Run>> runs = v().ClusterRuns(path);
    ASSERT_TRUE(runs.ok());
    if (!runs->empty()) {
      testing::ToolResult fat = Mtools("mshowfat", testing::Quote(Mpath(path)));
      std::vector<std::pair<uint32_t, uint32_t>> theirs = ParseShowfat(fat.output);
      ASSERT_EQ(theirs.size(), runs->size()) << fat.output;
      for (size_t i = 0; i < theirs.size(); ++i) {
        EXPECT_EQ(theirs[i].first, (*runs)[i].firstCluster);
        EXPECT_EQ(theirs[i].second, (*runs)[i].count);
      }
    }
  }

  std::string path_;
  uint64_t offset_ = 0;
  std::unique_ptr<FileDevice> disk_;
  std::unique_ptr<SliceDevice> partition_;
  std::unique_ptr<Volume> volume_;
};

TEST_P(VolumeTest, TreeOfLongNamesAsMtoolsSeesIt) {
  ASSERT_OK(v().CreateDirectory(u"\\KitRoot"));
  ASSERT_OK(v().CreateDirectory(u"\\KitRoot\\QB"));
  ASSERT_OK(v().CreateDirectory(u"\\KitRoot\\QB\\HD Vaultmark Update"));
  const std::u16string folder = u"\\KitRoot\\QB\\HD Vaultmark Update";
  ASSERT_OK(v().WriteFile(folder + u"\\LoadQB.bin", Pattern(512, 1)));
  ASSERT_OK(v().WriteFile(folder + u"\\QuillDrv.bin", Pattern(21602, 2)));
  ASSERT_OK(v().WriteFile(folder + u"\\KD60814.ima", Pattern(70000, 3)));
  ASSERT_OK(v().WriteFile(u"\\readme.txt", Pattern(10, 4)));
  ASSERT_OK(v().WriteFile(u"\\boot.ini", Pattern(200, 5),
                          {kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive, std::nullopt}));
  ASSERT_OK(v().CreateFile(u"\\empty file"));

  Result<std::u16string> shortPath = v().ShortPath(folder);
  ASSERT_TRUE(shortPath.ok());
  EXPECT_EQ(Ascii(*shortPath), "\\KitRoot\\QB\\HDVAUL~1");
  EXPECT_EQ(Ascii(*v().ShortPath(folder + u"\\KD60814.ima")), "\\KitRoot\\QB\\HDVAUL~1\\KD60814.ima");

  // Look-up ignores case and takes long or short names.
  for (const char16_t* alias : {u"\\KITROOT\\qb\\hd vaultmark update\\loadqb.BIN",
                                u"/kitroot/QB/HDVAUL~1/LoadQB.bin", u"\\KitRoot\\QB\\hdvaul~1\\LOADQB.BIN"}) {
    SCOPED_TRACE(Ascii(alias));
    Result<Entry> e = v().Stat(alias);
    ASSERT_TRUE(e.ok()) << e.status().ToString();
    EXPECT_EQ(Ascii(e->name), "LoadQB.bin");
    EXPECT_EQ(e->size, 512u);
  }

  ExpectMdirMatches(u"\\");
  ExpectMdirMatches(u"\\KitRoot\\QB");
  ExpectMdirMatches(folder);
  for (const char16_t* file : {u"\\readme.txt", u"\\boot.ini", u"\\empty file"}) ExpectMtoolsSeeFile(file);
  for (const char16_t* file : {u"\\LoadQB.bin", u"\\QuillDrv.bin", u"\\KD60814.ima"}) ExpectMtoolsSeeFile(folder + file);
  ExpectFsckClean();
}

TEST_P(VolumeTest, CollidingAliasesCountUp) {
  ASSERT_OK(v().CreateDirectory(u"\\QB"));
  const char* names[] = {"HD Vaultmark Update", "HD Vaultmark Update 2", "HD Vaultmark Update 3",
                         "hdvaultmark.txt", "HDVaultmark Backup"};
  for (const char* name : names) ASSERT_OK(v().CreateDirectory(u"\\QB\\" + Wide(name)));
  std::map<std::string, std::string> aliases;
  Result<std::vector<Entry>> listed = v().List(u"\\QB");
  ASSERT_TRUE(listed.ok());
  for (const Entry& e : *listed) aliases[Ascii(e.name)] = Ascii(e.shortName);
  EXPECT_EQ(aliases["HD Vaultmark Update"], "HDVAUL~1");
  EXPECT_EQ(aliases["HD Vaultmark Update 2"], "HDVAUL~2");
  EXPECT_EQ(aliases["HD Vaultmark Update 3"], "HDVAUL~3");
  EXPECT_EQ(aliases["hdvaultmark.txt"], "HDVAUL~1.TXT");
  EXPECT_EQ(aliases["HDVaultmark Backup"], "HDVAUL~4");
  // Deleting one frees its alias for the next name.
  ASSERT_OK(v().RemoveDirectory(u"\\QB\\HDVAUL~2"));
  ASSERT_OK(v().CreateDirectory(u"\\QB\\HD Vaultmark Again"));
  EXPECT_EQ(Ascii(v().Stat(u"\\QB\\HD Vaultmark Again")->shortName), "HDVAUL~2");
  // A name equal to another entry's alias is taken.
  EXPECT_EQ(v().CreateFile(u"\\QB\\hdvaul~3").code(), Errc::exists);
  EXPECT_EQ(v().CreateDirectory(u"\\QB\\hd VAULTMARK update").code(), Errc::exists);
  ExpectMdirMatches(u"\\QB");
  ExpectFsckClean();
}

TEST_P(VolumeTest, WriteAppendTruncateDeleteAttributes) {
  const uint32_t cluster = v().geometry().bytesPerCluster;
  ASSERT_OK(v().CreateDirectory(u"\\Data Folder"));
  const std::u16string file = u"\\Data Folder\\A file with a long name.dat";
  ASSERT_OK(v().CreateFile(file, {0, std::nullopt}));
  std::vector<uint8_t> expected = Pattern(cluster + 100, 7);
  ASSERT_OK(v().Write(file, 0, expected));
  // A write past the end leaves a hole of zeros.
  std::vector<uint8_t> tail = Pattern(300, 8);
  const uint64_t at = 3 * uint64_t{cluster} + 17;
  ASSERT_OK(v().Write(file, at, tail));
  expected.resize(at, 0);
  expected.insert(expected.end(), tail.begin(), tail.end());
  std::vector<uint8_t> more = Pattern(cluster * 2, 9);
  ASSERT_OK(v().Append(file, more));
  expected.insert(expected.end(), more.begin(), more.end());
  // An overwrite in the middle across a cluster boundary.
  std::vector<uint8_t> middle = Pattern(40, 10);
  ASSERT_OK(v().Write(file, cluster - 20, middle));
  std::copy(middle.begin(), middle.end(), expected.begin() + cluster - 20);
  EXPECT_EQ(*v().ReadFile(file), expected);
  EXPECT_EQ(v().Stat(file)->size, expected.size());
  EXPECT_TRUE(v().Stat(file)->attributes & kAttrArchive) << "a write sets the archive bit";

  std::vector<uint8_t> part(50);
  Result<size_t> n = v().Read(file, expected.size() - 20, part);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 20u);
  EXPECT_TRUE(std::equal(part.begin(), part.begin() + 20, expected.end() - 20));
  ExpectMtoolsSeeFile(file);

  const uint32_t freeBefore = v().FreeClusterCount();
  ASSERT_OK(v().Truncate(file, cluster + 1));
  expected.resize(cluster + 1);
  EXPECT_EQ(*v().ReadFile(file), expected);
  EXPECT_EQ(v().FreeClusterCount(), freeBefore + (v().ClusterRuns(file).ok() ? 0 : 1) +
                                        static_cast<uint32_t>((at + 300 + 2 * cluster + cluster - 1) / cluster) - 2);
  ASSERT_OK(v().Truncate(file, cluster * 2 + 10));
  expected.resize(cluster * 2 + 10, 0);
  EXPECT_EQ(*v().ReadFile(file), expected) << "growing by truncation adds zeros";

  for (uint8_t attributes : {uint8_t{kAttrReadOnly}, uint8_t{kAttrHidden | kAttrSystem}, uint8_t{kAttrArchive | kAttrReadOnly}, uint8_t{0}}) {
    SCOPED_TRACE(int{attributes});
    ASSERT_OK(v().SetAttributes(file, attributes));
    EXPECT_EQ(v().Stat(file)->attributes, attributes);
    ExpectMtoolsSeeFile(file);
  }
  ASSERT_OK(v().SetAttributes(u"\\Data Folder", kAttrHidden));
  EXPECT_EQ(v().Stat(u"\\Data Folder")->attributes, kAttrDirectory | kAttrHidden);

  const DateTime stamp{2007, 6, 5, 4, 3, 22, 0};
  ASSERT_OK(v().SetTimes(file, stamp, stamp, stamp));
  EXPECT_EQ(v().Stat(file)->modified, stamp);
  testing::ToolResult listing = Mtools("mdir", testing::Quote(Mpath(u"\\Data Folder")));
  EXPECT_NE(listing.output.find("2007-06-05   4:03"), std::string::npos) << listing.output;

  EXPECT_EQ(v().DeleteFile(u"\\Data Folder").code(), Errc::is_a_directory);
  EXPECT_EQ(v().RemoveDirectory(u"\\Data Folder").code(), Errc::not_empty);
  ASSERT_OK(v().DeleteFile(file));
  EXPECT_EQ(v().Stat(file).status().code(), Errc::not_found);
  ASSERT_OK(v().RemoveDirectory(u"\\Data Folder"));
  EXPECT_EQ(v().FreeClusterCount(), v().geometry().clusterCount - (GetParam().type == FatType::fat32 ? 1 : 0));
  ExpectMdirMatches(u"\\");
  ExpectFsckClean();
}

TEST_P(VolumeTest, RenameAndMove) {
  ASSERT_OK(v().CreateDirectory(u"\\Documents and Settings"));
  ASSERT_OK(v().CreateDirectory(u"\\Documents and Settings\\All Users"));
  ASSERT_OK(v().CreateDirectory(u"\\Other"));
  ASSERT_OK(v().WriteFile(u"\\Documents and Settings\\All Users\\log.txt", Pattern(1000, 11)));
  ASSERT_OK(v().Rename(u"\\Documents and Settings\\All Users\\log.txt", u"\\Other\\Launcher Log.txt"));
  EXPECT_EQ(*v().ReadFile(u"\\other\\launcher log.txt"), Pattern(1000, 11));
  EXPECT_EQ(v().Stat(u"\\Documents and Settings\\All Users\\log.txt").status().code(), Errc::not_found);
  // Only the case changes.
  ASSERT_OK(v().Rename(u"\\Other\\Launcher Log.txt", u"\\Other\\LAUNCHER LOG.TXT"));
  EXPECT_EQ(Ascii(v().Stat(u"\\Other\\launcher log.txt")->name), "LAUNCHER LOG.TXT");
  // A directory moves with its contents and its ".." follows.
  ASSERT_OK(v().Rename(u"\\Documents and Settings\\All Users", u"\\Other\\All Users"));
  ASSERT_OK(v().WriteFile(u"\\Other\\All Users\\x.bin", Pattern(10, 12)));
  EXPECT_EQ(v().Rename(u"\\Other", u"\\Other\\All Users\\Inside").code(), Errc::invalid_argument);
  ASSERT_OK(v().CreateFile(u"\\taken"));
  EXPECT_EQ(v().Rename(u"\\Other\\All Users\\x.bin", u"\\TAKEN").code(), Errc::exists);
  ExpectMdirMatches(u"\\Other");
  ExpectMdirMatches(u"\\Other\\All Users");
  ExpectMtoolsSeeFile(u"\\Other\\All Users\\x.bin");
  ExpectFsckClean();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, VolumeTest,
    ::testing::Values(Kind{"fat12", FatType::fat12, 1474560, 1, 0},
                      Kind{"fat16", FatType::fat16, 16u << 20, 4, 0},
                      Kind{"fat32_partition", FatType::fat32, 40u << 20, 1, 2048}),
    [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qb::fat
