/*
 * Moves file contents between memory and the Files port. Each function opens the file for itself,
 * with the sharing its job needs, and keeps the handle in a ScopedHandle for the length of the
 * call. Reading collects into a local buffer that is handed over only at the end, while both
 * writers share WriteAll and differ in where they start and whether they set the file's end.
 */
#include "common/whole_file.h"

#include <algorithm>
#include <new>
#include <string>

namespace qb {
namespace {

// One call writes at most this much, so a large buffer's count fits the
// port's 32-bit length with room to spare.
constexpr std::size_t kWriteChunk = 1u << 20;

// Writes from the file's current position, so a caller that wants another offset sets the pointer
// first. 2.5 MiB go out as 1, 1 and 0.5 MiB when no write is short. Chunks written before a
// failure stay in the file.
bool WriteAll(Files& files, Handle file, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::uint32_t written = 0;
    const auto chunk = static_cast<std::uint32_t>(std::min(bytes.size() - done, kWriteChunk));
    // A call that succeeds without writing would loop for ever: a short
    // write is a failure.
    if (files.WriteFile(file, bytes.data() + done, chunk, &written) != kErrorSuccess || written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace

bool ReadWholeFile(Platform& platform, std::u16string_view path, std::vector<std::uint8_t>* bytes,
                   std::uint64_t limit) {
  Files& files = platform.files();
  ScopedHandle file(platform.handles());
  if (files.CreateFile(std::u16string(path), kGenericRead, kFileShareRead, kOpenExisting,
                       kFileAttributeNormal, file.receive()) != kErrorSuccess) {
    return false;
  }
  std::uint64_t size = 0;
  // Checked before anything is allocated. The smaller of the two limits counts, so a caller cannot
  // raise the bound, and each read length below fits in 32 bits.
  if (files.GetFileSize(file.get(), &size) != kErrorSuccess || size > std::min(limit, kWholeFileLimit)) {
    return false;
  }
  std::vector<std::uint8_t> data;
  try {
    data.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::size_t done = 0;
  // A read may give fewer bytes than asked for, so the rest is requested again. An empty file
  // makes no read at all.
  while (done < data.size()) {
    std::uint32_t got = 0;
    if (files.ReadFile(file.get(), data.data() + done, static_cast<std::uint32_t>(data.size() - done),
                       &got) != kErrorSuccess) {
      return false;
    }
    if (got == 0) break;
    done += got;
  }
  data.resize(done);
  *bytes = std::move(data);
  return true;
}

bool WriteWholeFile(Platform& platform, std::u16string_view path, std::span<const std::uint8_t> bytes,
                    std::uint32_t disposition) {
  Files& files = platform.files();
  ScopedHandle file(platform.handles());
  if (files.CreateFile(std::u16string(path), kGenericWrite, 0, disposition, kFileAttributeNormal,
                       file.receive()) != kErrorSuccess) {
    return false;
  }
  // SetEndOfFile cuts at the file pointer, which stands just behind the last byte written. That
  // matters when an existing longer file was opened without being emptied.
  return WriteAll(files, file.get(), bytes) && files.SetEndOfFile(file.get()) == kErrorSuccess;
}

bool WriteAt(Platform& platform, std::u16string_view path, std::uint64_t offset,
             std::span<const std::uint8_t> bytes) {
  Files& files = platform.files();
  ScopedHandle file(platform.handles());
  if (files.CreateFile(std::u16string(path), kGenericRead | kGenericWrite, kFileShareRead | kFileShareWrite,
                       kOpenExisting, kFileAttributeNormal, file.receive()) != kErrorSuccess) {
    return false;
  }
  std::uint64_t position = 0;
  // The offset counts from the start of the file. Moving the pointer past the end is allowed, and
  // it is the write that then extends the file.
  if (files.SetFilePointer(file.get(), static_cast<std::int64_t>(offset), kFileBegin, &position) !=
      kErrorSuccess) {
    return false;
  }
  return WriteAll(files, file.get(), bytes);
}

}  // namespace qb
