# Cross-compiles for 32-bit Windows with Debian's mingw-w64 toolchain (the
# posix-threads variant, which std::thread needs).
#
#   cmake --preset win32            (or -DCMAKE_TOOLCHAIN_FILE=<this file>)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZQ_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZQ_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZQ_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZQ_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZQ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under wine (tests, gtest's test discovery), in a
# wine prefix of the build tree's own and with wine's debug channels off,
# through wine-run.sh (which runs a program again when wine itself died as
# the process exited). cmake/win32-tests.cmake creates the prefix once,
# during the build, so that parallel tests never race to create it.
find_program(ZQ_WINE wine)
find_program(ZQ_ENV env)
find_program(ZQ_SH sh)
if(ZQ_WINE AND ZQ_ENV AND ZQ_SH)
  set(ZQ_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${ZQ_ENV} WINEPREFIX=${ZQ_WINEPREFIX} WINEDEBUG=-all
      ${ZQ_SH} ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${ZQ_WINE})
endif()
