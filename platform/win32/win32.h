// The one place where <windows.h> enters the Win32 adapter.
//
// _WIN32_WINNT is fixed here because mingw-w64 defaults to an old value;
// the calls that exist only on newer Windows are looked up at run time
// instead of imported, so the programs still load on Windows 2000 and XP.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>

#include "qb/windows_names.h"
