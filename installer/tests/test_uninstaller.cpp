// A small uninstaller for the installer's tests, started by the installer
// in place of an earlier installation's Unins.exe. It takes the install
// folder the same way (everything after its quoted or unquoted program
// name), notes in C:\TestUninstaller.log what it was given and what it found
// (whether LoadQB.bin is there), and then removes the folder's files and the folder.
#include <string>
#include <vector>

#include "common/format.h"
#include "installer/file_io.h"
#include "qb/program.h"

namespace {

std::u16string FolderArgument(const std::u16string& commandLine) {
  std::size_t i = 0;
  if (!commandLine.empty() && commandLine[0] == u'"') {
    const std::size_t close = commandLine.find(u'"', 1);
    i = close == std::u16string::npos ? commandLine.size() : close + 1;
  } else {
    while (i < commandLine.size() && commandLine[i] != u' ' && commandLine[i] != u'\t') ++i;
  }
  while (i < commandLine.size() && (commandLine[i] == u' ' || commandLine[i] == u'\t')) ++i;
  return commandLine.substr(i);
}

std::uint32_t UninstallerMain(const std::u16string& commandLine, qb::Platform& platform) {
  using namespace qb;
  Files& files = platform.files();
  const std::u16string folder = FolderArgument(commandLine);

  std::uint32_t attributes = 0;
  const std::u16string seen =
      files.GetFileAttributes(folder + u"\\LoadQB.bin", &attributes) == kErrorSuccess ? u"present"
                                                                                     : u"missing";
  std::vector<std::uint8_t> log;
  ReadWholeFile(platform, u"C:\\TestUninstaller.log", &log);
  const std::u16string line = commandLine + u" | " + folder + u" | " + seen + u"\n";
  for (char16_t c : line) log.push_back(static_cast<std::uint8_t>(c < 0x100 ? c : u'?'));
  WriteWholeFile(platform, u"C:\\TestUninstaller.log", log);

  Handle find;
  FindData data;
  std::vector<std::u16string> names;
  if (files.FindFirstFile(folder + u"\\*.*", &find, &data) == kErrorSuccess) {
    do {
      if ((data.attributes & kFileAttributeDirectory) == 0) names.push_back(data.name);
    } while (files.FindNextFile(find, &data) == kErrorSuccess);
    files.FindClose(find);
  }
  for (const std::u16string& name : names) {
    files.SetFileAttributes(folder + u"\\" + name, kFileAttributeNormal);
    files.DeleteFile(folder + u"\\" + name);
  }
  files.RemoveDirectory(folder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return qb::RunWindowsProgram(argc, argv, &UninstallerMain); }
