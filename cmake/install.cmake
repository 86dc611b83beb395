# Installs the library, the host libraries, their headers, the songcache
# host with its man page and sample catalog, a CMake package
# (find_package(ZqSongCache)) and pkg-config files. Components: Runtime (the
# shared libraries under their sonames, songcache and its data) and
# Development (headers, development symlinks, packages). Uninstalling:
# cmake --build BUILD --target uninstall removes what the last install of
# BUILD wrote (install_manifest.txt).
include(CMakePackageConfigHelpers)

foreach(hostlib IN LISTS ZQ_HOST_LIBRARIES)
  if(hostlib MATCHES "^Fake")
    message(FATAL_ERROR "ZQ_INSTALL: a build against the test fakes (${hostlib}) installs nothing")
  endif()
endforeach()

set(ZQ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZqSongCache)
set(ZQ_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Everything a host compiles against: the library's headers, the host
# interfaces and the host libraries' own controls (ZqLogControl.h,
# ZqHttpRequestMgrControl.h, ZqLib's blocking hint ZqBlocking.h).
install(FILES
    include/SongCache.h
    include/CacheSongInfo.h
    src/host/HostExport.h
    src/host/Sign.h
    src/host/Variant.h
    src/host/ZqThread.h
    src/host/StringUtility.h
    src/host/Memzip.h
    src/host/ZqLog.h
    src/host/IFileCache.h
    src/host/IHttpRequestMgr.h
    src/host/IConfigManager.h
    src/host/IMessageManager.h
    hostlibs/ZqLog/ZqLogControl.h
    hostlibs/ZqLib/ZqBlocking.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zqsongcache
  COMPONENT Development)
if(TARGET ZqHttpRequestMgr AND "ZqHttpRequestMgr" IN_LIST ZQ_HOST_LIBRARIES)
  install(FILES hostlibs/ZqHttpRequestMgr/ZqHttpRequestMgrControl.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zqsongcache
    COMPONENT Development)
endif()

set(ZQ_INSTALLED_TARGETS ZqHostHeaders ZqSongCache)
set(ZQ_INSTALLED_HOST_LIBRARIES)
foreach(hostlib IN LISTS ZQ_BUNDLED_HOST_LIBRARIES)
  if(TARGET ${hostlib} AND hostlib IN_LIST ZQ_HOST_LIBRARIES)
    list(APPEND ZQ_INSTALLED_TARGETS ${hostlib})
    list(APPEND ZQ_INSTALLED_HOST_LIBRARIES ${hostlib})
  endif()
endforeach()
if(TARGET ZqSongCacheWithHostLibraries)
  list(APPEND ZQ_INSTALLED_TARGETS ZqSongCacheWithHostLibraries)
endif()

install(TARGETS ${ZQ_INSTALLED_TARGETS}
  EXPORT ZqSongCacheTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zqsongcache COMPONENT Runtime)
# A complete host (the one the consumer test builds from the README's
# snippets), as an example to start from.
install(FILES ${PROJECT_SOURCE_DIR}/tests/consumer/main.cpp
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zqsongcache/examples RENAME host.cpp
  COMPONENT Development)
if(TARGET songcache)
  install(TARGETS songcache RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  install(FILES data/sample-catalog.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/zqsongcache
    COMPONENT Runtime)
  install(FILES tools/songcache/songcache.bash RENAME songcache
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT Runtime)
  if(TARGET songcache_man)
    install(FILES ${CMAKE_BINARY_DIR}/man/songcache.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
      COMPONENT Runtime)
  endif()
endif()

install(EXPORT ZqSongCacheTargets
  NAMESPACE ZqSongCache::
  DESTINATION ${ZQ_INSTALL_CMAKEDIR}
  COMPONENT Development)

configure_package_config_file(cmake/ZqSongCacheConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ZqSongCacheConfig.cmake
  INSTALL_DESTINATION ${ZQ_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ZqSongCacheConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/ZqSongCacheConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/ZqSongCacheConfigVersion.cmake
  DESTINATION ${ZQ_INSTALL_CMAKEDIR}
  COMPONENT Development)

# pkg-config files that find the prefix from where they lie (${pcfiledir}),
# so that an installed tree still works after it was moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZQ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ZQ_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH ZQ_PC_UP "/zq/${ZQ_INSTALL_PKGCONFIGDIR}" "/zq")
  string(REGEX REPLACE "/$" "" ZQ_PC_UP "${ZQ_PC_UP}")
  set(ZQ_PC_PREFIX "\${pcfiledir}/${ZQ_PC_UP}")
  set(ZQ_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZQ_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/zqsongcache")
else()
  set(ZQ_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/zqsongcache")
endif()

# zqsongcache.pc: the library with the bundled host libraries, each of
# which has a .pc of its own (zqlib.pc, ...); zqsongcache-core.pc: the
# library alone, for a player with its own host libraries.
set(ZQ_PC_FILES)
set(ZQ_PC_REQUIRES)
foreach(hostlib IN LISTS ZQ_INSTALLED_HOST_LIBRARIES)
  string(TOLOWER ${hostlib} ZQ_PC_NAME)
  set(ZQ_PC_DESCRIPTION "The host library ${hostlib} of ZqSongCache")
  set(ZQ_PC_LIBS "-l${hostlib}")
  set(ZQ_PC_REQUIRES_LINE "")
  configure_file(cmake/zqsongcache.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${ZQ_PC_NAME}.pc @ONLY)
  list(APPEND ZQ_PC_FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${ZQ_PC_NAME}.pc)
  list(APPEND ZQ_PC_REQUIRES ${ZQ_PC_NAME})
endforeach()
set(ZQ_PC_DESCRIPTION "${PROJECT_DESCRIPTION} (the library alone)")
set(ZQ_PC_NAME zqsongcache-core)
set(ZQ_PC_LIBS "-lZqSongCache")
set(ZQ_PC_REQUIRES_LINE "")
configure_file(cmake/zqsongcache.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/zqsongcache-core.pc @ONLY)
list(APPEND ZQ_PC_FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/zqsongcache-core.pc)
if(ZQ_PC_REQUIRES)
  set(ZQ_PC_DESCRIPTION "${PROJECT_DESCRIPTION}, with its bundled host libraries")
  set(ZQ_PC_NAME zqsongcache)
  string(REPLACE ";" ", " ZQ_PC_REQUIRES_LINE "zqsongcache-core, ${ZQ_PC_REQUIRES}")
  set(ZQ_PC_REQUIRES_LINE "Requires: ${ZQ_PC_REQUIRES_LINE}")
  set(ZQ_PC_LIBS "")
  configure_file(cmake/zqsongcache.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/zqsongcache.pc @ONLY)
  list(APPEND ZQ_PC_FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/zqsongcache.pc)
endif()
install(FILES ${ZQ_PC_FILES} DESTINATION ${ZQ_INSTALL_PKGCONFIGDIR} COMPONENT Development)

# Uninstalling what the last install of this build tree wrote.
if(NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DZQ_MANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
            -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
    COMMENT "Removing the files of the last install (install_manifest.txt)"
    VERBATIM)
endif()
