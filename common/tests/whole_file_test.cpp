// Whole files and in-place writes over the Files port, on a simulated
// machine's C:.
#include "common/whole_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim.h"
#include "testbed/support/scratch.h"

namespace qb {
namespace {

// 7 is odd, so the bytes run 3, 10, 17 and on through all 256 values before they repeat. The
// contents depend on the size alone, so a test can rebuild what it expects, and a shorter pattern
// is the beginning of a longer one.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// Gives each test a fresh simulated machine in a scratch folder of its own. A test that needs
// another disk calls Open again, which drops the machine SetUp made.
class WholeFileTest : public ::testing::Test {
 protected:
  void Open(const sim::DiskOptions& disk = sim::DiskOptions()) {
    // The old platform goes first, so that nothing of the previous machine is still held when dir_
    // changes to the new one.
    platform_.reset();
    dir_ = qb::testing::ScratchFolder(QB_TEST_BINARY_DIR, "-" + std::to_string(made_++)).string();
    ASSERT_EQ(sim::CreateMachine(dir_, sim::Knobs(), disk), "");
    platform_ = sim::OpenMachine(dir_);
  }
  void SetUp() override { Open(); }
  void TearDown() override { platform_.reset(); }
  Platform& P() { return *platform_; }

  // A failed read is reported but does not stop the test: the caller then compares against an
  // empty vector.
  std::vector<std::uint8_t> Read(const std::u16string& path) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(ReadWholeFile(P(), path, &bytes)) << sim::ToUtf8(path);
    return bytes;
  }

  std::string dir_;
  std::unique_ptr<Platform> platform_;
  // Shared by all tests of the process, so that each Open gets a folder suffix not used before in
  // this run.
  static inline int made_ = 0;
};

TEST_F(WholeFileTest, WrittenBytesReadBackWhole) {
  // With chunks of 1 MiB this takes at least four writes, the last of them for the odd 17 bytes.
  const auto bytes = Pattern(3 * 1024 * 1024 + 17);  // more than one write call
  ASSERT_TRUE(WriteWholeFile(P(), u"C:\\data.bin", bytes));
  EXPECT_EQ(Read(u"C:\\data.bin"), bytes);
  // kCreateAlways replaces a longer file; kOpenExisting cuts one at the new end.
  ASSERT_TRUE(WriteWholeFile(P(), u"C:\\data.bin", Pattern(10)));
  EXPECT_EQ(Read(u"C:\\data.bin"), Pattern(10));
  // Pattern(4) equals the first four bytes of the old contents, so only the length of what is read
  // back shows that the other six were cut off.
  ASSERT_TRUE(WriteWholeFile(P(), u"C:\\data.bin", Pattern(4), kOpenExisting));
  EXPECT_EQ(Read(u"C:\\data.bin"), Pattern(4));
  // An empty file reads as no bytes.
  ASSERT_TRUE(WriteWholeFile(P(), u"C:\\empty.bin", {}));
  EXPECT_TRUE(Read(u"C:\\empty.bin").empty());
}

TEST_F(WholeFileTest, FailuresLeaveTheOutputAsItWas) {
  ASSERT_TRUE(WriteWholeFile(P(), u"C:\\data.bin", Pattern(1000)));
  // Not empty, so that an output cleared on a failure path would be noticed.
  const std::vector<std::uint8_t> before = {9, 9, 9};
  struct Case {
    const char* name;
    std::u16string path;
    std::uint64_t limit;
  };
  // The last row's limit is one byte less than the 1000 the file holds; the read after the loop,
  // with a limit of exactly 1000, tests the other side of that edge.
  const Case cases[] = {
      {"missing file", u"C:\\missing.bin", kWholeFileLimit},
      {"a folder", u"C:\\Windows", kWholeFileLimit},
      {"over the caller's limit", u"C:\\data.bin", 999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = before;
    EXPECT_FALSE(ReadWholeFile(P(), c.path, &bytes, c.limit));
    EXPECT_EQ(bytes, before);
  }
  // At the limit it reads.
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(ReadWholeFile(P(), u"C:\\data.bin", &bytes, 1000));
  EXPECT_EQ(bytes, Pattern(1000));
}

TEST_F(WholeFileTest, AFileOthersHoldForWritingIsNotReadWhole) {
  ASSERT_TRUE(WriteWholeFile(P(), u"C:\\data.bin", Pattern(100)));
  Handle writer;
  // The writer itself lets others read and write, so the refusal comes from the reader's side:
  // ReadWholeFile shares reading only, which conflicts with a write handle already open.
  ASSERT_EQ(P().files().CreateFile(u"C:\\data.bin", kGenericWrite, kFileShareRead | kFileShareWrite,
                                   kOpenExisting, kFileAttributeNormal, &writer),
            kErrorSuccess);
  std::vector<std::uint8_t> bytes;
  EXPECT_FALSE(ReadWholeFile(P(), u"C:\\data.bin", &bytes));
  P().handles().CloseHandle(writer);
  EXPECT_TRUE(ReadWholeFile(P(), u"C:\\data.bin", &bytes));
}

TEST_F(WholeFileTest, AWriteThatDoesNotFitIsAFailure) {
  sim::DiskOptions disk;
  // Room for 256 KiB is less than even the first 1 MiB chunk of the large writes below.
  disk.leaveFreeBytes = 256 * 1024;
  Open(disk);
  EXPECT_FALSE(WriteWholeFile(P(), u"C:\\big.bin", Pattern(4 * 1024 * 1024)));
  // The small file has to exist first, so that WriteAt fails in growing it and not in opening it.
  ASSERT_TRUE(WriteWholeFile(P(), u"C:\\small.bin", Pattern(100)));
  EXPECT_FALSE(WriteAt(P(), u"C:\\small.bin", 50, Pattern(4 * 1024 * 1024)));
}

TEST_F(WholeFileTest, WriteAtChangesOnlyItsBytes) {
  ASSERT_TRUE(WriteWholeFile(P(), u"C:\\data.bin", Pattern(100)));
  const std::vector<std::uint8_t> field = {1, 2, 3, 4, 5, 6, 7, 8};
  // The eight bytes at 25 to 32 change; those on both sides must keep the pattern.
  EXPECT_TRUE(WriteAt(P(), u"C:\\data.bin", 0x19, field));
  auto expected = Pattern(100);
  std::copy(field.begin(), field.end(), expected.begin() + 0x19);
  EXPECT_EQ(Read(u"C:\\data.bin"), expected);
  // Past the end it extends the file; a missing file is not made.
  EXPECT_TRUE(WriteAt(P(), u"C:\\data.bin", 100, field));
  EXPECT_EQ(Read(u"C:\\data.bin").size(), 108u);
  EXPECT_FALSE(WriteAt(P(), u"C:\\missing.bin", 0x19, field));
  std::uint32_t attributes = 0;
  // The false above could also come from a file that was made and then not written, so its absence
  // is checked separately.
  EXPECT_EQ(P().files().GetFileAttributes(u"C:\\missing.bin", &attributes), kErrorFileNotFound);
}

}  // namespace
}  // namespace qb
