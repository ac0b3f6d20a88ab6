# Cross-building for 64-bit Windows with Debian's MinGW-w64 (posix threads:
# GoogleTest needs them). Libraries built for the target are looked for in
# the toolchain's own tree and under CMAKE_PREFIX_PATH only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs built for the target run under Wine here (tests, discovery).
find_program(MORVALIN_WINE NAMES wine64 wine)
if(MORVALIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVALIN_WINE})
endif()
