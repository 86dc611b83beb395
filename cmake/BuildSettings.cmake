# The settings that every target of this project builds with, kept on the
# targets: the language level, the warnings, the sanitizers and their
# runtime options. Nothing here changes the flags of a project that includes
# this one with add_subdirectory, nor of GoogleTest when a cross build
# compiles it from its sources.
#
# ZqBuildSettings carries the compile and link flags. zq_apply_build_settings()
# links it (privately) into every target that this project's directories
# define, so that a target added to any CMakeLists.txt gets the settings
# without naming them; it is called once, after the last add_subdirectory.
#
# Sanitizers: ZQ_SANITIZE lists them (the asan and tsan presets of
# CMakePresets.json set it; ZQ_FUZZ implies address,undefined). Their
# runtime options are compiled into every executable of such a build
# (cmake/SanitizerOptions.cpp), so that ctest, scripts/check.sh and a test
# program started by hand run with the same ones. An option set in the
# environment (ASAN_OPTIONS=...) still overrides the built-in value.
#
# Thread-safety analysis: ZQ_THREAD_SAFETY_ANALYSIS (ON by default) adds
# clang's -Wthread-safety to clang builds; other compilers do not get it.

set(ZQ_ASAN_OPTIONS "detect_leaks=1:abort_on_error=1")
set(ZQ_UBSAN_OPTIONS "print_stacktrace=1:halt_on_error=1")
set(ZQ_TSAN_OPTIONS "halt_on_error=1:second_deadlock_stack=1")

add_library(ZqBuildSettings INTERFACE)
target_compile_features(ZqBuildSettings INTERFACE cxx_std_17)
target_compile_options(ZqBuildSettings INTERFACE -Wall -Wextra)
if(ZQ_WERROR)
  target_compile_options(ZqBuildSettings INTERFACE -Werror)
endif()
if(ZQ_THREAD_SAFETY_ANALYSIS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(ZqBuildSettings INTERFACE -Wthread-safety)
endif()

set(zq_sanitize "${ZQ_SANITIZE}")
if(ZQ_FUZZ)
  # Coverage for libFuzzer in every module the fuzz targets reach, and the
  # sanitizers everywhere, so that a fault inside the library is caught
  # where it happens.
  target_compile_options(ZqBuildSettings INTERFACE -fsanitize=fuzzer-no-link)
  if(NOT zq_sanitize)
    set(zq_sanitize address,undefined)
  endif()
endif()
if(zq_sanitize)
  target_compile_options(ZqBuildSettings INTERFACE
    -fsanitize=${zq_sanitize} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(ZqBuildSettings INTERFACE -fsanitize=${zq_sanitize})
  if(zq_sanitize MATCHES "undefined")
    # Not part of -fsanitize=undefined: an out-of-range conversion of a
    # double to an integer.
    target_compile_options(ZqBuildSettings INTERFACE -fsanitize=float-cast-overflow)
    target_link_options(ZqBuildSettings INTERFACE -fsanitize=float-cast-overflow)
  endif()
endif()
set(ZQ_SANITIZERS "${zq_sanitize}")

# clang links the sanitizer runtimes (and libFuzzer's coverage callbacks)
# into executables only, so a shared library of such a build has undefined
# references that the executable resolves; gcc links its shared runtime
# into the library itself.
if(zq_sanitize AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(ZQ_SHARED_LIBRARIES_COMPLETE FALSE)
else()
  set(ZQ_SHARED_LIBRARIES_COMPLETE TRUE)
endif()
unset(zq_sanitize)

# The targets defined in dir and the directories below it, as long as they
# are part of this project's source tree.
function(zq_collect_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${subdir} NORMALIZE inside)
    if(inside)
      zq_collect_targets(${subdir} more)
      list(APPEND found ${more})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(zq_apply_build_settings)
  zq_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(executables)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:ZqBuildSettings>)
    # Every module hides what it does not export on purpose.
    set_target_properties(${target} PROPERTIES
      CXX_STANDARD_REQUIRED ON
      CXX_EXTENSIONS OFF
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON
      POSITION_INDEPENDENT_CODE ON)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND executables ${target})
    endif()
  endforeach()
  if(ZQ_SANITIZERS AND executables)
    add_library(ZqSanitizerOptions OBJECT ${PROJECT_SOURCE_DIR}/cmake/SanitizerOptions.cpp)
    target_compile_definitions(ZqSanitizerOptions PRIVATE
      ZQ_ASAN_OPTIONS="${ZQ_ASAN_OPTIONS}"
      ZQ_UBSAN_OPTIONS="${ZQ_UBSAN_OPTIONS}"
      ZQ_TSAN_OPTIONS="${ZQ_TSAN_OPTIONS}")
    foreach(target IN LISTS executables)
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:ZqSanitizerOptions>)
    endforeach()
  endif()
endfunction()
