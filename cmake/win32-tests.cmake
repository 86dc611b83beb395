# The Windows side of the tests, included from tests/CMakeLists.txt after
# the suites.
#
# A Windows program finds the DLLs it imports in its own directory first,
# so everything the test programs load is copied beside them, into
# ZQ_WIN32_TEST_DIR: the shipped ZqSongCache.dll, the fake host libraries
# (ZqLib.dll, ZqLog.dll, ... : the names the library imports from), the
# cross compiler's C++ runtime (the one build of the standard library that
# the test programs and ZqSongCache.dll share) and zlib. The tests then run
# under wine (CMAKE_CROSSCOMPILING_EMULATOR, see cmake/mingw-w64-i686.cmake)
# in a wine prefix that the build creates once, before any test starts.

set(ZQ_WIN32_TEST_DIR ${CMAKE_BINARY_DIR}/bin)

# The test programs: every executable of the suites under tests/ (not
# those of GoogleTest's own build).
function(zq_collect_executables dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    cmake_path(IS_PREFIX CMAKE_CURRENT_SOURCE_DIR ${subdir} NORMALIZE inside)
    if(inside)
      zq_collect_executables(${subdir} more)
      list(APPEND found ${more})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
zq_collect_executables(${CMAKE_CURRENT_SOURCE_DIR} zq_test_programs)

# The runtime DLLs of the cross compiler, and zlib's.
set(zq_runtime_dlls)
foreach(dll IN ITEMS libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll zlib1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${dll} not found beside ${CMAKE_CXX_COMPILER} "
                        "(Debian: g++-mingw-w64-i686, libz-mingw-w64-dev)")
  endif()
  file(REAL_PATH "${path}" path)
  list(APPEND zq_runtime_dlls ${path})
endforeach()

# The DLLs built here.
set(zq_built_dlls ZqSongCache ${ZQ_FAKEHOST_LIBRARIES})
set(zq_built_dll_files)
foreach(target IN LISTS zq_built_dlls)
  list(APPEND zq_built_dll_files $<TARGET_FILE:${target}>)
endforeach()

# Copies every DLL beside the test programs at each build (only what
# changed is written).
add_custom_target(ZqWin32TestRuntime ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZQ_WIN32_TEST_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          ${zq_built_dll_files} ${zq_runtime_dlls} ${ZQ_WIN32_TEST_DIR}
  COMMENT "Copying the DLLs beside the test programs"
  VERBATIM)
add_dependencies(ZqWin32TestRuntime ${zq_built_dlls})

# wine creates its prefix on its first start, which takes a while: that
# happens here, once, rather than in parallel tests racing each other.
# Mono and Gecko are left out: console programs need neither.
if(CMAKE_CROSSCOMPILING_EMULATOR AND ZQ_WINEPREFIX)
  find_program(ZQ_WINESERVER wineserver)
  set(zq_wine_env ${ZQ_ENV} WINEPREFIX=${ZQ_WINEPREFIX} WINEDEBUG=-all)
  set(zq_wine_stamp ${ZQ_WINEPREFIX}/zq-prefix-ready)
  add_custom_command(OUTPUT ${zq_wine_stamp}
    COMMAND ${zq_wine_env} "WINEDLLOVERRIDES=mscoree,mshtml=" ${ZQ_WINE} wineboot -i
    COMMAND ${zq_wine_env} ${ZQ_WINESERVER} -w
    COMMAND ${CMAKE_COMMAND} -E touch ${zq_wine_stamp}
    COMMENT "Creating the wine prefix ${ZQ_WINEPREFIX}"
    VERBATIM)
  add_custom_target(ZqWinePrefix ALL DEPENDS ${zq_wine_stamp})
  add_dependencies(ZqWin32TestRuntime ZqWinePrefix)
else()
  message(WARNING "wine not found: the Windows tests are built but cannot run here")
endif()

foreach(program IN LISTS zq_test_programs)
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZQ_WIN32_TEST_DIR})
  add_dependencies(${program} ZqWin32TestRuntime)
endforeach()
