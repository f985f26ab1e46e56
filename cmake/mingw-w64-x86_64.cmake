# Cross build for 64-bit Windows with Debian's mingw-w64 compilers, posix thread
# model (std::thread and std::mutex need it). Libraries come only from the mingw
# sysroot and from the prefix scripts/windows-deps.sh fills, never from Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_host}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_host}-windres)

if(NOT KESTO_WINDOWS_DEPS)
  if(DEFINED ENV{KESTO_WINDOWS_DEPS})
    set(KESTO_WINDOWS_DEPS $ENV{KESTO_WINDOWS_DEPS})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(KESTO_WINDOWS_DEPS $ENV{XDG_CACHE_HOME}/kesto-receiver/windows-deps)
  else()
    set(KESTO_WINDOWS_DEPS $ENV{HOME}/.cache/kesto-receiver/windows-deps)
  endif()
endif()
set(KESTO_WINDOWS_DEPS ${KESTO_WINDOWS_DEPS} CACHE PATH "Prefix of the Windows libraries (scripts/windows-deps.sh)")
# try_compile projects see the toolchain file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_host} ${KESTO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${KESTO_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Static libraries everywhere: the program then needs only Windows' own DLLs.
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
set(Boost_NO_BOOST_CMAKE ON)
