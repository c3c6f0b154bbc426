// The result reader over real FAT12 floppies made with the FAT library: the
// outcomes the DOS side can leave, then damaged and hostile images, which
// must read as "unknown" and never as a code.
#include "updateresult/image_result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "fat/format.h"
#include "fat/volume.h"
#include "testbed/support/disk_tools.h"
#include "testbed/support/scratch.h"

namespace qb::updateresult {
namespace {

// The 1.44 MB floppy's layout (known answers of its parameter block): the
// root directory follows the boot sector and two FATs of 9 sectors, at
// sector 1 + 2 x 9 = 19; data (cluster 2) after its 224 x 32 bytes = 14
// sectors, at sector 33.
constexpr std::size_t kRootOffset = 19 * 512;

// The path starts with a backslash at the root, and the text is written byte for byte, so line
// ends and a 1Ah end mark have to be spelled out in it.
struct File {
  std::u16string path;
  std::string text;
};

// Formats a blank device of 2,880 sectors (2,880 x 512 = 1,474,560 bytes) and writes the files in
// the order given. An empty list yields a formatted but empty floppy, the state before the DOS
// side has run.
std::vector<std::uint8_t> Floppy(const std::vector<File>& files) {
  fat::MemoryDevice device(2880);
  EXPECT_TRUE(fat::Format(device, fat::FormatOptions::Floppy144()).ok());
  fat::Result<fat::Volume> volume = fat::Volume::Open(device);
  EXPECT_TRUE(volume.ok());
  for (const auto& f : files) {
    const std::size_t folder = f.path.rfind(u'\\');
    // For "\QBSTART.TXT" rfind gives 0, so no folder is made; for "\SUB\QBRESULT.TXT" it gives 4
    // and "\SUB" is created first. A path without a backslash would give npos and be taken for a
    // folder name as a whole, so the leading backslash is required.
    if (folder > 0) {
      EXPECT_TRUE(volume->CreateDirectory(f.path.substr(0, folder)).ok());
    }
    const std::vector<std::uint8_t> bytes(f.text.begin(), f.text.end());
    EXPECT_TRUE(volume->WriteFile(f.path, bytes).ok());
  }
  // The volume is still open here, so the image is complete only because WriteFile has put data,
  // FAT and directory entry on the device by the time it returns.
  return device.bytes();
}

// The offset of the root directory entry with this 8.3 name.
std::size_t EntryOffset(const std::vector<std::uint8_t>& image, const char (&name)[11]) {
  // The directory runs from byte 9,728 to 9,728 + 7,168 = 16,896, the start of sector 33. The
  // names compared are the 11 stored bytes, padded with blanks and without the dot.
  for (std::size_t at = kRootOffset; at < kRootOffset + 224 * 32; at += 32) {
    if (std::memcmp(image.data() + at, name, 11) == 0) return at;
  }
  // The failure is recorded, and the caller still gets an offset inside the floppy, so the bytes
  // it patches next stay in bounds.
  ADD_FAILURE() << "no entry " << std::string(name, 11);
  return kRootOffset;
}

// The marker without a result: the state of a run that began and never reported.
const std::vector<File> kStarted = {{u"\\QBSTART.TXT", "STARTED\r\n"}};

// Works on a copy, so the shared marker list stays as it is for the other tests. The marker is
// written first and so has the earlier directory entry.
std::vector<File> StartedWith(const std::string& result) {
  std::vector<File> files = kStarted;
  files.push_back({u"\\QBRESULT.TXT", result});
  return files;
}

// Each case goes through a whole floppy, so directory search, cluster chain and line parsing are
// tried together.
TEST(ImageResult, OutcomesTheDosSideLeaves) {
  struct Case {
    const char* name;
    std::vector<File> files;
    State state;
    std::uint8_t exitCode;
  };
  // A result counts without a marker, as NORAMDISK shows, and only in the root directory under its
  // exact short name: the "RESULT 0" in the long-named file must not displace the 12. The exit
  // code stays 0 unless the tool failed.
  const Case cases[] = {
      {"nothing written", {}, State::kNotRun, 0},
      {"marker only", kStarted, State::kStartedNoResult, 0},
      {"tool ended with 0", StartedWith("RESULT 0\r\n"), State::kUpdated, 0},
      {"tool ended with 7, echo's blank", StartedWith("RESULT 7 \r\n"), State::kToolFailed, 7},
      {"tool ended with 255", StartedWith("RESULT 255\r\n\x1a"), State::kToolFailed, 255},
      {"no line end", StartedWith("RESULT 1"), State::kToolFailed, 1},
      {"no RAM disk, no marker", {{u"\\QBRESULT.TXT", "RESULT NORAMDISK\r\n"}}, State::kNoRamDisk, 0},
      {"other files beside them",
       {{u"\\AUTOEXEC.BAT", "@echo off\r\n"}, {u"\\QBSTART.TXT", "STARTED\r\n"},
        {u"\\QBRESULT.TXT", "RESULT 12\r\n"}, {u"\\A long name.txt", "RESULT 0\r\n"}},
       State::kToolFailed, 12},
      {"a result file in a sub-folder is not the result",
       {{u"\\SUB\\QBRESULT.TXT", "RESULT 0\r\n"}}, State::kNotRun, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> image = Floppy(c.files);
    const ImageOutcome outcome = ReadImageOutcome(image);
    EXPECT_EQ(outcome.state, c.state) << outcome.reason;
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    // A reason belongs to an unknown outcome alone; one that was read properly leaves it empty.
    EXPECT_TRUE(outcome.reason.empty());
  }
}

// Tries the two content parsers directly on bytes, without an image around them.
TEST(ImageResult, LinesAreReadExactlyAsTheFormatSays) {
  struct Case {
    std::string content;
    std::optional<int> code;
  };
  // Accepted are "RESULT", exactly one blank, then NORAMDISK or a decimal number from 0 to 255
  // without sign or leading zeros; after it only blanks, one line end and the 1Ah end mark may
  // follow. A second line makes the content invalid instead of letting one of the two win. The
  // case with a zero byte gives its length, 9, because the literal alone would end after "RESULT
  // 0" and be valid.
  const Case cases[] = {
      {"RESULT 0", 0},
      {"RESULT 9\r\n", 9},
      {"RESULT 128  \r\n\x1a", 128},
      {"RESULT 255\n", 255},
      {"RESULT NORAMDISK\x1a", kNoRamDiskCode},
      {"RESULT 256", std::nullopt},
      {"RESULT 007", std::nullopt},
      {"RESULT 00", std::nullopt},
      {"RESULT -1", std::nullopt},
      {"RESULT +1", std::nullopt},
      {"RESULT  7", std::nullopt},
      {"RESULT\t7", std::nullopt},
      {"result 7", std::nullopt},
      {"RESULT 7x", std::nullopt},
      {"RESULT 7\r\nRESULT 0\r\n", std::nullopt},
      {"RESULT ", std::nullopt},
      {"RESULT", std::nullopt},
      {" RESULT 0", std::nullopt},
      {std::string("RESULT 0\0", 9), std::nullopt},
      {"RESULT NORAMDISKS", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::vector<std::uint8_t> bytes(c.content.begin(), c.content.end());
    EXPECT_EQ(ParseResultLine(bytes), c.code);
  }
  // Takes the text by value and hands its bytes on, as IsStartMarker works on file content and not
  // on a string.
  const auto marker = [](std::string text) {
    return IsStartMarker(std::vector<std::uint8_t>(text.begin(), text.end()));
  };
  EXPECT_TRUE(marker("STARTED"));
  // The marker may have the same trailing blank, line end and end mark as a result line, but its
  // word must match in case and have nothing else after it.
  EXPECT_TRUE(marker("STARTED \r\n\x1a"));
  EXPECT_FALSE(marker("STARTED."));
  EXPECT_FALSE(marker("started"));
  EXPECT_FALSE(marker(""));
}

TEST(ImageResult, DamagedBootSectorsAreUnknown) {
  // Each change alone spoils an image whose result says "updated".
  struct Case {
    const char* name;
    std::size_t offset;
    // Overwrites as many bytes as the case lists, starting at the offset; the rest of the boot
    // sector stays valid.
    std::vector<std::uint8_t> bytes;
  };
  // Two-byte fields are stored low byte first: {0x00, 0x04} is 0400h = 1,024, {0x00, 0x0C} is
  // 0C00h = 3,072 sectors against the 2,880 present, and {0x01, 0x01} is 257.
  const Case cases[] = {
      {"no boot signature", 510, {0x00, 0x00}},
      {"no jump", 0, {0x90}},
      {"sectors of 1,024 bytes", 0x0B, {0x00, 0x04}},
      {"sectors of 96 bytes", 0x0B, {0x60, 0x00}},
      {"3 sectors per cluster", 0x0D, {3}},
      {"no sectors per cluster", 0x0D, {0}},
      {"no reserved sector", 0x0E, {0, 0}},
      {"three FATs", 0x10, {3}},
      {"no FAT", 0x10, {0}},
      {"no root directory", 0x11, {0, 0}},
      {"more sectors than the image holds", 0x13, {0x00, 0x0C}},
      {"no sector count", 0x13, {0, 0}},
      {"media byte below F0h", 0x15, {0xEF}},
      {"no sectors per FAT", 0x16, {0, 0}},
      {"no sectors per track", 0x18, {0, 0}},
      {"257 heads", 0x1A, {0x01, 0x01}},
  };
  const std::vector<std::uint8_t> good = Floppy(StartedWith("RESULT 0\r\n"));
  // Without this check an image that was unreadable from the start would let every case below pass
  // for the wrong reason.
  ASSERT_EQ(ReadImageOutcome(good).state, State::kUpdated);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that no damage carries over into the next one.
    std::vector<std::uint8_t> image = good;
    std::memcpy(image.data() + c.offset, c.bytes.data(), c.bytes.size());
    const ImageOutcome outcome = ReadImageOutcome(image);
    EXPECT_EQ(outcome.state, State::kUnknown);
    // The reason is what the event text later tells the administrator, so an unknown outcome must
    // bring one.
    EXPECT_FALSE(outcome.reason.empty());
  }
}

// The boot sector stays good here; only fields of the result's directory entry lie.
TEST(ImageResult, HostileEntriesAreUnknownNeverACode) {
  struct Case {
    const char* name;
    std::size_t field;  // in QBRESULT.TXT's entry
    std::vector<std::uint8_t> bytes;
  };
  // Field 0Bh holds the attributes (10h marks a folder), 1Ah the first cluster and 1Ch the 32-bit
  // size. Cluster 1000h = 4,096 is beyond the floppy's last, 2,848 (2,880 - 33 = 2,847 clusters,
  // counted from 2). The size 01000200h has 512 in its low half, so a reader that looked at 16
  // bits would take it for a small file.
  const Case cases[] = {
      {"first cluster 0", 0x1A, {0, 0}},
      {"first cluster past the volume", 0x1A, {0x00, 0x10}},
      {"larger than a line", 0x1C, {0x00, 0x02, 0x00, 0x01}},
      // 600 bytes in a file of one cluster: the chain ends before the size.
      {"chain shorter than the size", 0x1C, {0x58, 0x02, 0, 0}},
      {"a folder of that name", 0x0B, {0x10}},
  };
  const std::vector<std::uint8_t> good = Floppy(StartedWith("RESULT 0\r\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> image = good;
    const std::size_t entry = EntryOffset(image, kResultName);
    // Changes the entry alone; the FAT and the file's data still hold the valid "RESULT 0" that
    // must not come through.
    std::memcpy(image.data() + entry + c.field, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(ReadImageOutcome(image).state, State::kUnknown);
  }
}

TEST(ImageResult, DeletedAndEndedEntriesAreNotFiles) {
  std::vector<std::uint8_t> image = Floppy(StartedWith("RESULT 0\r\n"));
  // Looked up before the first byte is overwritten, because afterwards the name no longer matches.
  const std::size_t result = EntryOffset(image, kResultName);
  image[result] = 0xE5;  // deleted, as DOS marks it
  // The marker's entry is untouched, so the run still counts as started.
  EXPECT_EQ(ReadImageOutcome(image).state, State::kStartedNoResult);
  // An end mark before both: neither is looked for past it.
  image[EntryOffset(image, kStartMarkerName)] = 0x00;
  // With the marker gone from view as well, the floppy reads like one on which nothing was
  // written.
  EXPECT_EQ(ReadImageOutcome(image).state, State::kNotRun);
}

// A volume of 128-byte sectors and clusters, the smallest the emulator
// takes, so that a result line spans clusters: 4 reserved sectors (the
// 512-byte boot sector), one FAT of 2 sectors at 200h, a root directory of
// 4 entries at 300h, data from 380h (cluster 2), 20 clusters.
class SmallClusters {
 public:
  // These offsets follow from the fields the constructor writes: 4 x 128 = 200h, two FAT sectors
  // more make 300h, and 4 x 32 bytes of root entries lead to 380h. Change them together.
  static constexpr std::size_t kFat = 0x200;
  static constexpr std::size_t kRoot = 0x300;
  static constexpr std::size_t kData = 0x380;

  // The 27 sectors are 4 reserved + 2 FAT + 1 root + 20 data. Starting from zeros leaves each
  // cluster free and the directory ended at its first entry.
  SmallClusters() : image(27 * 128, 0) {
    const std::uint8_t jump[3] = {0xEB, 0x3C, 0x90};
    std::memcpy(image.data(), jump, 3);
    Store16(image.data() + 0x0B, 128);  // bytes per sector
    image[0x0D] = 1;                    // sectors per cluster
    Store16(image.data() + 0x0E, 4);    // reserved sectors
    image[0x10] = 1;                    // FATs
    Store16(image.data() + 0x11, 4);    // root entries
    Store16(image.data() + 0x13, 27);   // sectors
    image[0x15] = 0xF0;
    Store16(image.data() + 0x16, 2);    // sectors per FAT
    Store16(image.data() + 0x18, 18);
    Store16(image.data() + 0x1A, 2);
    // The signature goes into the last two bytes of the 128-byte sector, where a floppy with
    // 512-byte sectors has it at 510.
    image[126] = 0x55;
    image[127] = 0xAA;
  }

  // QBRESULT.TXT in root entry 0, its bytes in the clusters given.
  void PutResult(const std::string& text, const std::vector<std::uint16_t>& clusters) {
    // The cluster list must not be empty, and its order is the order of the file's content,
    // whatever the numbers are.
    std::uint8_t* entry = image.data() + kRoot;
    std::memcpy(entry, kResultName, 11);
    entry[0x0B] = 0x20;
    Store16(entry + 0x1A, clusters.front());
    Store32(entry + 0x1C, static_cast<std::uint32_t>(text.size()));
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      const std::size_t from = i * 128;
      // A cluster beyond the end of the text is linked into the chain but gets no data; without
      // the check the remaining length would wrap below zero.
      if (from < text.size()) {
        // Data clusters count from 2, so cluster 9 lies at 380h + 7 x 128 = 700h.
        std::memcpy(image.data() + kData + (clusters[i] - 2) * 128, text.data() + from,
                    std::min<std::size_t>(128, text.size() - from));
      }
      // For {2, 9, 5} entry 2 gets 9, entry 9 gets 5 and entry 5 gets FFFh, the end of the chain.
      SetFat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFF);
    }
  }

  // 12-bit FAT entries: entry n at byte n + n/2, odd ones in the high
  // nibbles.
  void SetFat(std::uint32_t cluster, std::uint16_t value) {
    std::uint8_t* at = image.data() + kFat + cluster + cluster / 2;
    std::uint16_t pair = Load16(at);
    // Two entries share a byte, so the neighbour's four bits are kept. Entry 9 is at byte 13 and
    // odd: its value moves up by four and the low nibble, part of entry 8, stays. Entry 2 is at
    // byte 3 and even: the top nibble belongs to entry 3. Values must fit in 12 bits.
    pair = (cluster & 1) ? static_cast<std::uint16_t>((pair & 0x000F) | (value << 4))
                         : static_cast<std::uint16_t>((pair & 0xF000) | value);
    Store16(at, pair);
  }

  // Open to the cases, which spoil single bytes after PutResult has laid out a valid file.
  std::vector<std::uint8_t> image;
};

TEST(ImageResult, AResultLineAcrossClustersFollowsTheFat) {
  // 311 bytes: three clusters, 2 -> 9 -> 5.
  const std::string line = "RESULT 42" + std::string(300, ' ') + "\r\n";
  {
    SmallClusters volume;
    // The clusters hold 128, 128 and 55 bytes. They are neither adjacent nor ascending, so reading
    // straight on from cluster 2 would find zeros instead of blanks.
    volume.PutResult(line, {2, 9, 5});
    const ImageOutcome outcome = ReadImageOutcome(volume.image);
    EXPECT_EQ(outcome.state, State::kToolFailed) << outcome.reason;
    EXPECT_EQ(outcome.exitCode, 42);
  }
  struct Case {
    const char* name;
    std::function<void(SmallClusters&)> spoil;
  };
  // The code 42 is complete in the first cluster, yet none of these may report it. Ending at 9
  // leaves 256 of 311 bytes; 22 is the first number past the clusters 2 to 21; 2 -> 9 -> 2 would
  // supply enough bytes but repeats itself; the junk replaces the first byte of cluster 5.
  const Case cases[] = {
      {"the chain ends before the size", [](SmallClusters& v) { v.SetFat(9, 0xFFF); }},
      {"the chain leaves the volume", [](SmallClusters& v) { v.SetFat(9, 22); }},
      {"the chain loops", [](SmallClusters& v) { v.SetFat(9, 2); }},
      {"junk in the last cluster", [](SmallClusters& v) { v.image[SmallClusters::kData + 3 * 128] = 'x'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallClusters volume;
    // The valid chain has to be in place first, as the spoiling changes its entries.
    volume.PutResult(line, {2, 9, 5});
    c.spoil(volume);
    EXPECT_EQ(ReadImageOutcome(volume.image).state, State::kUnknown);
  }
}

TEST(ImageResult, ReadsStayInsideTheImageAndReadErrorsAreUnknown) {
  const std::vector<std::uint8_t> image = Floppy(StartedWith("RESULT 3\r\n"));
  std::uint64_t furthest = 0;
  int reads = 0;
  // Stands in for the image file and checks that no request reaches past its end.
  const ReadImageBytes read = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    EXPECT_LE(offset + out.size(), image.size());
    furthest = std::max<std::uint64_t>(furthest, offset + out.size());
    ++reads;
    std::memcpy(out.data(), image.data() + offset, out.size());
    return true;
  };
  const ImageOutcome outcome = ReadImageOutcome(image.size(), read);
  EXPECT_EQ(outcome.state, State::kToolFailed);
  EXPECT_EQ(outcome.exitCode, 3);
  EXPECT_GT(reads, 0);

  // An image cut short of the volume its boot sector describes.
  EXPECT_EQ(ReadImageOutcome(std::span(image.data(), image.size() / 2)).state, State::kUnknown);
  // Less than one sector, so there is not even a whole boot sector to judge; the empty image after
  // it is the extreme of the same case.
  EXPECT_EQ(ReadImageOutcome(std::span(image.data(), 100)).state, State::kUnknown);
  EXPECT_EQ(ReadImageOutcome(std::span<const std::uint8_t>()).state, State::kUnknown);

  // Every read failing, and a failure after the boot sector was read.
  for (int failAt : {1, 2, 3}) {
    SCOPED_TRACE(failAt);
    int count = 0;
    const ReadImageBytes failing = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
      // Once the count is reached, each later read fails too. With 2 or 3 the reader has already
      // seen valid data and must still give up its result.
      if (++count >= failAt) return false;
      std::memcpy(out.data(), image.data() + offset, out.size());
      return true;
    };
    EXPECT_EQ(ReadImageOutcome(image.size(), failing).state, State::kUnknown);
  }
}

// Reads the bytes unconverted. A file that cannot be opened gives an empty vector, which the
// reader reports as unknown.
std::vector<std::uint8_t> ReadHostFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ImageResult, ThePackagesImageAsAnotherFatWriterLeavesIt) {
  // The package's image, then the two files written into it by mtools,
  // an implementation of FAT of its own.
  const std::filesystem::path folder = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR);
  const std::filesystem::path image = folder / "KD60814.ima";
  // Works on a copy in the scratch folder, as mcopy changes the image in place.
  std::filesystem::copy_file(QB_DOS_IMAGE, image);
  EXPECT_EQ(ReadImageOutcome(ReadHostFile(image)).state, State::kNotRun);

  // The temporary stream closes at the end of the statement, so the file is complete before mcopy
  // reads it.
  std::ofstream(folder / "start.txt", std::ios::binary) << "STARTED\r\n";
  std::ofstream(folder / "result.txt", std::ios::binary) << "RESULT 9 \r\n";
  // The marker goes in first, as in a real run, so the state between the two files can be checked
  // as well.
  for (const auto& [host, name] : {std::pair<const char*, const char*>{"start.txt", "QBSTART.TXT"},
                                   {"result.txt", "QBRESULT.TXT"}}) {
    // "::" names the root directory of the image that mtools is given.
    const auto copied = qb::testing::RunMtools(
        "mcopy", qb::testing::Quote((folder / host).string()) + " ::" + name, image.string());
    ASSERT_EQ(copied.exitCode, 0) << copied.output;
    if (std::string(name) == "QBSTART.TXT") {
      EXPECT_EQ(ReadImageOutcome(ReadHostFile(image)).state, State::kStartedNoResult);
    }
  }
  const ImageOutcome outcome = ReadImageOutcome(ReadHostFile(image));
  EXPECT_EQ(outcome.state, State::kToolFailed) << outcome.reason;
  EXPECT_EQ(outcome.exitCode, 9);
  // A clean check shows that the reader was tried on a consistent volume and not on one that
  // mtools had damaged.
  const auto checked = qb::testing::CheckWithFsck(image.string());
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
}

// The code appears only in the text of a failed tool, and the reason in none: "why" is left out of
// "unknown".
TEST(ImageResult, OutcomesAreDescribedAsAnAdministratorReadsThem) {
  EXPECT_EQ(DescribeOutcome({State::kUpdated, 0, ""}), "updated");
  EXPECT_EQ(DescribeOutcome({State::kToolFailed, 7, ""}), "tool failed with code 7");
  EXPECT_EQ(DescribeOutcome({State::kStartedNoResult, 0, ""}), "started but no result");
  EXPECT_EQ(DescribeOutcome({State::kNotRun, 0, ""}), "not run");
  EXPECT_EQ(DescribeOutcome({State::kNoRamDisk, 0, ""}), "no RAM disk");
  EXPECT_EQ(DescribeOutcome({State::kUnknown, 0, "why"}), "unknown");
}

}  // namespace
}  // namespace qb::updateresult
