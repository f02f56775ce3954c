# Cross build for 64-bit Windows with Debian's MinGW-w64 toolchain. The -posix compilers bring
# std::thread and std::mutex. Programs and tests run under Wine (wine64) when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELLIMAR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELLIMAR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELLIMAR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELLIMAR_MINGW_TRIPLE}-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)

# Libraries and headers come from the MinGW sysroot and from prefixes given in CMAKE_PREFIX_PATH
# (the cross-built libjpeg-turbo); programs (moc, nasm) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VELLIMAR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime of the compiler is linked in, so a program needs no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian's wine64 package keeps its loader in /usr/lib/wine; the wine package adds /usr/bin/wine.
find_program(VELLIMAR_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(VELLIMAR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELLIMAR_WINE})
endif()
