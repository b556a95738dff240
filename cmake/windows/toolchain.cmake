# SPDX-License-Identifier: MIT
# Windows on x86-64, built on Debian with mingw-w64 (the posix thread model,
# for std::thread in the tests and the tool) and run there under wine
# (cmake/windows/wine), which ctest and the tests use as the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(kestro_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kestro_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kestro_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${kestro_mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${kestro_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine)
