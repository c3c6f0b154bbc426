// Deleting a registry key in a chosen view on every Windows from 2000 on.
//
// RegDeleteKeyExW, which takes the view (KEY_WOW64_64KEY or _32KEY),
// exists from 64-bit XP and Vista on; importing it would keep the programs
// from loading on Windows 2000 and 32-bit XP. It is looked up at run time;
// where it is absent the Windows has one registry view only, and
// RegDeleteKeyW deletes the key in it.
#pragma once

#include <cstdint>
#include <string>

#include "qb/registry.h"

namespace qb::win32 {

// RegDeleteKeyExW(parent, subKey, viewFlags) where Windows has it and
// `lookUpDeleteKeyEx` is set; RegDeleteKeyW(parent, subKey) otherwise (the
// tests take that path on a Windows that has both).
WinError DeleteRegistryKey(RegKey parent, const std::u16string& subKey, std::uint32_t viewFlags,
                           bool lookUpDeleteKeyEx);

}  // namespace qb::win32
