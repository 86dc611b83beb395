# The Windows side of the tests, included from tests/CMakeLists.txt after
# the suites.
#
# A Windows program finds the DLLs it imports in its own directory first.
# The test programs that link the fake host libraries therefore go into the
# fakes' directory, ZQ_FAKEHOST_DIR, and beside them go the shipped
# ZqSongCache.dll, the cross compiler's C++ runtime (the one build of the
# standard library that the programs and ZqSongCache.dll share) and zlib.
# ZqSongCache.dll then binds ZqLib.dll and the rest to the fakes, as it
# binds to the real ones inside a player. Other test programs (those of the
# real host libraries, when a Windows build makes them) stay where they are
# and get the runtime DLLs and the DLLs they load copied beside them: no
# fake ever lies beside them.
#
# The tests run under wine (CMAKE_CROSSCOMPILING_EMULATOR, see
# cmake/mingw-w64-i686.cmake) in a wine prefix that the build creates once,
# before any test starts.

# The executables of the suites under tests/ (not GoogleTest's own, which
# lies outside the project's tree): zq_collect_targets of
# cmake/BuildSettings.cmake, less what is no executable.
function(zq_collect_executables dir out)
  zq_collect_targets(${dir} targets)
  set(found)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The shared libraries built here that target loads: those it links,
# directly or through the libraries it links, and theirs.
function(zq_shared_libraries target out)
  set(pending ${target})
  set(seen)
  set(found)
  while(pending)
    list(POP_FRONT pending current)
    if(NOT TARGET ${current})
      continue()
    endif()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      set(current ${aliased})
    endif()
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    get_target_property(imported ${current} IMPORTED)
    if(type STREQUAL "SHARED_LIBRARY" AND NOT imported)
      list(APPEND found ${current})
    endif()
    set(properties INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND properties LINK_LIBRARIES)
    endif()
    foreach(property IN LISTS properties)
      get_target_property(links ${current} ${property})
      if(links)
        list(APPEND pending ${links})
      endif()
    endforeach()
  endwhile()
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

# The file names of the fakes: a real host library of the same name (when a
# build makes both) never goes beside a program that links the fakes.
set(zq_fake_names)
foreach(fake IN LISTS ZQ_FAKEHOST_LIBRARIES)
  get_target_property(name ${fake} OUTPUT_NAME)
  list(APPEND zq_fake_names ${name})
endforeach()

# Where each program goes, and the DLLs built here that go beside it.
set(zq_directories)
foreach(program IN LISTS zq_test_programs)
  zq_shared_libraries(${program} dlls)
  set(links_fakes FALSE)
  foreach(dll IN LISTS dlls)
    if(dll IN_LIST ZQ_FAKEHOST_LIBRARIES)
      set(links_fakes TRUE)
    endif()
  endforeach()
  if(links_fakes)
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZQ_FAKEHOST_DIR})
  endif()
  get_target_property(directory ${program} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT directory)
    set(directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  endif()
  if(directory STREQUAL ZQ_FAKEHOST_DIR AND NOT links_fakes)
    message(FATAL_ERROR "${program} links no fake but is built among them, in ${directory}")
  endif()
  string(MD5 key "${directory}")
  if(NOT directory IN_LIST zq_directories)
    list(APPEND zq_directories ${directory})
    set(zq_dlls_${key})
  endif()
  foreach(dll IN LISTS dlls)
    get_target_property(dll_directory ${dll} RUNTIME_OUTPUT_DIRECTORY)
    get_target_property(dll_name ${dll} OUTPUT_NAME)
    if(NOT dll_name)
      set(dll_name ${dll})
    endif()
    if(dll_directory STREQUAL directory)
      continue()  # built there
    endif()
    if(links_fakes AND dll_name IN_LIST zq_fake_names AND NOT dll IN_LIST ZQ_FAKEHOST_LIBRARIES)
      continue()  # the fake of that name serves
    endif()
    list(APPEND zq_dlls_${key} ${dll})
  endforeach()
endforeach()

# Copied at each build (only what changed is written).
set(zq_copy_commands)
set(zq_copied_targets)
foreach(directory IN LISTS zq_directories)
  string(MD5 key "${directory}")
  list(REMOVE_DUPLICATES zq_dlls_${key})
  set(files ${zq_runtime_dlls})
  foreach(dll IN LISTS zq_dlls_${key})
    list(APPEND files $<TARGET_FILE:${dll}>)
  endforeach()
  list(APPEND zq_copied_targets ${zq_dlls_${key}})
  list(APPEND zq_copy_commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${directory}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${files} ${directory})
endforeach()
add_custom_target(ZqWin32TestRuntime ALL
  ${zq_copy_commands}
  COMMENT "Copying the DLLs beside the test programs"
  VERBATIM)
if(zq_copied_targets)
  list(REMOVE_DUPLICATES zq_copied_targets)
  add_dependencies(ZqWin32TestRuntime ${zq_copied_targets})
endif()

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
  add_dependencies(${program} ZqWin32TestRuntime)
endforeach()
