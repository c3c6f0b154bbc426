// qb_fat_drive_writer DIR log COUNT: appends COUNT lines "line N\r\n" to
// C:\work\log.txt through one handle it keeps open (shared for reading and
// writing), moving to the end before each write, as the launcher does.
// qb_fat_drive_writer DIR files COUNT: writes C:\KitRoot\QB\file-N.bin,
// N = 0 .. COUNT-1, each of FileSizeForTesting(N) bytes of FileByteForTesting,
// and deletes every file whose N is a multiple of 3 right after writing it.
// Exit status 0 when everything succeeded, else 1 with a message.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fat_drive_pattern.h"
#include "qb/platform.h"
#include "sim.h"

namespace {

int Fail(const std::string& what, qb::WinError e) {
  std::fprintf(stderr, "qb_fat_drive_writer: %s: %s\n", what.c_str(), qb::sim::DescribeError(e).c_str());
  return 1;
}

int Log(qb::Platform& p, int count) {
  qb::Files& files = p.files();
  qb::WinError e = files.CreateDirectory(u"C:\\work");
  if (e && e != qb::kErrorAlreadyExists) return Fail("C:\\work", e);
  qb::Handle log;
  e = files.CreateFile(u"C:\\work\\log.txt", qb::kGenericWrite, qb::kFileShareRead | qb::kFileShareWrite,
                       qb::kOpenAlways, qb::kFileAttributeNormal, &log);
  if (e) return Fail("open log", e);
  for (int i = 0; i < count; ++i) {
    std::string line = "line " + std::to_string(i) + "\r\n";
    std::uint64_t end = 0;
    std::uint32_t written = 0;
    if ((e = files.SetFilePointer(log, 0, qb::kFileEnd, &end))) return Fail("seek", e);
    if ((e = files.WriteFile(log, line.data(), static_cast<std::uint32_t>(line.size()), &written))) {
      return Fail("append line " + std::to_string(i), e);
    }
  }
  p.handles().CloseHandle(log);
  return 0;
}

int Files(qb::Platform& p, int count) {
  qb::Files& files = p.files();
  for (const char16_t* folder : {u"C:\\KitRoot", u"C:\\KitRoot\\QB"}) {
    qb::WinError e = files.CreateDirectory(folder);
    if (e && e != qb::kErrorAlreadyExists) return Fail(qb::sim::ToUtf8(folder), e);
  }
  for (int i = 0; i < count; ++i) {
    std::u16string path = qb::sim::FromUtf8(qb::test::FilePathForTesting(i));
    std::vector<std::uint8_t> bytes(qb::test::FileSizeForTesting(i));
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = qb::test::FileByteForTesting(i, k);
    qb::Handle h;
    qb::WinError e = files.CreateFile(path, qb::kGenericWrite, 0, qb::kCreateAlways, qb::kFileAttributeNormal, &h);
    if (e) return Fail("create " + qb::sim::ToUtf8(path), e);
    // In pieces, so that the other process's writes fall in between.
    for (std::size_t done = 0; done < bytes.size();) {
      std::uint32_t chunk = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - done, 3000));
      std::uint32_t written = 0;
      if ((e = files.WriteFile(h, bytes.data() + done, chunk, &written))) return Fail("write", e);
      done += chunk;
    }
    p.handles().CloseHandle(h);
    if (i % 3 == 0 && (e = files.DeleteFile(path))) return Fail("delete " + qb::sim::ToUtf8(path), e);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qb_fat_drive_writer DIR log|files COUNT\n");
    return 2;
  }
  try {
    auto platform = qb::sim::OpenMachine(argv[1]);
    const int count = std::atoi(argv[3]);
    const std::string mode = argv[2];
    if (mode == "log") return Log(*platform, count);
    if (mode == "files") return Files(*platform, count);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qb_fat_drive_writer: %s\n", e.what());
    return 1;
  }
  return 2;
}
