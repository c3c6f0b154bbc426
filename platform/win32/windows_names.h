// <windows.h> turns many Win32 names into macros (CreateFile becomes
// CreateFileW). The ports use those names for their methods, so the one
// Win32 file that includes <windows.h> includes this header right after
// it; the adapter then calls the Windows functions by their W names.
// In every other file the names are not macros and this header does nothing.
#pragma once

#undef CopyFile
#undef DecryptFile
#undef CreateDirectory
#undef CreateEvent
#undef CreateFile
#undef CreateFileMapping
#undef CreateMutex
#undef CreateProcess
#undef CreateService
#undef DeleteFile
#undef FindFirstFile
#undef FindNextFile
#undef FindResource
#undef GetCurrentDirectory
#undef GetDiskFreeSpace
#undef GetEnvironmentVariable
#undef GetFileAttributes
#undef GetFirmwareEnvironmentVariable
#undef GetFullPathName
#undef GetModuleFileName
#undef GetObject
#undef GetShortPathName
#undef GetSystemDirectory
#undef GetTempPath
#undef GetVersionEx
#undef GetVolumeInformation
#undef GetWindowsDirectory
#undef InitiateSystemShutdown
#undef InitiateSystemShutdownEx
#undef LookupPrivilegeValue
#undef MessageBox
#undef MoveFileEx
#undef OpenService
#undef PostThreadMessage
#undef RemoveDirectory
#undef SetCurrentDirectory
#undef SetEnvironmentVariable
#undef SetFileAttributes
