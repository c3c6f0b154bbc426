// The one place where <windows.h> enters the Win32 adapter.
//
// The programs must load on Windows 2000, which resolves every import at
// load time. _WIN32_WINNT is therefore Windows 2000's (0x0500), so that
// newer calls are not even declared; the few that a later Windows needs
// are looked up at run time (GetProcAddress) with a defined answer where
// they are absent. The import check in the tests holds the whole program,
// its runtime included, to the same rule.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0500
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>

#include "windows_names.h"
