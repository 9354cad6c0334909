# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (posix thread
# model: the win32 one has no std::thread or std::mutex). Libraries come from
# the system's MinGW folder and from the prefix that scripts/windows-deps.sh
# fills, named by VD_WINDOWS_PREFIX (a cache entry or the environment); the
# build machine's own headers and libraries are never searched.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VD_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VD_MINGW_TRIPLE}-windres)

if(NOT VD_WINDOWS_PREFIX AND DEFINED ENV{VD_WINDOWS_PREFIX})
  set(VD_WINDOWS_PREFIX "$ENV{VD_WINDOWS_PREFIX}")
endif()
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VD_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${VD_MINGW_TRIPLE})
if(VD_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${VD_WINDOWS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not hand out the build machine's .pc files (and with them
# /usr/include).
if(VD_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${VD_WINDOWS_PREFIX}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${VD_MINGW_TRIPLE}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")

# Everything linked in: no MinGW runtime DLLs beside the executable (without
# them a dynamically linked program exits silently).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# FindZLIB would take the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
