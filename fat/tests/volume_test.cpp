// Files and directories, checked against mtools and fsck.fat on FAT12,
// FAT16 and a FAT32 partition inside an MBR disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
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

// Ascii and Wide convert character by character, without any decoding, so they suit only the plain
// ASCII names used in these tests.
std::string Ascii(const std::u16string& s) { return std::string(s.begin(), s.end()); }
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// "\a\b" as mtools names it: "::/a/b".
std::string Mpath(const std::u16string& path) {
  // Forward slashes pass through unchanged, so a path in either style gives the same mtools name.
  // The root "\" becomes "::/".
  std::string out = "::";
  for (char16_t c : path) out += c == u'\\' ? '/' : static_cast<char>(c);
  return out;
}

// Pseudo-random bytes from a linear congruential generator whose 32-bit state wraps around. The
// same size and seed give the same bytes, so a test can call Pattern again for the expected
// contents instead of keeping them; different seeds tell the files apart.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245 + 12345;
    data[i] = static_cast<uint8_t>(seed >> 16);
  }
  return data;
}

// The reference keeps a temporary result alive until its message is printed, and evaluates the
// expression once. ASSERT_TRUE returns from the enclosing function on failure, so the macro fits
// only functions that return void.
#define ASSERT_OK(expr)                                     \
  do {                                                      \
    const auto& status_ = (expr);                           \
    ASSERT_TRUE(status_.ok()) << #expr << ": " << status_.ToString(); \
  } while (0)


// One volume layout; every VolumeTest runs once for each Kind in the list at the end.
struct Kind {
  const char* name;
  FatType type;
  // Size of the whole image, including the MBR and the gap before the partition where there is
  // one.
  uint64_t diskBytes;
  uint32_t sectorsPerCluster;
  uint32_t partitionStart;  // 0: the volume fills the image
};

// googletest finds this by argument-dependent lookup and prints the name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// A fresh image of one kind, open as a Volume, and the means to check it
// with the outside tools.
class VolumeTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Builds the layers from the bottom up: image file, then MBR and partition slice if the kind
  // asks for them, then format, then open. Each step works on the one before, and a failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    const Kind& kind = GetParam();
    path_ = std::string(QB_TEST_BINARY_DIR) + "/volume_" + kind.name + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img";
    // The name of a parameterized test contains a slash, as in "RenameAndMove/fat12", which would
    // point into a directory that doesn't exist. All slashes become underscores, and the next line
    // puts the real directory back in place of its altered copy, which has the same length.
    std::replace(path_.begin(), path_.end(), '/', '_');
    path_ = std::string(QB_TEST_BINARY_DIR) + "/" + path_.substr(std::string(QB_TEST_BINARY_DIR).size() + 1);
    auto disk = FileDevice::Create(path_, kind.diskBytes);
    ASSERT_TRUE(disk.ok()) << disk.status().ToString();
    disk_ = std::move(*disk);
    SectorDevice* target = disk_.get();
    FormatOptions options;
    options.type = kind.type;
    options.sectorsPerCluster = kind.sectorsPerCluster;
    // Without a partition, target stays the whole disk and offset_ stays 0.
    if (kind.partitionStart != 0) {
      MbrOptions mbr;
      mbr.firstSector = kind.partitionStart;
      Result<PartitionEntry> entry = WriteMbr(*disk_, mbr);
      ASSERT_TRUE(entry.ok()) << entry.status().ToString();
      partition_ = std::make_unique<SliceDevice>(*disk_, entry->firstSector, entry->sectorCount);
      target = partition_.get();
      // The boot sector records how many sectors precede the volume on the disk, so this must
      // equal the start in the partition table.
      options.hiddenSectors = entry->firstSector;
      // The outside tools open the whole image and need the volume's place in bytes: 2048 * 512 =
      // 1048576. Widening first keeps the product from overflowing 32 bits.
      offset_ = uint64_t{entry->firstSector} * 512;
    }
    ASSERT_OK(Format(*target, options));
    Result<Volume> volume = Volume::Open(*target);
    ASSERT_TRUE(volume.ok()) << volume.status().ToString();
    volume_ = std::make_unique<Volume>(std::move(*volume));
  }

  // Takes the layers down in reverse, since the volume works on the slice and the slice on the
  // disk. A failed test leaves its image behind for inspection.
  void TearDown() override {
    volume_.reset();
    partition_.reset();
    disk_.reset();
    if (!HasFailure()) std::remove(path_.c_str());
  }

  Volume& v() { return *volume_; }

  // The tool opens the image file by path while volume_ is still open, and nothing is flushed
  // here. All checks with outside tools therefore need a change to have reached the file by the
  // time the volume call returns.
  void ExpectFsckClean() {
    testing::ToolResult fsck = testing::CheckWithFsck(path_, offset_);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  }

  testing::ToolResult Mtools(const std::string& tool, const std::string& args) {
    return RunMtools(tool, args, path_, offset_);
  }

  // mtools lists the same entries, with the same long and short names and sizes.
  void ExpectMdirMatches(const std::u16string& dir) {
    // Equal counts plus a match for each of our entries make the two listings the same set,
    // because short names are unique within a directory. ParseMdir leaves out "." and "..", so
    // List has to do so too.
    Result<std::vector<Entry>> ours = v().List(dir);
    ASSERT_TRUE(ours.ok()) << ours.status().ToString();
    testing::ToolResult listing = Mtools("mdir", "-a " + testing::Quote(Mpath(dir)));
    ASSERT_EQ(listing.exitCode, 0) << listing.output;
    std::vector<testing::MdirLine> theirs = ParseMdir(listing.output);
    ASSERT_EQ(theirs.size(), ours->size()) << listing.output;
    for (const Entry& e : *ours) {
      SCOPED_TRACE(Ascii(e.name));
      // Entries are paired by short name, which both sides always have. Case is ignored because
      // mdir may show an 8.3 name in lower case.
      auto hit = std::find_if(theirs.begin(), theirs.end(), [&](const testing::MdirLine& l) {
        return EqualsIgnoreNameCase(Wide(l.shortName), e.shortName);
      });
      ASSERT_NE(hit, theirs.end()) << listing.output;
      // mdir shows a long name only where one is stored, else the 8.3 name
      // with the case flags applied.
      EXPECT_EQ(hit->longName.empty() ? hit->shortName : hit->longName, Ascii(e.name));
      EXPECT_EQ(hit->isDirectory, e.isDirectory());
      // mdir prints <DIR> in place of a size, so there is nothing to compare for a directory.
      if (!e.isDirectory()) {
        EXPECT_EQ(hit->size, e.size);
      }
    }
  }

  // Compares three views of one file with mtools: its bytes, its attributes and its cluster chain.
  // The path goes through our own look-up as well as that of mtools, so the directory entries are
  // checked along the way.
  void ExpectMtoolsSeeFile(const std::u16string& path) {
    SCOPED_TRACE(Ascii(path));
    Result<Entry> entry = v().Stat(path);
    ASSERT_TRUE(entry.ok()) << entry.status().ToString();
    Result<std::vector<uint8_t>> data = v().ReadFile(path);
    ASSERT_TRUE(data.ok()) << data.status().ToString();
    testing::ToolResult typed = Mtools("mtype", testing::Quote(Mpath(path)));
    ASSERT_EQ(typed.exitCode, 0) << typed.output;
    // A plain comparison keeps a mismatch from dumping whole binary files into the log. The tool's
    // output includes standard error, so a warning from mtype fails the check too.
    EXPECT_TRUE(typed.output == std::string(data->begin(), data->end())) << "mtype shows other bytes";
    testing::ToolResult attrib = Mtools("mattrib", testing::Quote(Mpath(path)));
    // The letters are added in the order A, S, H, R to match the string that ParseMattrib returns.
    std::string want;
    if (entry->attributes & kAttrArchive) want += 'A';
    if (entry->attributes & kAttrSystem) want += 'S';
    if (entry->attributes & kAttrHidden) want += 'H';
    if (entry->attributes & kAttrReadOnly) want += 'R';
    EXPECT_EQ(ParseMattrib(attrib.output), want) << attrib.output;
    Result<std::vector<fat::Run>> runs = v().ClusterRuns(path);
    ASSERT_TRUE(runs.ok());
    // An empty file owns no clusters and so has no chain to compare.
    if (!runs->empty()) {
      testing::ToolResult fat = Mtools("mshowfat", testing::Quote(Mpath(path)));
      std::vector<std::pair<uint32_t, uint32_t>> theirs = ParseShowfat(fat.output);
      // Both sides must join neighbouring clusters into one run: clusters 4 to 7 and 9 are two
      // runs, (4, 4) and (9, 1).
      ASSERT_EQ(theirs.size(), runs->size()) << fat.output;
      for (size_t i = 0; i < theirs.size(); ++i) {
        EXPECT_EQ(theirs[i].first, (*runs)[i].firstCluster);
        EXPECT_EQ(theirs[i].second, (*runs)[i].count);
      }
    }
  }

  std::string path_;
  // Byte offset of the volume inside the image; 0 when the volume fills it.
  uint64_t offset_ = 0;
  // Declared from the lowest layer up, so that even without TearDown the members would be
  // destroyed from the volume down to the disk.
  std::unique_ptr<FileDevice> disk_;
  std::unique_ptr<SliceDevice> partition_;
  std::unique_ptr<Volume> volume_;
};

TEST_P(VolumeTest, TreeOfLongNamesAsMtoolsSeesIt) {
  ASSERT_OK(v().CreateDirectory(u"\\KitRoot"));
  ASSERT_OK(v().CreateDirectory(u"\\KitRoot\\QB"));
  ASSERT_OK(v().CreateDirectory(u"\\KitRoot\\QB\\HD Vaultmark Update"));
  const std::u16string folder = u"\\KitRoot\\QB\\HD Vaultmark Update";
  // The sizes cover a file of exactly one 512-byte cluster, chains that end in a partly filled
  // cluster and, below, a file with no cluster at all.
  ASSERT_OK(v().WriteFile(folder + u"\\LoadQB.bin", Pattern(512, 1)));
  ASSERT_OK(v().WriteFile(folder + u"\\QuillDrv.bin", Pattern(21602, 2)));
  ASSERT_OK(v().WriteFile(folder + u"\\KD60814.ima", Pattern(70000, 3)));
  ASSERT_OK(v().WriteFile(u"\\readme.txt", Pattern(10, 4)));
  ASSERT_OK(v().WriteFile(u"\\boot.ini", Pattern(200, 5),
                          {kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive, std::nullopt}));
  ASSERT_OK(v().CreateFile(u"\\empty file"));

  Result<std::u16string> shortPath = v().ShortPath(folder);
  ASSERT_TRUE(shortPath.ok());
  // Only a component that doesn't fit 8.3 is replaced by its alias. KitRoot fits, so it keeps its
  // mixed case here, although its stored alias is in capitals.
  EXPECT_EQ(Ascii(*shortPath), "\\KitRoot\\QB\\HDVAUL~1");
  EXPECT_EQ(Ascii(*v().ShortPath(folder + u"\\KD60814.ima")), "\\KitRoot\\QB\\HDVAUL~1\\KD60814.ima");

  // Look-up ignores case and takes long or short names.
  for (const char16_t* alias : {u"\\KITROOT\\qb\\hd vaultmark update\\loadqb.BIN",
                                u"/kitroot/QB/HDVAUL~1/LoadQB.bin", u"\\KitRoot\\QB\\hdvaul~1\\LOADQB.BIN"}) {
    SCOPED_TRACE(Ascii(alias));
    // Forward slashes work like backslashes. Whatever spelling was asked for, the entry comes back
    // with its stored name.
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
  // The order matters: each new name gets the lowest number still free at that moment.
  for (const char* name : names) ASSERT_OK(v().CreateDirectory(u"\\QB\\" + Wide(name)));
  // Keyed by long name, so the checks don't depend on the order in which List returns the entries.
  std::map<std::string, std::string> aliases;
  Result<std::vector<Entry>> listed = v().List(u"\\QB");
  ASSERT_TRUE(listed.ok());
  for (const Entry& e : *listed) aliases[Ascii(e.name)] = Ascii(e.shortName);
  EXPECT_EQ(aliases["HD Vaultmark Update"], "HDVAUL~1");
  EXPECT_EQ(aliases["HD Vaultmark Update 2"], "HDVAUL~2");
  EXPECT_EQ(aliases["HD Vaultmark Update 3"], "HDVAUL~3");
  // The extension is part of the alias, so HDVAUL~1.TXT doesn't collide with HDVAUL~1 and starts
  // its own count. The next name without an extension therefore gets ~4, not ~5.
  EXPECT_EQ(aliases["hdvaultmark.txt"], "HDVAUL~1.TXT");
  EXPECT_EQ(aliases["HDVaultmark Backup"], "HDVAUL~4");
  // Deleting one frees its alias for the next name.
  ASSERT_OK(v().RemoveDirectory(u"\\QB\\HDVAUL~2"));
  ASSERT_OK(v().CreateDirectory(u"\\QB\\HD Vaultmark Again"));
  // ~1, ~3 and ~4 are still in use, so the gap at ~2 is filled before the count goes on to ~5.
  EXPECT_EQ(Ascii(v().Stat(u"\\QB\\HD Vaultmark Again")->shortName), "HDVAUL~2");
  // A name equal to another entry's alias is taken.
  EXPECT_EQ(v().CreateFile(u"\\QB\\hdvaul~3").code(), Errc::exists);
  EXPECT_EQ(v().CreateDirectory(u"\\QB\\hd VAULTMARK update").code(), Errc::exists);
  ExpectMdirMatches(u"\\QB");
  ExpectFsckClean();
}

// Each change to the file is repeated on the vector "expected", which stands for the contents the
// volume must return. Clusters are 512 or 2048 bytes depending on the kind, so sizes and offsets
// are given relative to the cluster size.
TEST_P(VolumeTest, WriteAppendTruncateDeleteAttributes) {
  const uint32_t cluster = v().geometry().bytesPerCluster;
  ASSERT_OK(v().CreateDirectory(u"\\Data Folder"));
  const std::u16string file = u"\\Data Folder\\A file with a long name.dat";
  // Created without any attributes, so the archive bit checked further down can only come from the
  // writes.
  ASSERT_OK(v().CreateFile(file, {0, std::nullopt}));
  std::vector<uint8_t> expected = Pattern(cluster + 100, 7);
  ASSERT_OK(v().Write(file, 0, expected));
  // A write past the end leaves a hole of zeros.
  std::vector<uint8_t> tail = Pattern(300, 8);
  // The file ends at cluster + 100 in its second cluster. This offset lies in the fourth, so the
  // hole covers the rest of the second, the whole third and 17 bytes of the fourth.
  const uint64_t at = 3 * uint64_t{cluster} + 17;
  ASSERT_OK(v().Write(file, at, tail));
  expected.resize(at, 0);
  expected.insert(expected.end(), tail.begin(), tail.end());
  std::vector<uint8_t> more = Pattern(cluster * 2, 9);
  ASSERT_OK(v().Append(file, more));
  expected.insert(expected.end(), more.begin(), more.end());
  // An overwrite in the middle across a cluster boundary.
  std::vector<uint8_t> middle = Pattern(40, 10);
  // 20 bytes go to the end of the first cluster and 20 to the start of the second.
  ASSERT_OK(v().Write(file, cluster - 20, middle));
  std::copy(middle.begin(), middle.end(), expected.begin() + cluster - 20);
  EXPECT_EQ(*v().ReadFile(file), expected);
  EXPECT_EQ(v().Stat(file)->size, expected.size());
  EXPECT_TRUE(v().Stat(file)->attributes & kAttrArchive) << "a write sets the archive bit";

  std::vector<uint8_t> part(50);
  // A read that passes the end of the file isn't an error: it returns the 20 bytes that exist out
  // of the 50 asked for.
  Result<size_t> n = v().Read(file, expected.size() - 20, part);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 20u);
  EXPECT_TRUE(std::equal(part.begin(), part.begin() + 20, expected.end() - 20));
  ExpectMtoolsSeeFile(file);

  const uint32_t freeBefore = v().FreeClusterCount();
  ASSERT_OK(v().Truncate(file, cluster + 1));
  expected.resize(cluster + 1);
  EXPECT_EQ(*v().ReadFile(file), expected);
  // The file shrinks from 6 clusters to 2, so 4 come free. With 512-byte clusters it was 1553 +
  // 300 + 1024 = 2877 bytes long, which rounds up to 6. The ClusterRuns term is 0 as long as the
  // chain can be read.
  EXPECT_EQ(v().FreeClusterCount(), freeBefore + (v().ClusterRuns(file).ok() ? 0 : 1) +
                                        static_cast<uint32_t>((at + 300 + 2 * cluster + cluster - 1) / cluster) - 2);
  // The second cluster held file data beyond the byte that was kept. Growing over it must give
  // zeros, not those old bytes.
  ASSERT_OK(v().Truncate(file, cluster * 2 + 10));
  expected.resize(cluster * 2 + 10, 0);
  EXPECT_EQ(*v().ReadFile(file), expected) << "growing by truncation adds zeros";

  // Each pass must be able to change a file that the pass before left read-only. The final 0
  // clears the flag again before the file is stamped and deleted below.
  for (uint8_t attributes : {uint8_t{kAttrReadOnly}, uint8_t{kAttrHidden | kAttrSystem}, uint8_t{kAttrArchive | kAttrReadOnly}, uint8_t{0}}) {
    SCOPED_TRACE(int{attributes});
    ASSERT_OK(v().SetAttributes(file, attributes));
    EXPECT_EQ(v().Stat(file)->attributes, attributes);
    ExpectMtoolsSeeFile(file);
  }
  ASSERT_OK(v().SetAttributes(u"\\Data Folder", kAttrHidden));
  // The directory bit isn't among the attributes passed in; SetAttributes has to keep it, or the
  // folder would turn into a file.
  EXPECT_EQ(v().Stat(u"\\Data Folder")->attributes, kAttrDirectory | kAttrHidden);

  // FAT keeps the modification time in steps of two seconds, so the even 22 can be read back
  // exactly.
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
  // Everything is free again except, on FAT32, the one cluster of the root directory. On FAT12 and
  // FAT16 the root lies outside the clusters.
  EXPECT_EQ(v().FreeClusterCount(), v().geometry().clusterCount - (GetParam().type == FatType::fat32 ? 1 : 0));
  ExpectMdirMatches(u"\\");
  ExpectFsckClean();
}

// Covers a move between folders, a change of case only, a directory moved with its contents, and
// targets that must be refused.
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
  // The new name equals the old one when case is ignored, so the file's own entry must not count
  // as a clash.
  EXPECT_EQ(Ascii(v().Stat(u"\\Other\\launcher log.txt")->name), "LAUNCHER LOG.TXT");
  // A directory moves with its contents and its ".." follows.
  ASSERT_OK(v().Rename(u"\\Documents and Settings\\All Users", u"\\Other\\All Users"));
  ASSERT_OK(v().WriteFile(u"\\Other\\All Users\\x.bin", Pattern(10, 12)));
  // Moving a directory below itself would cut the whole branch off from the root, so it is
  // refused.
  EXPECT_EQ(v().Rename(u"\\Other", u"\\Other\\All Users\\Inside").code(), Errc::invalid_argument);
  ASSERT_OK(v().CreateFile(u"\\taken"));
  EXPECT_EQ(v().Rename(u"\\Other\\All Users\\x.bin", u"\\TAKEN").code(), Errc::exists);
  ExpectMdirMatches(u"\\Other");
  ExpectMdirMatches(u"\\Other\\All Users");
  ExpectMtoolsSeeFile(u"\\Other\\All Users\\x.bin");
  ExpectFsckClean();
}

// Reads through a separate stream, so the result shows what has reached the file rather than what
// the open volume holds in memory.
std::vector<uint8_t> ReadImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first free run of `count` clusters in the Windows-style bitmap, as a
// FAT cluster number; 0 when there is none.
uint32_t FirstFreeRun(const std::vector<uint8_t>& bitmap, uint32_t clusters, uint32_t count) {
  // run counts the free clusters that end at lcn. With count 3 and bits 4 to 6 clear, the run is
  // complete at lcn 6: 6 - 3 + 1 = 4, which is FAT cluster 6. As clusters are numbered from 2, a
  // result of 0 can't be mistaken for one.
  uint32_t run = 0;
  for (uint32_t lcn = 0; lcn < clusters; ++lcn) {
    const bool used = (bitmap[lcn / 8] >> (lcn % 8)) & 1;
    run = used ? 0 : run + 1;
    if (run == count) return lcn - count + 1 + 2;
  }
  return 0;
}

// Writes a file with a hole after each cluster, then uses MoveClusters to gather it into one run
// and to split it again. After each step the contents must be unchanged and the outside tools must
// agree.
TEST_P(VolumeTest, FragmentedFileMovedIntoOneRun) {
  const uint32_t cluster = v().geometry().bytesPerCluster;
  ASSERT_OK(v().CreateDirectory(u"\\KitRoot"));
  ASSERT_OK(v().WriteFile(u"\\KitRoot\\before.bin", Pattern(cluster, 20)));
  AllocationPolicy holes;
  // Takes one cluster, skips one, and so on; the skipped clusters stay free.
  holes.runLength = 1;
  holes.gap = 1;
  v().SetAllocationPolicy(holes);
  const std::u16string file = u"\\KitRoot\\Fragmented image.ima";
  // 20 full clusters and 100 bytes need 21 clusters, hence 21 runs below.
  const std::vector<uint8_t> content = Pattern(20 * cluster + 100, 21);
  ASSERT_OK(v().WriteFile(file, content));
  // Back to the default policy, so that later allocations don't leave holes too.
  v().SetAllocationPolicy({});

  Result<std::vector<fat::Run>> runs = v().ClusterRuns(file);
  ASSERT_TRUE(runs.ok());
  ASSERT_EQ(runs->size(), 21u);
  for (size_t i = 1; i < runs->size(); ++i) {
    EXPECT_EQ((*runs)[i].count, 1u);
    EXPECT_EQ((*runs)[i].firstCluster, (*runs)[i - 1].firstCluster + 2);
  }
  ExpectMtoolsSeeFile(file);
  ExpectFsckClean();

  // The Windows bitmap: bit n stands for cluster n + 2.
  std::vector<uint8_t> bitmap = v().VolumeBitmap();
  for (const fat::Run& r : *runs) {
    const uint32_t lcn = r.firstCluster - 2;
    EXPECT_TRUE((bitmap[lcn / 8] >> (lcn % 8)) & 1) << r.firstCluster;
    EXPECT_FALSE(v().IsClusterFree(r.firstCluster));
    EXPECT_TRUE(v().IsClusterFree(r.firstCluster + 1)) << "the policy left a hole";
  }

  // A target run that is not free changes nothing at all.
  const std::vector<uint8_t> imageBefore = ReadImage(path_);
  // The hole after the first cluster is free, but the cluster behind it belongs to the file, so a
  // run of 21 can't fit there.
  EXPECT_EQ(v().MoveClusters(file, 0, 21, (*runs)[0].firstCluster + 1).code(), Errc::target_not_free);
  // Clusters are numbered 2 to clusterCount + 1, so 21 clusters from this start would pass the end
  // of the volume.
  EXPECT_EQ(v().MoveClusters(file, 0, 21, v().geometry().clusterCount - 5).code(), Errc::invalid_argument);
  // The file's clusters are numbered 0 to 20; two of them from 20 on would need a cluster 21.
  EXPECT_EQ(v().MoveClusters(file, 20, 2, (*runs)[0].firstCluster + 1).code(), Errc::invalid_argument);
  EXPECT_EQ(v().MoveClusters(file, 0, 0, (*runs)[0].firstCluster + 1).code(), Errc::invalid_argument);
  EXPECT_TRUE(ReadImage(path_) == imageBefore);

  const uint32_t freeBefore = v().FreeClusterCount();
  // The bitmap taken earlier still holds, because the refused moves changed nothing. Of the 37
  // free clusters found, the move uses 21, starting three in.
  const uint32_t target = FirstFreeRun(bitmap, v().geometry().clusterCount, 21 + 16);
  ASSERT_NE(target, 0u);
  ASSERT_OK(v().MoveClusters(file, 0, 21, target + 3));
  Result<std::vector<fat::Run>> moved = v().ClusterRuns(file);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, (std::vector<fat::Run>{{target + 3, 21}}));
  // Moving the file's first cluster means that its directory entry has to change as well as the
  // FAT.
  EXPECT_EQ(v().Stat(file)->firstCluster, target + 3);
  EXPECT_EQ(*v().ReadFile(file), content);
  // The move frees as many clusters as it takes, and the next line finds all the old ones free.
  EXPECT_EQ(v().FreeClusterCount(), freeBefore);
  for (const fat::Run& r : *runs) EXPECT_TRUE(v().IsClusterFree(r.firstCluster));
  // Sectors named for the file hold its bytes.
  std::vector<uint8_t> sector(512);
  // This is the file's second sector, bytes 512 to 1023. Where a cluster is one sector it already
  // belongs to the next cluster, which works because the file is now contiguous.
  ASSERT_OK(v().device().Read(v().ClusterToSector(target + 3) + 1, sector));
  EXPECT_TRUE(std::equal(sector.begin(), sector.end(), content.begin() + 512));
  ExpectMtoolsSeeFile(file);
  ExpectFsckClean();

  // Part of a file: clusters 5..7 to the end of the volume.
  const uint32_t last = v().geometry().clusterCount + 1;
  ASSERT_OK(v().MoveClusters(file, 5, 3, last - 2));
  // Clusters 0 to 4 stay, 5 to 7 are now the last three of the volume, and 8 to 20 stay at their
  // old place: 5 + 3 + 13 = 21.
  EXPECT_EQ(*v().ClusterRuns(file), (std::vector<fat::Run>{{target + 3, 5}, {last - 2, 3}, {target + 3 + 8, 13}}));
  EXPECT_EQ(*v().ReadFile(file), content);
  EXPECT_EQ(*v().ReadFile(u"\\KitRoot\\before.bin"), Pattern(cluster, 20));
  ExpectMtoolsSeeFile(file);
  ExpectFsckClean();
}

TEST_P(VolumeTest, NearlyFullVolume) {
  const uint32_t cluster = v().geometry().bytesPerCluster;
  ASSERT_OK(v().CreateDirectory(u"\\Fill"));
  const uint32_t free = v().FreeClusterCount();
  // The lower-case 8.3 names in this folder need one directory slot each, so \Fill doesn't outgrow
  // its first cluster and the free counts below stay exact.
  ASSERT_OK(v().WriteFile(u"\\Fill\\filler.bin", Pattern(size_t{free - 3} * cluster, 30)));
  EXPECT_EQ(v().FreeClusterCount(), 3u);
  ASSERT_OK(v().WriteFile(u"\\Fill\\small.txt", Pattern(10, 31)));

  // Refusals change nothing.
  const std::vector<uint8_t> imageBefore = ReadImage(path_);
  // small.txt took one of the three clusters. Two are left, and this file needs three.
  EXPECT_EQ(v().WriteFile(u"\\Fill\\big.bin", Pattern(3 * cluster, 32)).code(), Errc::no_space);
  EXPECT_EQ(v().Stat(u"\\Fill\\big.bin").status().code(), Errc::not_found);
  // Four clusters are too many even if the file's own cluster is counted with the two free ones.
  EXPECT_EQ(v().WriteFile(u"\\Fill\\small.txt", Pattern(4 * cluster, 33)).code(), Errc::no_space);
  EXPECT_EQ(*v().ReadFile(u"\\Fill\\small.txt"), Pattern(10, 31)) << "a refused rewrite keeps the old contents";
  // 10 bytes and three clusters make a file of four clusters, three more than it has.
  EXPECT_EQ(v().Append(u"\\Fill\\small.txt", Pattern(3 * cluster, 34)).code(), Errc::no_space);
  EXPECT_EQ(v().Truncate(u"\\Fill\\small.txt", 5 * cluster).code(), Errc::no_space);
  EXPECT_TRUE(ReadImage(path_) == imageBefore);
  EXPECT_EQ(v().FreeClusterCount(), 2u);

  // The last clusters can still be used, to the last one.
  ASSERT_OK(v().Append(u"\\Fill\\small.txt", Pattern(cluster, 35)));
  ASSERT_OK(v().CreateDirectory(u"\\Last"));
  EXPECT_EQ(v().FreeClusterCount(), 0u);
  EXPECT_EQ(v().CreateDirectory(u"\\One more").code(), Errc::no_space);
  EXPECT_EQ(v().Stat(u"\\One more").status().code(), Errc::not_found);
  // filler.bin fills its last cluster exactly, so a single extra byte needs a new one.
  EXPECT_EQ(v().Write(u"\\Fill\\filler.bin", v().Stat(u"\\Fill\\filler.bin")->size, Pattern(1, 36)).code(),
            Errc::no_space);
  ExpectFsckClean();

  // A contiguous request fails on a volume with holes, even with enough free clusters.
  ASSERT_OK(v().Truncate(u"\\Fill\\filler.bin", 0));
  AllocationPolicy holes;
  holes.runLength = 1;
  holes.gap = 1;
  v().SetAllocationPolicy(holes);
  // Taking every second cluster for half of the free space spreads the file over the whole free
  // area, so no three free clusters are left side by side. A request for one cluster still
  // succeeds.
  const uint32_t half = v().FreeClusterCount() / 2;
  ASSERT_OK(v().WriteFile(u"\\Fill\\filler.bin", Pattern(size_t{half} * cluster, 37)));
  AllocationPolicy contiguous;
  contiguous.contiguous = true;
  // The policy stays in force to the end of the test; the next test opens a volume of its own.
  v().SetAllocationPolicy(contiguous);
  EXPECT_EQ(v().WriteFile(u"\\Fill\\run.bin", Pattern(3 * cluster, 38)).code(), Errc::no_space);
  ASSERT_OK(v().WriteFile(u"\\Fill\\run.bin", Pattern(cluster, 39)));
  ExpectFsckClean();

  ASSERT_OK(v().DeleteFile(u"\\Fill\\filler.bin"));
  ASSERT_OK(v().DeleteFile(u"\\Fill\\small.txt"));
  ExpectMdirMatches(u"\\Fill");
  ExpectFsckClean();
}

TEST_P(VolumeTest, DirectoriesGrowUntilFull) {
  // Long names take several slots each; the directory grows past one cluster
  // (or fills the fixed root of FAT12/16).
  ASSERT_OK(v().CreateDirectory(u"\\Many"));
  const uint32_t slotsPerCluster = v().geometry().bytesPerCluster / 32;
  // 16 slots per cluster give 20 files, 64 give 37. Each name has 36 or 37 characters and takes
  // three long-name slots of 13 plus one short entry, so 20 files fill 80 slots and need several
  // clusters.
  const uint32_t files = std::max<uint32_t>(slotsPerCluster / 2 + 5, 20);
  for (uint32_t i = 0; i < files; ++i) {
    ASSERT_OK(v().CreateFile(u"\\Many\\A rather long file name number " + Wide(std::to_string(i)) + u".txt"));
  }
  // A directory of one cluster gives 1 run + 1 cluster = 2. A further cluster adds either a run or
  // to the length of the first, so the sum exceeds 2 in both cases.
  EXPECT_GT(v().ClusterRuns(u"\\Many")->size() + v().ClusterRuns(u"\\Many")->front().count, 2u);
  EXPECT_EQ(v().List(u"\\Many")->size(), files);
  ExpectMdirMatches(u"\\Many");

  // Only a fixed root, as on FAT12 and FAT16, has an entry count. The FAT32 root is a cluster
  // chain that can grow, so it is left out here.
  if (v().geometry().rootEntries != 0) {
    Status s;
    uint32_t made = 0;
    while ((s = v().CreateFile(u"\\root file " + Wide(std::to_string(made)))).ok()) ++made;
    EXPECT_EQ(s.code(), Errc::no_space) << s.ToString();
    // Each of these names needs a long-name slot as well as its short entry, so the root is full
    // before the number of files reaches the number of entries.
    EXPECT_LT(made, v().geometry().rootEntries);
    ExpectMdirMatches(u"\\");
  }
  ExpectFsckClean();
}

TEST_P(VolumeTest, MissingPathsAndBadNames) {
  ASSERT_OK(v().CreateDirectory(u"\\Folder"));
  ASSERT_OK(v().CreateFile(u"\\Folder\\file.txt"));
  // All calls run in order while the array is being built, on the same volume; the loop only
  // compares the stored results. Each call must fail, so none of them changes what the next one
  // finds. A missing last component gives not_found, a missing folder before it path_not_found.
  struct Case {
    const char* name;
    Status status;
    Errc code;
  } cases[] = {
      {"missing file", v().Stat(u"\\Folder\\nothing").status(), Errc::not_found},
      {"missing folder on the way", v().Stat(u"\\Nothing\\file.txt").status(), Errc::path_not_found},
      {"create in a missing folder", v().CreateFile(u"\\Nothing\\new.txt"), Errc::path_not_found},
      {"write in a missing folder", v().WriteFile(u"\\Nothing\\new.txt", Pattern(5, 1)), Errc::path_not_found},
      {"a file on the way", v().CreateFile(u"\\Folder\\file.txt\\new.txt"), Errc::not_a_directory},
      {"wildcard in a name", v().CreateFile(u"\\Folder\\a*b"), Errc::invalid_name},
      {"dot-dot", v().CreateDirectory(u"\\Folder\\.."), Errc::invalid_name},
      {"name too long", v().CreateFile(u"\\" + std::u16string(256, u'x')), Errc::invalid_name},
      {"existing folder", v().CreateDirectory(u"\\FOLDER"), Errc::exists},
      {"file over a folder", v().CreateFile(u"\\folder"), Errc::exists},
      {"write to a folder", v().WriteFile(u"\\Folder", Pattern(5, 1)), Errc::is_a_directory},
      {"read a folder", v().ReadFile(u"\\Folder").status(), Errc::is_a_directory},
      {"list a file", v().List(u"\\Folder\\file.txt").status(), Errc::not_a_directory},
      {"remove the root", v().RemoveDirectory(u"\\"), Errc::invalid_argument},
      {"remove a file as a folder", v().RemoveDirectory(u"\\Folder\\file.txt"), Errc::not_a_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.code(), c.code) << c.status.ToString();
  }
  // A name ending in dots and blanks is stored without them, as Win32 does.
  ASSERT_OK(v().CreateFile(u"\\Folder\\trailing. . "));
  EXPECT_EQ(Ascii(v().Stat(u"\\Folder\\trailing")->name), "trailing");
  ExpectMdirMatches(u"\\Folder");
  ExpectFsckClean();
}

// The sizes decide the FAT type by cluster count: a 1.44 MB floppy has under 2880 clusters, 16 MiB
// with 4 sectors per cluster about 8000. The partition has 81920 - 2048 = 79872 sectors, enough
// for the 65525 clusters FAT32 needs only at one sector per cluster. The names become part of test
// and image names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, VolumeTest,
    ::testing::Values(Kind{"fat12", FatType::fat12, 1474560, 1, 0},
                      Kind{"fat16", FatType::fat16, 16u << 20, 4, 0},
                      Kind{"fat32_partition", FatType::fat32, 40u << 20, 1, 2048}),
    [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qb::fat
