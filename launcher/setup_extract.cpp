// The payload: seven raw-data resources written as files into the working
// folder, from where the installer runs.

#include <cstring>

#include "launcher/resource.h"
#include "launcher/setup_thread.h"

namespace qb::launcher {

const PayloadFile kPayloadFiles[7] = {
    {IDR_SETUP_EXE, u"Setup.exe"},         {IDR_SETUP_INI, u"Setup.ini"},
    {IDR_UNINS_EXE, u"Unins.exe"},         {IDR_LOADQB_BIN, u"LoadQB.bin"},
    {IDR_QUILLDRV_BIN, u"QuillDrv.bin"},   {IDR_IMAGE, u"KD60814.ima"},
    {IDR_VISTA_IMAGE, u"KD60814v.ima"},
};

std::u16string CombinePath(std::u16string_view folder, std::u16string_view name) {
  std::u16string path(folder);
  if (path.empty() || path.back() != u'\\') path += u'\\';
  path += name;
  return path;
}

std::u16string SetupThread::GetWorkingFolder() {
  std::u16string folder;
  platform_.files().GetCurrentDirectory(&folder);
  return folder;
}

void SetupThread::ExtractInstallation() {
  const std::u16string folder = GetWorkingFolder();
  PostStatus(u"Extracting the installation...");

  // A search for the folder's own path finds an ordinary folder; a drive
  // root ("C:\") is not found, and then there is nothing to clean.
  Files& files = platform_.files();
  Handle find;
  FindData found;
  if (files.FindFirstFile(folder, &find, &found) == kErrorSuccess) {
    files.FindClose(find);
    PostDetail(u"Cleaning working directory");
    DeleteExistingFiles();
  }

  PostDetail(u"Extracting installation files");
  for (const PayloadFile& file : kPayloadFiles) {
    ExtractResourceToFile(platform_.resources(), file.resource, CombinePath(folder, file.name));
  }
}

void SetupThread::DeleteExistingFiles() {
  PostDetail(u"Deleting existing files");
  const std::u16string folder = GetWorkingFolder();
  for (const PayloadFile& file : kPayloadFiles) {
    platform_.files().DeleteFile(CombinePath(folder, file.name));  // failures are ignored
  }
}

void SetupThread::ExtractResourceToFile(Resources& module, std::uint16_t resource,
                                        const std::u16string& path) {
  const auto fail = [](const char16_t* message) {
    throw SetupException{message, 6, true};
  };

  ResourceInfo info;
  if (module.FindResource(resource, kRtRcData, &info) != kErrorSuccess) {
    fail(u"Extract file failed, resource handle is invalid");
  }
  ResourceBytes bytes;
  if (module.LoadResource(info, &bytes) != kErrorSuccess) {
    fail(u"Extract file failed, file resource handle is invalid");
  }

  Files& files = platform_.files();
  ScopedHandle file(platform_.handles());
  if (files.CreateFile(path, kGenericRead | kGenericWrite, /*share=*/0, kCreateAlways,
                       kFileAttributeNormal, file.receive()) != kErrorSuccess) {
    fail(u"Extract file failed, file handle is invalid");
  }
  // The mapping's size gives the file its size.
  ScopedHandle mapping(platform_.handles());
  if (files.CreateFileMapping(file.get(), kPageReadWrite, bytes.size, mapping.receive()) !=
      kErrorSuccess) {
    fail(u"Extract file failed, file mapping handle is invalid");
  }
  // A mapping without a view is as useless as no mapping at all.
  void* view = nullptr;
  if (files.MapViewOfFile(mapping.get(), kFileMapWrite, 0, 0, &view) != kErrorSuccess ||
      view == nullptr) {
    fail(u"Extract file failed, file mapping handle is invalid");
  }
  std::memcpy(view, bytes.data, bytes.size);
  files.UnmapViewOfFile(view);
}

}  // namespace qb::launcher
