// Windows' own numbers, as the ports carry them.
//
// The programs react to these exact values (they become exit codes and log
// lines), so both adapters produce the values Windows itself produces. The
// names follow the Windows names in kCamelCase: the Windows macros cannot be
// reused as identifiers because <windows.h> defines them in the Win32
// adapter, which includes this header too.
#pragma once

#include <cstdint>

namespace qb {

// A Win32 error code (GetLastError, the Reg* results).
using WinError = std::uint32_t;
// A native status (NtFsControlFile and friends); negative means failure.
using NtStatus = std::int32_t;
// A COM result; negative means failure.
using HResult = std::int32_t;
// A language id: primary language in bits 0-9, sublanguage in bits 10-15.
using LangId = std::uint16_t;

// Packs the two parts without masking either: primary 0x09 with sub 0x01 gives 0x0400 | 0x09 =
// 0x0409, the value of kLangEnglishUs. The caller keeps primary within 0x3FF, since a larger one
// would run into the sublanguage bits, and sub within 63, since the cast drops whatever lies above
// bit 15.
constexpr LangId MakeLangId(std::uint16_t primary, std::uint16_t sub) {
  return static_cast<LangId>((sub << 10) | primary);
}
// Keeps the low ten bits, so ids that differ only in region compare equal: 0x0409 and 0x0809 both
// give 9.
constexpr std::uint16_t PrimaryLangId(LangId id) { return id & 0x3FF; }
// The id is unsigned, so the shift brings in zeros even when bit 15 is set: 0x0409 gives 1 and
// 0xFC00 gives 63.
constexpr std::uint16_t SubLangId(LangId id) { return id >> 10; }

// ---- Win32 error codes ----------------------------------------------------
constexpr WinError kErrorSuccess = 0;
constexpr WinError kErrorInvalidFunction = 1;
constexpr WinError kErrorFileNotFound = 2;
// A folder on the way to the file is missing, whereas kErrorFileNotFound means that only the last
// name is. A test for "not there" usually has to accept both.
constexpr WinError kErrorPathNotFound = 3;
constexpr WinError kErrorTooManyOpenFiles = 4;
constexpr WinError kErrorAccessDenied = 5;
constexpr WinError kErrorInvalidHandle = 6;
constexpr WinError kErrorNotEnoughMemory = 8;
constexpr WinError kErrorInvalidData = 13;
// Windows reports a shortage of memory under this code as well as under kErrorNotEnoughMemory, so
// a check for it has to name both.
constexpr WinError kErrorOutOfMemory = 14;
constexpr WinError kErrorInvalidDrive = 15;
// The normal end of a FindFirstFile/FindNextFile walk. Any other code there means that the listing
// broke off early.
constexpr WinError kErrorNoMoreFiles = 18;
constexpr WinError kErrorNotReady = 21;
constexpr WinError kErrorSharingViolation = 32;
constexpr WinError kErrorHandleEof = 38;
constexpr WinError kErrorNotSupported = 50;
// Well-known security identifiers in their string form.
inline constexpr char16_t kSidAdministrators[] = u"S-1-5-32-544";
inline constexpr char16_t kSidLocalSystem[] = u"S-1-5-18";
inline constexpr char16_t kSidUsers[] = u"S-1-5-32-545";
inline constexpr char16_t kSidEveryone[] = u"S-1-1-0";
// A placeholder for inheritable entries: when a child object inherits one, Windows puts the
// creator's own SID in its place.
inline constexpr char16_t kSidCreatorOwner[] = u"S-1-3-0";
// What CreateFile answers when kCreateNew meets an existing file. CreateDirectory reports the same
// situation as kErrorAlreadyExists.
constexpr WinError kErrorFileExists = 80;
constexpr WinError kErrorInvalidParameter = 87;
constexpr WinError kErrorBrokenPipe = 109;
constexpr WinError kErrorDiskFull = 112;
constexpr WinError kErrorCallNotImplemented = 120;
constexpr WinError kErrorInsufficientBuffer = 122;
constexpr WinError kErrorInvalidName = 123;
constexpr WinError kErrorProcNotFound = 127;
constexpr WinError kErrorNegativeSeek = 131;
constexpr WinError kErrorDirNotEmpty = 145;
constexpr WinError kErrorBadPathname = 161;
// CreateFile also leaves this as the last error after a success, when kCreateAlways or kOpenAlways
// found the file already there. The returned handle therefore decides about failure, not this
// code.
constexpr WinError kErrorAlreadyExists = 183;
constexpr WinError kErrorBadExeFormat = 193;
constexpr WinError kErrorEnvVarNotFound = 203;
constexpr WinError kErrorFilenameExceedsRange = 206;
constexpr WinError kErrorNoData = 232;
// The buffer was too small for everything. For the volume bitmap and retrieval pointer queries the
// part that was returned is valid, and the caller goes on from where it ends.
constexpr WinError kErrorMoreData = 234;
constexpr WinError kErrorWaitTimeout = 258;
// The normal end of a registry enumeration. It has the same number as kStillActive, which is a
// process exit code, so the two are told apart only by the call that gave them.
constexpr WinError kErrorNoMoreItems = 259;
constexpr WinError kErrorDirectory = 267;
constexpr WinError kErrorNotOwner = 288;
constexpr WinError kErrorInvalidAddress = 487;
constexpr WinError kErrorNoAccess = 998;
constexpr WinError kErrorInvalidFlags = 1004;
constexpr WinError kErrorNoToken = 1008;
constexpr WinError kErrorBadKey = 1010;
constexpr WinError kErrorKeyDeleted = 1018;
constexpr WinError kErrorNotAllAssigned = 1300;
// The SID given as an owner is not one the token may assign.
constexpr WinError kErrorInvalidOwner = 1307;
constexpr WinError kErrorInvalidSid = 1337;
constexpr WinError kErrorNoSuchPrivilege = 1313;
constexpr WinError kErrorPrivilegeNotHeld = 1314;
constexpr WinError kErrorInvalidThreadId = 1444;
// The service manager's answers.
constexpr WinError kErrorServiceRequestTimeout = 1053;
constexpr WinError kErrorServiceDoesNotExist = 1060;
constexpr WinError kErrorFailedServiceControllerConnect = 1063;
// Stands in a service's Win32 exit code to say that the real result is in the separate
// service-specific field.
constexpr WinError kErrorServiceSpecificError = 1066;
constexpr WinError kErrorProcessAborted = 1067;
constexpr WinError kErrorServiceMarkedForDelete = 1072;
constexpr WinError kErrorServiceExists = 1073;
constexpr WinError kErrorDuplicateServiceName = 1078;
// InitiateSystemShutdown(Ex) while a shutdown is already under way.
constexpr WinError kErrorShutdownInProgress = 1115;
// The image has no resources at all. The codes 1813, 1814 and 1815 narrow the miss down to the
// type, the name and the language.
constexpr WinError kErrorResourceDataNotFound = 1812;
// EFS: ERROR_ENCRYPTION_FAILED, ERROR_DECRYPTION_FAILED, ERROR_FILE_READ_ONLY.
constexpr WinError kErrorEncryptionFailed = 6000;
constexpr WinError kErrorDecryptionFailed = 6001;
constexpr WinError kErrorFileReadOnly = 6009;
constexpr WinError kErrorResourceTypeNotFound = 1813;
constexpr WinError kErrorResourceNameNotFound = 1814;
constexpr WinError kErrorResourceLangNotFound = 1815;
// A success that is not zero: the work was done but takes effect after a restart. A plain test
// against kErrorSuccess would count it as a failure.
constexpr WinError kErrorSuccessRebootRequired = 3010;

// ---- Waits and process exit -------------------------------------------------
constexpr std::uint32_t kWaitObject0 = 0;
// The wait ended because the thread owning a mutex exited without releasing it. The waiter now
// owns the mutex, but the data it guards may be half changed.
constexpr std::uint32_t kWaitAbandoned = 0x80;
constexpr std::uint32_t kWaitTimeout = 258;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
// A timeout passed to a wait. It has the same bits as kWaitFailed, which is a wait's result, so
// the two must not be mixed up.
constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
// GetExitCodeProcess answers this while the process runs.
constexpr std::uint32_t kStillActive = 259;

// ---- File attributes ------------------------------------------------------
constexpr std::uint32_t kFileAttributeReadOnly = 0x01;
constexpr std::uint32_t kFileAttributeHidden = 0x02;
constexpr std::uint32_t kFileAttributeSystem = 0x04;
constexpr std::uint32_t kFileAttributeDirectory = 0x10;
constexpr std::uint32_t kFileAttributeArchive = 0x20;
constexpr std::uint32_t kFileAttributeDevice = 0x40;
// Only ever reported alone: "no other attribute is set".
constexpr std::uint32_t kFileAttributeNormal = 0x80;
constexpr std::uint32_t kFileAttributeTemporary = 0x100;
// A junction or another reparse point: the folder's contents lie elsewhere.
constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
// Reported by the file system and not changed by setting attributes; kFsctlSetCompression is what
// switches it.
constexpr std::uint32_t kFileAttributeCompressed = 0x800;
// Stored encrypted (EFS): the sectors on the disk are not the file's bytes.
constexpr std::uint32_t kFileAttributeEncrypted = 0x4000;
// Has every bit set, so it must be ruled out by equality before single bits are tested. Otherwise
// a missing path would pass as a folder, because 0xFFFFFFFF & 0x10 is not zero.
constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// ---- Access masks ---------------------------------------------------------
constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kGenericExecute = 0x20000000;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kDelete = 0x00010000;
constexpr std::uint32_t kSynchronize = 0x00100000;
constexpr std::uint32_t kFileReadData = 0x0001;
constexpr std::uint32_t kFileWriteData = 0x0002;
constexpr std::uint32_t kFileAppendData = 0x0004;
constexpr std::uint32_t kFileReadAttributes = 0x0080;
constexpr std::uint32_t kFileWriteAttributes = 0x0100;
// The sum of the standard rights 0x000F0000, kSynchronize 0x00100000 and the nine file-specific
// bits 0x1FF.
constexpr std::uint32_t kFileAllAccess = 0x001F01FF;
// A folder's rights of the same bits: creating files (kFileWriteData) and
// folders (kFileAppendData) in it, deleting what it holds.
constexpr std::uint32_t kFileAddFile = 0x0002;
constexpr std::uint32_t kFileAddSubdirectory = 0x0004;
constexpr std::uint32_t kFileWriteEa = 0x0010;
// Held on a folder, this allows its entries to be deleted even where an entry's own access list
// does not grant kDelete.
constexpr std::uint32_t kFileDeleteChild = 0x0040;
constexpr std::uint32_t kWriteDac = 0x00040000;
constexpr std::uint32_t kWriteOwner = 0x00080000;

// Access-list entries (ACE_HEADER): types and inheritance flags.
constexpr std::uint8_t kAccessAllowedAceType = 0;
// Windows walks a list from the top and stops once the request is decided, so explicit deny
// entries belong before the allow entries they are meant to override.
constexpr std::uint8_t kAccessDeniedAceType = 1;
constexpr std::uint8_t kObjectInheritAce = 0x01;
// This flag passes an entry on to subfolders and kObjectInheritAce passes it on to files. A whole
// tree needs both, 0x01 | 0x02 = 0x03.
constexpr std::uint8_t kContainerInheritAce = 0x02;
constexpr std::uint8_t kNoPropagateInheritAce = 0x04;
// The entry only serves as a pattern for children and has no effect on the object that carries it.
constexpr std::uint8_t kInheritOnlyAce = 0x08;
constexpr std::uint8_t kInheritedAce = 0x10;

// Sharing modes.
constexpr std::uint32_t kFileShareRead = 0x1;
constexpr std::uint32_t kFileShareWrite = 0x2;
// Lets others rename as well as delete the file while this handle is open.
constexpr std::uint32_t kFileShareDelete = 0x4;

// Create dispositions.
constexpr std::uint32_t kCreateNew = 1;
// Empties a file that already exists, unlike kOpenAlways, which keeps its contents.
constexpr std::uint32_t kCreateAlways = 2;
constexpr std::uint32_t kOpenExisting = 3;
constexpr std::uint32_t kOpenAlways = 4;
constexpr std::uint32_t kTruncateExisting = 5;

// Flags beside the attributes in CreateFile's flags word.
constexpr std::uint32_t kFileFlagWriteThrough = 0x80000000;
// File offsets and transfer lengths must then be multiples of the sector size, and the buffer must
// be aligned to match.
constexpr std::uint32_t kFileFlagNoBuffering = 0x20000000;
// CreateFile needs this flag to open a folder.
constexpr std::uint32_t kFileFlagBackupSemantics = 0x02000000;

// Seek origins.
constexpr std::uint32_t kFileBegin = 0;
constexpr std::uint32_t kFileCurrent = 1;
// Distances are signed for this origin and for kFileCurrent. A move that would end before byte 0
// fails with kErrorNegativeSeek.
constexpr std::uint32_t kFileEnd = 2;

// MoveFileEx flags.
constexpr std::uint32_t kMoveFileReplaceExisting = 0x1;
constexpr std::uint32_t kMoveFileCopyAllowed = 0x2;
// Queues the move for the next start, which takes administrator rights. It cannot be combined with
// kMoveFileCopyAllowed, so source and target must be on the same volume.
constexpr std::uint32_t kMoveFileDelayUntilReboot = 0x4;
constexpr std::uint32_t kMoveFileWriteThrough = 0x8;

// File mappings.
constexpr std::uint32_t kPageReadOnly = 0x02;
constexpr std::uint32_t kPageReadWrite = 0x04;
constexpr std::uint32_t kFileMapWrite = 0x0002;
constexpr std::uint32_t kFileMapRead = 0x0004;
constexpr std::uint32_t kFileMapAllAccess = 0x000F001F;

// Volume information flags.
constexpr std::uint32_t kFileCaseSensitiveSearch = 0x01;
constexpr std::uint32_t kFileCasePreservedNames = 0x02;
constexpr std::uint32_t kFileUnicodeOnDisk = 0x04;
// Set where the volume stores access lists, as NTFS does and FAT does not. Without it, permissions
// given to a file are not kept.
constexpr std::uint32_t kFilePersistentAcls = 0x00000008;
constexpr std::uint32_t kFileFileCompression = 0x10;

// Shell folder ids (SHGetFolderPath).
constexpr std::uint32_t kCsidlCommonAppData = 0x0023;
// Combined with a folder id to create the folder when it is missing: 0x8000 | 0x0023 = 0x8023.
constexpr std::uint32_t kCsidlFlagCreate = 0x8000;

// ---- Device and file-system control codes ----------------------------------
constexpr std::uint32_t kIoctlDiskGetDriveGeometry = 0x00070000;
// Control codes pack device type, required access, function and transfer method as (device << 16)
// | (access << 14) | (function << 2) | method. Here 0x00074004 is device 7, access 1 (read),
// function 1, method 0.
constexpr std::uint32_t kIoctlDiskGetPartitionInfo = 0x00074004;
constexpr std::uint32_t kIoctlStorageGetDeviceNumber = 0x002D1080;
// DEVICE_TYPE of a disk, as IOCTL_STORAGE_GET_DEVICE_NUMBER answers it.
constexpr std::uint32_t kFileDeviceDisk = 0x00000007;
constexpr std::uint32_t kFsctlLockVolume = 0x00090018;
constexpr std::uint32_t kFsctlUnlockVolume = 0x0009001C;
constexpr std::uint32_t kFsctlGetCompression = 0x0009003C;
constexpr std::uint32_t kFsctlGetVolumeBitmap = 0x0009006F;
constexpr std::uint32_t kFsctlGetRetrievalPointers = 0x00090073;
constexpr std::uint32_t kFsctlMoveFile = 0x00090074;
// The access field is 3 (0xC040 >> 14), so the handle needs both read and write data access, even
// to turn compression off.
constexpr std::uint32_t kFsctlSetCompression = 0x0009C040;
constexpr std::uint16_t kCompressionFormatNone = 0;
constexpr std::uint16_t kCompressionFormatDefault = 1;

// ---- NTSTATUS ---------------------------------------------------------------
constexpr NtStatus kStatusSuccess = 0;
// A warning, with top bits 10 rather than the 11 of an error: the buffer holds valid but
// incomplete data. It is still negative as a signed number, so it has to be checked before a
// general "less than zero" test.
constexpr NtStatus kStatusBufferOverflow = static_cast<NtStatus>(0x80000005);
constexpr NtStatus kStatusNoMoreFiles = static_cast<NtStatus>(0x80000006);
constexpr NtStatus kStatusUnsuccessful = static_cast<NtStatus>(0xC0000001);
constexpr NtStatus kStatusNotImplemented = static_cast<NtStatus>(0xC0000002);
constexpr NtStatus kStatusInvalidHandle = static_cast<NtStatus>(0xC0000008);
constexpr NtStatus kStatusInvalidParameter = static_cast<NtStatus>(0xC000000D);
constexpr NtStatus kStatusInvalidDeviceRequest = static_cast<NtStatus>(0xC0000010);
constexpr NtStatus kStatusEndOfFile = static_cast<NtStatus>(0xC0000011);
constexpr NtStatus kStatusNoMemory = static_cast<NtStatus>(0xC0000017);
constexpr NtStatus kStatusAlreadyCommitted = static_cast<NtStatus>(0xC0000021);
constexpr NtStatus kStatusAccessDenied = static_cast<NtStatus>(0xC0000022);
constexpr NtStatus kStatusBufferTooSmall = static_cast<NtStatus>(0xC0000023);
constexpr NtStatus kStatusDiskFull = static_cast<NtStatus>(0xC000007F);
constexpr NtStatus kStatusInsufficientResources = static_cast<NtStatus>(0xC000009A);
constexpr NtStatus kStatusNotSupported = static_cast<NtStatus>(0xC00000BB);
constexpr NtStatus kStatusProcedureNotFound = static_cast<NtStatus>(0xC000007A);

// ---- HRESULT ----------------------------------------------------------------
constexpr HResult kSOk = 0;
// Not negative, so it passes a sign test as success. Code that cares about the difference from
// kSOk must compare the value itself.
constexpr HResult kSFalse = 1;
constexpr HResult kENotImpl = static_cast<HResult>(0x80004001);
constexpr HResult kENoInterface = static_cast<HResult>(0x80004002);
constexpr HResult kEPointer = static_cast<HResult>(0x80004003);
constexpr HResult kEFail = static_cast<HResult>(0x80004005);
// The same as HResultFromWin32(kErrorOutOfMemory), 14 being 0xE. kEInvalidArg likewise carries
// kErrorInvalidParameter, 87 being 0x57.
constexpr HResult kEOutOfMemory = static_cast<HResult>(0x8007000E);
constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057);
constexpr HResult kDispETypeMismatch = static_cast<HResult>(0x80020005);
// The thread already joined COM under the other threading model. COM is usable, but this failed
// call must not be matched by a CoUninitialize.
constexpr HResult kRpcEChangedMode = static_cast<HResult>(0x80010106);
// Process-wide COM security was already set, explicitly or by COM itself, and can be set only
// once.
constexpr HResult kRpcETooLate = static_cast<HResult>(0x80010119);
constexpr HResult kCoENotInitialized = static_cast<HResult>(0x800401F0);
constexpr HResult kRegdbEClassNotReg = static_cast<HResult>(0x80040154);
constexpr HResult kWbemSNoError = 0;
// From an enumerator's Next, fewer objects came than were asked for, which marks the end of the
// results. This and kWbemSTimedOut are both positive, so a sign test alone would not end the loop.
constexpr HResult kWbemSFalse = 1;
constexpr HResult kWbemSTimedOut = 0x00040004;
constexpr HResult kWbemEFailed = static_cast<HResult>(0x80041001);
constexpr HResult kWbemENotFound = static_cast<HResult>(0x80041002);
constexpr HResult kWbemEAccessDenied = static_cast<HResult>(0x80041003);
constexpr HResult kWbemETypeMismatch = static_cast<HResult>(0x80041005);
constexpr HResult kWbemEInvalidParameter = static_cast<HResult>(0x80041008);
constexpr HResult kWbemENotSupported = static_cast<HResult>(0x8004100C);
constexpr HResult kWbemEInvalidNamespace = static_cast<HResult>(0x8004100E);
constexpr HResult kWbemEInvalidClass = static_cast<HResult>(0x80041010);
constexpr HResult kWbemEInvalidQuery = static_cast<HResult>(0x80041017);
constexpr HResult kWbemEInvalidQueryType = static_cast<HResult>(0x80041018);
constexpr HResult kWbemEInvalidMethod = static_cast<HResult>(0x8004102E);

// Puts the code's low 16 bits under the Win32 facility with the failure bit set:
// kErrorAccessDenied, 5, becomes 0x80070005. Zero is handled apart because it would otherwise turn
// into 0x80070000, a failure. Bits above the low 16 are dropped, so the argument should be a plain
// Win32 code and not an HRESULT.
constexpr HResult HResultFromWin32(WinError error) {
  return error == 0 ? 0
                    : static_cast<HResult>((error & 0xFFFF) | 0x80070000u);
}

// COM and WMI call parameters.
constexpr std::uint32_t kCoInitMultithreaded = 0x0;
constexpr std::uint32_t kRpcCAuthnLevelDefault = 0;
constexpr std::uint32_t kRpcCAuthnLevelCall = 3;
constexpr std::uint32_t kRpcCImpLevelImpersonate = 3;
constexpr std::uint32_t kRpcCAuthnWinNt = 10;
constexpr std::uint32_t kRpcCAuthzNone = 0;
constexpr std::uint32_t kEoacNone = 0;
constexpr std::int32_t kWbemFlagReturnImmediately = 0x10;
// Results can be read once and not rewound, which lets WMI release each object after it is
// delivered. It is commonly paired with kWbemFlagReturnImmediately.
constexpr std::int32_t kWbemFlagForwardOnly = 0x20;
constexpr std::int32_t kWbemInfinite = -1;

// ---- Registry ---------------------------------------------------------------
constexpr std::uint32_t kKeyQueryValue = 0x0001;
constexpr std::uint32_t kKeySetValue = 0x0002;
constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
constexpr std::uint32_t kKeyNotify = 0x0010;
constexpr std::uint32_t kKeyCreateLink = 0x0020;
// Registry views for a 32-bit program on 64-bit Windows. Ignored on 32-bit
// Windows.
constexpr std::uint32_t kKeyWow64_64Key = 0x0100;
// Selects the 32-bit view and must not be combined with kKeyWow64_64Key.
constexpr std::uint32_t kKeyWow64_32Key = 0x0200;
constexpr std::uint32_t kKeyRead = 0x00020019;
// Made of 0x00020000 | kKeySetValue | kKeyCreateSubKey. It does not include kKeyQueryValue, so a
// key opened with it alone cannot be read back.
constexpr std::uint32_t kKeyWrite = 0x00020006;
constexpr std::uint32_t kKeyAllAccess = 0x000F003F;
constexpr std::uint32_t kRegOptionNonVolatile = 0;
// The key lives in memory and is gone after a restart.
constexpr std::uint32_t kRegOptionVolatile = 1;
constexpr std::uint32_t kRegCreatedNewKey = 1;
constexpr std::uint32_t kRegOpenedExistingKey = 2;
constexpr std::uint32_t kRegNone = 0;
// The stored data need not end in a null character, so a reader has to go by the returned size.
constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegExpandSz = 2;
constexpr std::uint32_t kRegBinary = 3;
constexpr std::uint32_t kRegDword = 4;
// Several null-terminated strings in a row, closed by one more null.
constexpr std::uint32_t kRegMultiSz = 7;

// ---- Processes --------------------------------------------------------------
constexpr std::uint32_t kDetachedProcess = 0x00000008;
constexpr std::uint32_t kCreateNewConsole = 0x00000010;
// Tells CreateProcess that the environment block is UTF-16; without it the block is read as ANSI
// text.
constexpr std::uint32_t kCreateUnicodeEnvironment = 0x00000400;
constexpr std::uint32_t kCreateDefaultErrorMode = 0x04000000;
constexpr std::uint32_t kCreateNoWindow = 0x08000000;
constexpr std::uint32_t kStartfUseShowWindow = 0x00000001;
// The handles given must be inheritable, and the process must be created with handle inheritance
// on.
constexpr std::uint32_t kStartfUseStdHandles = 0x00000100;
constexpr std::uint16_t kSwHide = 0;
constexpr std::uint16_t kSwShowNormal = 1;

// ---- Tokens, privileges, restart --------------------------------------------
constexpr std::uint32_t kTokenQuery = 0x0008;
constexpr std::uint32_t kTokenAdjustPrivileges = 0x0020;
constexpr std::uint32_t kSePrivilegeEnabledByDefault = 0x00000001;
constexpr std::uint32_t kSePrivilegeEnabled = 0x00000002;
constexpr char16_t kSeShutdownName[] = u"SeShutdownPrivilege";
constexpr char16_t kSeBackupName[] = u"SeBackupPrivilege";
constexpr char16_t kSeRestoreName[] = u"SeRestorePrivilege";
constexpr char16_t kSeSystemEnvironmentName[] = u"SeSystemEnvironmentPrivilege";
// Zero is the absence of the other actions and not a bit, so it cannot be tested with a mask.
constexpr std::uint32_t kEwxLogoff = 0x0;
constexpr std::uint32_t kEwxShutdown = 0x1;
constexpr std::uint32_t kEwxReboot = 0x2;
// Programs are closed without being asked, so unsaved work in them is lost.
constexpr std::uint32_t kEwxForce = 0x4;
constexpr std::uint32_t kEwxPowerOff = 0x8;
// Shutdown reasons (SHTDN_REASON_*).
constexpr std::uint32_t kShtdnReasonMajorApplication = 0x00040000;
constexpr std::uint32_t kShtdnReasonMinorInstallation = 0x00000002;
// Reasons are combined by OR: planned, application and installation give 0x80000000 | 0x00040000 |
// 0x00000002 = 0x80040002.
constexpr std::uint32_t kShtdnReasonFlagPlanned = 0x80000000;

// ---- Window stations ----------------------------------------------------------
// USEROBJECTFLAGS.dwFlags of a window station: set only for the one whose
// desktops a user sees (WinSta0 of the console or a remote session).
constexpr std::uint32_t kWsfVisible = 0x1;

// ---- Services ---------------------------------------------------------------------
// Access rights to the service manager and to one service.
constexpr std::uint32_t kScManagerConnect = 0x0001;
constexpr std::uint32_t kScManagerCreateService = 0x0002;
// Shares its number with kScManagerConnect. Which right the bit means depends on whether the
// handle is a service's or the manager's.
constexpr std::uint32_t kServiceQueryConfig = 0x0001;
constexpr std::uint32_t kServiceQueryStatus = 0x0004;
// A service of its own process, started by the manager at system start,
// whose failure to start is logged and otherwise ignored.
constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
constexpr std::uint32_t kServiceAutoStart = 2;
constexpr std::uint32_t kServiceDemandStart = 3;
constexpr std::uint32_t kServiceErrorIgnore = 0;
constexpr std::uint32_t kServiceErrorNormal = 1;
// SERVICE_STATUS.dwCurrentState.
constexpr std::uint32_t kServiceStopped = 1;
constexpr std::uint32_t kServiceStartPending = 2;
constexpr std::uint32_t kServiceRunning = 4;

// ---- Version and power ------------------------------------------------------
constexpr std::uint32_t kVerPlatformWin32s = 0;
constexpr std::uint32_t kVerPlatformWin32Windows = 1;
// Check the platform before the version numbers: Windows 95 and Windows NT 4.0 both report major
// version 4.
constexpr std::uint32_t kVerPlatformWin32Nt = 2;
constexpr std::uint8_t kAcLineOffline = 0;
constexpr std::uint8_t kAcLineOnline = 1;
constexpr std::uint8_t kAcLineUnknown = 255;

// ---- Message boxes ----------------------------------------------------------
constexpr std::uint32_t kMbOk = 0x0;
constexpr std::uint32_t kMbOkCancel = 0x1;
constexpr std::uint32_t kMbAbortRetryIgnore = 0x2;
constexpr std::uint32_t kMbYesNoCancel = 0x3;
constexpr std::uint32_t kMbYesNo = 0x4;
constexpr std::uint32_t kMbRetryCancel = 0x5;
constexpr std::uint32_t kMbCancelTryContinue = 0x6;
// The button sets are numbers in the low four bits and not flags: kMbYesNoCancel, 3, equals
// kMbOkCancel | kMbAbortRetryIgnore. Mask first, then compare. For the style 0x124, this mask
// gives 4 (kMbYesNo), kMbIconMask gives 0x20 (kMbIconQuestion) and kMbDefMask gives 0x100
// (kMbDefButton2).
constexpr std::uint32_t kMbTypeMask = 0xF;
constexpr std::uint32_t kMbIconError = 0x10;  // also MB_ICONHAND, MB_ICONSTOP
constexpr std::uint32_t kMbIconQuestion = 0x20;
// Equals kMbIconError | kMbIconQuestion, so testing for either of those bits would match a warning
// too.
constexpr std::uint32_t kMbIconWarning = 0x30;  // also MB_ICONEXCLAMATION
constexpr std::uint32_t kMbIconInformation = 0x40;  // also MB_ICONASTERISK
constexpr std::uint32_t kMbIconMask = 0xF0;
constexpr std::uint32_t kMbDefButton1 = 0x000;
constexpr std::uint32_t kMbDefButton2 = 0x100;
constexpr std::uint32_t kMbDefButton3 = 0x200;
constexpr std::uint32_t kMbDefButton4 = 0x300;
constexpr std::uint32_t kMbDefMask = 0xF00;
constexpr std::uint32_t kMbSystemModal = 0x1000;
constexpr std::uint32_t kMbTaskModal = 0x2000;
constexpr std::uint32_t kMbSetForeground = 0x10000;
constexpr std::uint32_t kMbTopmost = 0x40000;
constexpr int kIdOk = 1;
// Also the answer when the user presses Esc or closes a box that has a Cancel button.
constexpr int kIdCancel = 2;
constexpr int kIdAbort = 3;
constexpr int kIdRetry = 4;
constexpr int kIdIgnore = 5;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;
// The answer of kMbCancelTryContinue boxes, distinct from kIdRetry, which comes from the older
// button sets.
constexpr int kIdTryAgain = 10;
constexpr int kIdContinue = 11;

// ---- Resources --------------------------------------------------------------
constexpr std::uint16_t kRtString = 6;
constexpr std::uint16_t kRtRcData = 10;
// Primary language 9 with sublanguage 1, as MakeLangId(0x09, 0x01) gives it.
constexpr LangId kLangEnglishUs = 0x0409;

}  // namespace qb
