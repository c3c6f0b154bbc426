#include "installer/file_io.h"

namespace qb::installer {

bool ReadWholeFile(Platform& platform, const std::u16string& path,
                   std::vector<std::uint8_t>* bytes) {
  Files& files = platform.files();
  ScopedHandle file(platform.handles());
  if (files.CreateFile(path, kGenericRead, kFileShareRead, kOpenExisting, kFileAttributeNormal,
                       file.receive()) != kErrorSuccess) {
    return false;
  }
  std::uint64_t size = 0;
  if (files.GetFileSize(file.get(), &size) != kErrorSuccess || size > 0x7FFFFFFF) return false;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  std::size_t done = 0;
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

namespace {

bool WriteAll(Files& files, Handle file, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::uint32_t written = 0;
    if (files.WriteFile(file, bytes.data() + done, static_cast<std::uint32_t>(bytes.size() - done),
                        &written) != kErrorSuccess ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace

bool WriteWholeFile(Platform& platform, const std::u16string& path,
                    std::span<const std::uint8_t> bytes) {
  ScopedHandle file(platform.handles());
  if (platform.files().CreateFile(path, kGenericWrite, 0, kCreateAlways, kFileAttributeNormal,
                                  file.receive()) != kErrorSuccess) {
    return false;
  }
  return WriteAll(platform.files(), file.get(), bytes);
}

bool WriteAt(Platform& platform, const std::u16string& path, std::uint64_t offset,
             std::span<const std::uint8_t> bytes) {
  Files& files = platform.files();
  ScopedHandle file(platform.handles());
  if (files.CreateFile(path, kGenericRead | kGenericWrite, kFileShareRead | kFileShareWrite,
                       kOpenExisting, kFileAttributeNormal, file.receive()) != kErrorSuccess) {
    return false;
  }
  std::uint64_t position = 0;
  if (files.SetFilePointer(file.get(), static_cast<std::int64_t>(offset), kFileBegin, &position) !=
      kErrorSuccess) {
    return false;
  }
  return WriteAll(files, file.get(), bytes);
}

bool FileExists(Files& files, const std::u16string& path) {
  std::uint32_t attributes = 0;
  return files.GetFileAttributes(path, &attributes) == kErrorSuccess &&
         (attributes & kFileAttributeDirectory) == 0;
}

bool FolderExists(Files& files, const std::u16string& path) {
  std::uint32_t attributes = 0;
  return files.GetFileAttributes(path, &attributes) == kErrorSuccess &&
         (attributes & kFileAttributeDirectory) != 0;
}

}  // namespace qb::installer
