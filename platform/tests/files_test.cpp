// Contract of the Files port on drive C:.

#include <cstring>

#include "port_fixtures.h"

namespace qb::test {
namespace {

// Write closes its handle before it returns. Contents shares the file for reading only, so a test
// that still holds a handle with write access gets "<missing>" from it instead of the bytes.
class FilesContract : public FilesTest<PortTest> {};

TEST_P(FilesContract, AttributesFollowWindowsRules) {
  Machine();
  QB_ASSERT_OK(Write(u"C:\\a.bin", "x"));
  EXPECT_EQ(Attributes(u"C:\\a.bin"), kFileAttributeArchive);  // new files carry the archive bit
  // 0x27 is read-only (1), hidden (2), system (4) and archive (0x20) together. The call replaces
  // the whole set and does not add to it.
  QB_EXPECT_OK(F().SetFileAttributes(u"C:\\a.bin", 0x27));
  EXPECT_EQ(Attributes(u"c:\\A.BIN"), 0x27u);
  QB_EXPECT_OK(F().SetFileAttributes(u"C:\\a.bin", kFileAttributeNormal));
  EXPECT_EQ(Attributes(u"C:\\"), kFileAttributeDirectory);
  std::uint32_t untouched = 99;
  // A missing last name is "file not found"; a missing folder on the way to it is "path not
  // found". Neither failure may write the out parameter.
  EXPECT_EQ(F().GetFileAttributes(u"C:\\missing.txt", &untouched), kErrorFileNotFound);
  EXPECT_EQ(F().GetFileAttributes(u"C:\\missing\\a.txt", &untouched), kErrorPathNotFound);
  EXPECT_EQ(untouched, 99u);
  EXPECT_EQ(F().SetFileAttributes(u"C:\\missing.txt", kFileAttributeNormal), kErrorFileNotFound);
}

TEST_P(FilesContract, ClearedAttributesReadBackAsNormal) {
  Machine();
  QB_ASSERT_OK(Write(u"C:\\a.bin", "x"));
  QB_ASSERT_OK(F().SetFileAttributes(u"C:\\a.bin", 0x27));
  // The normal attribute stands for "no others" and is valid only alone, so setting it clears all
  // four bits and the file reads back as normal, not as 0.
  QB_EXPECT_OK(F().SetFileAttributes(u"C:\\a.bin", kFileAttributeNormal));
  EXPECT_EQ(Attributes(u"C:\\a.bin"), kFileAttributeNormal);
}

TEST_P(FilesContract, AMissingDriveAnswersPathNotFound) {
  Machine();
  std::uint32_t untouched = 99;
  // Without the drive there is no root folder to look in, so the answer is the one for a missing
  // folder, although a.txt is the only name in the path.
  EXPECT_EQ(F().GetFileAttributes(u"D:\\a.txt", &untouched), kErrorPathNotFound);
  EXPECT_EQ(untouched, 99u);
}

TEST_P(FilesContract, FoldersAndNamesIgnoreCase) {
  Machine();
  QB_ASSERT_OK(F().CreateDirectory(u"C:\\KitRoot"));
  EXPECT_EQ(F().CreateDirectory(u"C:\\kitroot"), kErrorAlreadyExists);
  // CreateDirectory makes the last folder of a path only, and QB does not exist yet. The next two
  // calls therefore build the path one level at a time.
  EXPECT_EQ(F().CreateDirectory(u"C:\\KitRoot\\QB\\HD Vaultmark Update"), kErrorPathNotFound);
  QB_ASSERT_OK(F().CreateDirectory(u"c:\\KITROOT\\QB"));
  // Forward slashes separate folders just as backslashes do.
  QB_ASSERT_OK(F().CreateDirectory(u"C:/KitRoot/QB/HD Vaultmark Update"));
  QB_ASSERT_OK(Write(u"C:\\kitroot\\qb\\hd vaultmark update\\LoadQB.bin", "boot"));
  EXPECT_EQ(Contents(u"C:\\KITROOT\\QB\\HD VAULTMARK UPDATE\\loadqb.BIN"), "boot");
  // The listing shows the name in the case it was created with, whatever case later paths used.
  EXPECT_EQ(List(u"C:\\KitRoot\\QB\\*.*"),
            (std::vector<std::u16string>{u".", u"..", u"HD Vaultmark Update"}));
  // LoadQB.bin is still inside, so the folder stays. The next call names that file itself, which
  // is refused for not being a folder.
  EXPECT_EQ(F().RemoveDirectory(u"C:\\KitRoot\\QB\\HD Vaultmark Update"), kErrorDirNotEmpty);
  EXPECT_EQ(F().RemoveDirectory(u"C:\\KitRoot\\QB\\HD Vaultmark Update\\LoadQB.bin"), kErrorDirectory);
}

TEST_P(FilesContract, ShortNamesAreGeneratedTheWindowsWay) {
  Machine();
  QB_ASSERT_OK(F().CreateDirectory(u"C:\\KitRoot"));
  QB_ASSERT_OK(F().CreateDirectory(u"C:\\KitRoot\\QB"));
  QB_ASSERT_OK(F().CreateDirectory(u"C:\\KitRoot\\QB\\HD Vaultmark Update"));
  // Made after Update on purpose: both long names shorten to the same six letters, and the number
  // after the tilde follows the order of creation.
  QB_ASSERT_OK(F().CreateDirectory(u"C:\\KitRoot\\QB\\HD Vaultmark Tools"));
  QB_ASSERT_OK(Write(u"C:\\KitRoot\\QB\\HD Vaultmark Update\\LoadQB.bin", "x"));
  // For a long name the space goes, the first six characters are put in capitals and a number
  // follows: "HD Vaultmark Update" gives HDVAUL~1. LoadQB.bin already fits eight plus three
  // characters, so it needs no number. Each folder in the path is shortened as well.
  const struct {
    std::u16string path, shortPath;
  } cases[] = {
      {u"C:\\KitRoot\\QB\\HD Vaultmark Update", u"C:\\KITROOT\\QB\\HDVAUL~1"},
      {u"C:\\KitRoot\\QB\\HD Vaultmark Tools", u"C:\\KITROOT\\QB\\HDVAUL~2"},
      {u"C:\\KitRoot\\QB\\HD Vaultmark Update\\LoadQB.bin", u"C:\\KITROOT\\QB\\HDVAUL~1\\LOADQB.BIN"},
      {u"C:\\Program Files", u"C:\\PROGRA~1"},
      {u"C:\\WINDOWS\\system32", u"C:\\WINDOWS\\system32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.path));
    std::u16string s;
    QB_EXPECT_OK(F().GetShortPathName(c.path, &s));
    EXPECT_EQ(U8(s), U8(c.shortPath));
  }
  std::u16string untouched = u"same";
  EXPECT_EQ(F().GetShortPathName(u"C:\\KitRoot\\Missing", &untouched), kErrorFileNotFound);
  EXPECT_EQ(untouched, u"same");
  Handle find;
  FindData data;
  QB_ASSERT_OK(F().FindFirstFile(u"C:\\KitRoot\\QB\\HD Vaultmark Update", &find, &data));
  // A search gives the short form of the found name alone, where GetShortPathName gives a whole
  // path.
  EXPECT_EQ(data.alternateName, u"HDVAUL~1");
  F().FindClose(find);
}

TEST_P(FilesContract, SearchesFindWhatWindowsFinds) {
  Machine();
  QB_ASSERT_OK(F().CreateDirectory(u"C:\\work"));
  for (const char16_t* name : {u"Setup.exe", u"Setup.ini", u"KD60814.ima", u"KD60814v.ima", u"README"}) {
    QB_ASSERT_OK(Write(u"C:\\work\\" + std::u16string(name), "x"));
  }
  EXPECT_EQ(List(u"C:\\work\\*.*").size(), 7u);  // with "." and ".."
  // The comparison fixes the order too. The files matching each pattern were created in
  // alphabetical order, so a volume that lists by creation and one that lists by name give the
  // same answer.
  EXPECT_EQ(List(u"C:\\work\\*.ima"), (std::vector<std::u16string>{u"KD60814.ima", u"KD60814v.ima"}));
  EXPECT_EQ(List(u"C:\\work\\setup.*"), (std::vector<std::u16string>{u"Setup.exe", u"Setup.ini"}));
  // A folder's own path, without wildcards, finds the folder.
  Handle find;
  FindData data;
  QB_ASSERT_OK(F().FindFirstFile(u"C:\\work", &find, &data));
  EXPECT_EQ(data.name, u"work");
  EXPECT_EQ(data.attributes, kFileAttributeDirectory);
  // A path without wildcards has a single match, so the search is used up after the first result.
  EXPECT_EQ(F().FindNextFile(find, &data), kErrorNoMoreFiles);
  QB_EXPECT_OK(F().FindClose(find));
  // A drive root's text ends in "\" and finds nothing.
  EXPECT_EQ(F().FindFirstFile(u"C:\\", &find, &data), kErrorFileNotFound);
  EXPECT_EQ(F().FindFirstFile(u"C:\\work\\Setup.exe", &find, &data), kErrorSuccess);
  EXPECT_EQ(data.size, 1u);
  F().FindClose(find);
  // The folder exists but nothing in it matches, which is "file not found"; in the next call the
  // folder itself is missing, which is "path not found".
  EXPECT_EQ(F().FindFirstFile(u"C:\\work\\*.txt", &find, &data), kErrorFileNotFound);
  EXPECT_EQ(F().FindFirstFile(u"C:\\nowhere\\*.*", &find, &data), kErrorPathNotFound);
}

TEST_P(FilesContract, CopyRespectsExistingTargets) {
  Machine();
  QB_ASSERT_OK(Write(u"C:\\src.bin", "new bytes"));
  QB_ASSERT_OK(F().SetFileAttributes(u"C:\\src.bin", kFileAttributeHidden));
  // The last argument refuses an existing target. The source holds only the hidden bit by now, so
  // the archive bit seen on the copy was added by copying.
  QB_ASSERT_OK(F().CopyFile(u"C:\\src.bin", u"C:\\dst.bin", true));
  EXPECT_EQ(Contents(u"C:\\dst.bin"), "new bytes");
  EXPECT_EQ(Attributes(u"C:\\dst.bin"), kFileAttributeHidden | kFileAttributeArchive);
  EXPECT_EQ(F().CopyFile(u"C:\\src.bin", u"C:\\dst.bin", true), kErrorFileExists);
  // The copy took the hidden bit from its source, and Windows does not copy over a hidden file.
  // Without this line the overwriting copy below would be refused.
  QB_ASSERT_OK(F().SetFileAttributes(u"C:\\dst.bin", kFileAttributeNormal));
  // The source is still hidden, so the rewrite has to repeat that attribute or it would be denied.
  QB_ASSERT_OK(Write(u"C:\\src.bin", "newer", kCreateAlways, kFileAttributeHidden));
  QB_EXPECT_OK(F().CopyFile(u"C:\\src.bin", u"C:\\dst.bin", false));
  EXPECT_EQ(Contents(u"C:\\dst.bin"), "newer");
  EXPECT_EQ(F().CopyFile(u"C:\\missing.bin", u"C:\\x.bin", false), kErrorFileNotFound);
  EXPECT_EQ(F().CopyFile(u"C:\\src.bin", u"C:\\nowhere\\x.bin", false), kErrorPathNotFound);
}

TEST_P(FilesContract, DecryptingAPlainFileLeavesItAsItIs) {
  Machine();
  QB_ASSERT_OK(Write(u"C:\\plain.bin", "plain bytes"));
  QB_ASSERT_OK(F().SetFileAttributes(u"C:\\plain.bin", kFileAttributeHidden));
  const auto before = Attributes(u"C:\\plain.bin");
  QB_EXPECT_OK(F().DecryptFile(u"C:\\plain.bin"));
  EXPECT_EQ(Contents(u"C:\\plain.bin"), "plain bytes");
  EXPECT_EQ(Attributes(u"C:\\plain.bin"), before);
  // Confirms the premise: the file was not encrypted before the call, so success here means there
  // was nothing to do.
  EXPECT_FALSE(before & kFileAttributeEncrypted);
}

TEST_P(FilesContract, CopyRefusesAReadOnlyHiddenTarget) {
  Machine();
  QB_ASSERT_OK(Write(u"C:\\src.bin", "new bytes"));
  QB_ASSERT_OK(Write(u"C:\\dst.bin", "old bytes"));
  QB_ASSERT_OK(F().SetFileAttributes(u"C:\\dst.bin", 0x27));
  EXPECT_EQ(F().CopyFile(u"C:\\src.bin", u"C:\\dst.bin", false), kErrorAccessDenied);
  QB_ASSERT_OK(F().SetFileAttributes(u"C:\\dst.bin", kFileAttributeNormal));
  // The refusal has to come before the target is truncated, so the old bytes must still be there.
  EXPECT_EQ(Contents(u"C:\\dst.bin"), "old bytes");
}

TEST_P(FilesContract, DeleteAndSharingFollowWindowsRules) {
  Machine();
  QB_ASSERT_OK(Write(u"C:\\log.txt", "x"));
  Handle held;
  QB_ASSERT_OK(F().CreateFile(u"C:\\log.txt", kGenericRead | kGenericWrite, 0, kOpenExisting, 0, &held));
  Handle second;
  // The first handle shares nothing, so this open fails however much it offers to share itself.
  // Deleting is refused for the same reason.
  EXPECT_EQ(F().CreateFile(u"C:\\log.txt", kGenericRead, kFileShareRead | kFileShareWrite, kOpenExisting, 0,
                           &second),
            kErrorSharingViolation);
  EXPECT_EQ(F().DeleteFile(u"C:\\log.txt"), kErrorSharingViolation);
  P().handles().CloseHandle(held);
  QB_ASSERT_OK(F().CreateFile(u"C:\\log.txt", kGenericRead, kFileShareRead | kFileShareDelete, kOpenExisting, 0,
                              &held));
  QB_EXPECT_OK(F().CreateFile(u"C:\\log.txt", kGenericRead, kFileShareRead, kOpenExisting, 0, &second));
  // Two readers that share reading can coexist, but a writer needs every open handle to share
  // writing, and neither of these does.
  EXPECT_EQ(F().CreateFile(u"C:\\log.txt", kGenericWrite, kFileShareRead, kOpenExisting, 0, &second),
            kErrorSharingViolation);
  P().handles().CloseHandle(held);
  P().handles().CloseHandle(second);
  QB_ASSERT_OK(F().SetFileAttributes(u"C:\\log.txt", kFileAttributeReadOnly));
  // Both handles are closed by now, so the error comes from the read-only attribute and not from
  // sharing.
  EXPECT_EQ(F().DeleteFile(u"C:\\log.txt"), kErrorAccessDenied);
  QB_ASSERT_OK(F().SetFileAttributes(u"C:\\log.txt", kFileAttributeNormal));
  QB_EXPECT_OK(F().DeleteFile(u"C:\\log.txt"));
  EXPECT_EQ(F().DeleteFile(u"C:\\log.txt"), kErrorFileNotFound);
  // DeleteFile does not remove folders; it answers access denied for one that exists.
  EXPECT_EQ(F().DeleteFile(u"C:\\WINDOWS"), kErrorAccessDenied);
}

TEST_P(FilesContract, AReadOnlyFileIsNotOpenedForWriting) {
  Machine();
  QB_ASSERT_OK(Write(u"C:\\log.txt", "x"));
  QB_ASSERT_OK(F().SetFileAttributes(u"C:\\log.txt", kFileAttributeReadOnly));
  Handle held;
  EXPECT_EQ(F().CreateFile(u"C:\\log.txt", kGenericWrite, 0, kOpenExisting, 0, &held), kErrorAccessDenied);
  QB_ASSERT_OK(F().SetFileAttributes(u"C:\\log.txt", kFileAttributeNormal));
  EXPECT_EQ(Contents(u"C:\\log.txt"), "x");
}

TEST_P(FilesContract, SharingHoldsAcrossTheMachinesProcesses) {
  Machine();
  std::u16string child = PutTestChild();
  QB_ASSERT_OK(Write(u"C:\\held.txt", "x"));
  Handle held;
  // Opened with no sharing and kept open until the child has ended. Closing it earlier would let
  // the child's write succeed.
  QB_ASSERT_OK(F().CreateFile(u"C:\\held.txt", kGenericRead | kGenericWrite, 0, kOpenExisting, 0, &held));
  ProcessInformation info;
  // The handle is not inherited, so the child has to open the file by its path and meets the
  // sharing check from another process.
  QB_ASSERT_OK(P().processes().CreateProcess(child, u"child.exe --write C:\\held.txt y", false, 0, u"",
                                             StartupInfo(), &info));
  P().handles().WaitForSingleObject(info.process, kInfinite);
  std::uint32_t code = 0;
  P().processes().GetExitCodeProcess(info.process, &code);
  EXPECT_EQ(code, 1u);  // the child could not open the file
  P().handles().CloseHandle(info.thread);
  P().handles().CloseHandle(info.process);
  P().handles().CloseHandle(held);
  // Possible only after the handle is closed, since Contents is bound by the same sharing rule as
  // the child.
  EXPECT_EQ(Contents(u"C:\\held.txt"), "x");
}

TEST_P(FilesContract, CreateDispositions) {
  Machine();
  Handle h;
  EXPECT_EQ(F().CreateFile(u"C:\\missing.txt", kGenericRead, 0, kOpenExisting, 0, &h), kErrorFileNotFound);
  EXPECT_EQ(F().CreateFile(u"C:\\nowhere\\a.txt", kGenericWrite, 0, kCreateAlways, 0, &h), kErrorPathNotFound);
  QB_ASSERT_OK(Write(u"C:\\a.txt", "0123456789", kCreateNew));
  // A file in the way is kErrorFileExists here and in CopyFile, but kErrorAlreadyExists in
  // CreateDirectory and MoveFileEx.
  EXPECT_EQ(Write(u"C:\\a.txt", "again", kCreateNew), kErrorFileExists);
  QB_EXPECT_OK(Write(u"C:\\a.txt", "abc", kOpenAlways));
  EXPECT_EQ(Contents(u"C:\\a.txt"), "abc3456789");  // opened, not truncated
  QB_EXPECT_OK(Write(u"C:\\a.txt", "xy", kTruncateExisting));
  EXPECT_EQ(Contents(u"C:\\a.txt"), "xy");
  // Windows opens a folder only when a special flag asks for it; a plain open is denied.
  EXPECT_EQ(F().CreateFile(u"C:\\WINDOWS", kGenericRead, 0, kOpenExisting, 0, &h), kErrorAccessDenied);
}

TEST_P(FilesContract, CreateAlwaysReplacesAHiddenFileOnlyWithTheAttributeRepeated) {
  Machine();
  QB_ASSERT_OK(Write(u"C:\\a.txt", "xy"));
  QB_ASSERT_OK(F().SetFileAttributes(u"C:\\a.txt", kFileAttributeHidden));
  // Write passes the normal attribute by default, which does not match the hidden file, so the
  // replacement is denied before any byte is lost.
  EXPECT_EQ(Write(u"C:\\a.txt", "z"), kErrorAccessDenied);
  EXPECT_EQ(Contents(u"C:\\a.txt"), "xy");
  QB_EXPECT_OK(Write(u"C:\\a.txt", "z", kCreateAlways, kFileAttributeHidden));
  EXPECT_EQ(Contents(u"C:\\a.txt"), "z");
}

TEST_P(FilesContract, ReadWriteSeekAndSize) {
  Machine();
  Handle h;
  QB_ASSERT_OK(F().CreateFile(u"C:\\data.bin", kGenericRead | kGenericWrite, 0, kCreateAlways, 0, &h));
  std::uint32_t n = 0;
  QB_ASSERT_OK(F().WriteFile(h, "0123456789", 10, &n));
  std::uint64_t pos = 0, size = 0;
  QB_EXPECT_OK(F().SetFilePointer(h, 4, kFileBegin, &pos));
  EXPECT_EQ(pos, 4u);
  char buf[8] = {};
  // Reads from offset 4 and moves the position on to 7.
  QB_EXPECT_OK(F().ReadFile(h, buf, 3, &n));
  EXPECT_EQ(std::string(buf, n), "456");
  QB_EXPECT_OK(F().SetFilePointer(h, -2, kFileEnd, &pos));
  EXPECT_EQ(pos, 8u);
  // Eight bytes are asked for but two remain after offset 8. The call still succeeds, so the count
  // and not the result tells how much of the buffer is valid.
  QB_EXPECT_OK(F().ReadFile(h, buf, 8, &n));
  EXPECT_EQ(std::string(buf, n), "89");
  QB_EXPECT_OK(F().ReadFile(h, buf, 8, &n));
  EXPECT_EQ(n, 0u);  // the end of a file is a successful empty read
  // The position is 10 after the reads, so 20 back would be -10. The variable keeps the 8 from the
  // last successful seek.
  EXPECT_EQ(F().SetFilePointer(h, -20, kFileCurrent, &pos), kErrorNegativeSeek);
  EXPECT_EQ(pos, 8u);  // untouched
  // The new position need not be asked for. SetEndOfFile then cuts the file at the current
  // position, from 10 bytes to 5.
  QB_EXPECT_OK(F().SetFilePointer(h, 5, kFileBegin, nullptr));
  QB_EXPECT_OK(F().SetEndOfFile(h));
  QB_EXPECT_OK(F().GetFileSize(h, &size));
  EXPECT_EQ(size, 5u);
  P().handles().CloseHandle(h);
  QB_ASSERT_OK(F().CreateFile(u"C:\\data.bin", kGenericRead, kFileShareRead, kOpenExisting, 0, &h));
  EXPECT_EQ(F().WriteFile(h, "x", 1, &n), kErrorAccessDenied);
  P().handles().CloseHandle(h);
  EXPECT_EQ(F().ReadFile(h, buf, 1, &n), kErrorInvalidHandle);
}

TEST_P(FilesContract, AWritableMappingSizesAndFillsTheFile) {
  Machine();
  Handle file, mapping;
  QB_ASSERT_OK(F().CreateFile(u"C:\\payload.bin", kGenericRead | kGenericWrite, 0, kCreateAlways,
                              kFileAttributeNormal, &file));
  EXPECT_EQ(F().CreateFileMapping(file, kPageReadWrite, 0, &mapping), 1006u);  // empty file, no size
  // The mapping's size makes the empty file grow. 70000 is past 64 KB and not a whole number of
  // 4096-byte pages, so the size check at the end would notice any rounding.
  QB_ASSERT_OK(F().CreateFileMapping(file, kPageReadWrite, 70000, &mapping));
  void* view = nullptr;
  // Offset and length of zero map everything, so all 70000 bytes can be written through the view.
  QB_ASSERT_OK(F().MapViewOfFile(mapping, kFileMapWrite, 0, 0, &view));
  std::vector<char> bytes(70000);
  // The pattern runs through all 256 byte values before it repeats: byte 37 is 259 - 256 = 3.
  // Bytes shifted by less than 256 places would therefore show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::memcpy(view, bytes.data(), bytes.size());
  QB_EXPECT_OK(F().UnmapViewOfFile(view));
  EXPECT_EQ(F().UnmapViewOfFile(view), kErrorInvalidAddress);
  // The file was opened without sharing, so it must be closed before Contents can read it.
  P().handles().CloseHandle(mapping);
  P().handles().CloseHandle(file);
  std::string written = Contents(u"C:\\payload.bin");
  ASSERT_EQ(written.size(), 70000u);
  EXPECT_EQ(written, std::string(bytes.begin(), bytes.end()));
}

TEST_P(FilesContract, DelayedDeletionAndRenames) {
  Machine();
  QB_ASSERT_OK(Write(u"C:\\qb.log", "Success."));
  // An empty target with the delay flag asks for deletion at the next restart, not for a rename.
  QB_EXPECT_OK(F().MoveFileEx(u"C:\\qb.log", u"", kMoveFileDelayUntilReboot));
  EXPECT_EQ(Contents(u"C:\\qb.log"), "Success.");  // nothing happens before the restart
  QB_ASSERT_OK(Write(u"C:\\Setup.ini", "old"));
  QB_ASSERT_OK(Write(u"C:\\Setup2.ini", "new"));
  // Without a replace flag an existing target is kept, so it has to be deleted before the rename
  // can succeed.
  EXPECT_EQ(F().MoveFileEx(u"C:\\Setup2.ini", u"C:\\Setup.ini", 0), kErrorAlreadyExists);
  QB_ASSERT_OK(F().DeleteFile(u"C:\\Setup.ini"));
  QB_EXPECT_OK(F().MoveFileEx(u"C:\\Setup2.ini", u"C:\\Setup.ini", 0));
  EXPECT_EQ(Contents(u"C:\\Setup.ini"), "new");
  // Attributes starts from the invalid value and keeps it when the call fails, so this shows that
  // the old name is gone.
  EXPECT_EQ(Attributes(u"C:\\Setup2.ini"), kInvalidFileAttributes);
  if (!RequireSim()) return;
  // The rename was carried out at once, so the delayed deletion is the one entry waiting.
  EXPECT_EQ(sim::ReadDelayedDeletions(SimDir()), (std::vector<std::u16string>{u"C:\\qb.log"}));
}

TEST_P(FilesContract, VolumeFiguresAndFolders) {
  Machine();
  VolumeInformation info;
  QB_ASSERT_OK(F().GetVolumeInformation(u"C:\\", &info));
  EXPECT_FALSE(info.fileSystemName.empty());
  // A volume is named by its root with the closing backslash; "C:" alone is an invalid name, not a
  // missing path.
  EXPECT_EQ(F().GetVolumeInformation(u"C:", &info), kErrorInvalidName);
  EXPECT_EQ(F().GetVolumeInformation(u"D:\\", &info), kErrorPathNotFound);
  DiskFreeSpace space;
  QB_ASSERT_OK(F().GetDiskFreeSpace(u"c:\\", &space));
  EXPECT_GT(space.bytesPerSector, 0u);
  EXPECT_GT(space.sectorsPerCluster, 0u);
  EXPECT_LE(space.numberOfFreeClusters, space.totalNumberOfClusters);

  std::u16string cwd;
  QB_ASSERT_OK(F().CreateDirectory(u"C:\\work"));
  QB_EXPECT_OK(F().SetCurrentDirectory(u"C:\\work"));
  QB_EXPECT_OK(F().GetCurrentDirectory(&cwd));
  EXPECT_EQ(cwd, u"C:\\work");
  // A relative path starts from the current folder set above, as the full path on the next line
  // proves.
  QB_ASSERT_OK(Write(u"relative.txt", "here"));
  EXPECT_EQ(Contents(u"C:\\work\\relative.txt"), "here");
  EXPECT_EQ(F().SetCurrentDirectory(u"C:\\work\\relative.txt"), kErrorDirectory);
  std::u16string full;
  QB_EXPECT_OK(F().GetFullPathName(u"..\\x\\.\\y.txt", &full));
  EXPECT_EQ(full, u"C:\\x\\y.txt");
  QB_EXPECT_OK(F().GetTempPath(&full));
  // The closing backslash lets a caller append a file name directly.
  EXPECT_EQ(full.back(), u'\\');
}

TEST_P(FilesContract, OwnersAndProtectedListsWhereTheVolumeKeepsThem) {
  Machine();
  std::u16string owner;
  // The helper asks the volume whether it keeps access lists and checks either the working calls
  // or their refusal. Both outcomes meet the contract, so its answer is not used here.
  CheckOwnersAndProtectedLists(&owner);
}

QB_INSTANTIATE(FilesContract);

}  // namespace
}  // namespace qb::test
