# 32-bit Windows with Debian's mingw-w64, win32 thread model.
#
# The shipped programs must load on Windows 2000, which resolves every
# import at load time. The posix thread model links its threading runtime
# into every program (its C++ runtime and unwinder are built on it), and
# that runtime imports GetTickCount64 (Vista) and the vectored exception
# handler calls (XP). The win32 model's runtime imports only what Windows
# 2000 has; it has no std::thread or std::mutex, so the programs' threads
# are Win32 threads behind qb/threads.h.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
