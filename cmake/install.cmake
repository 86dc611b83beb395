# Installs the library, the host libraries, their headers, the songcache
# host and a CMake package (find_package(ZqSongCache)) and pkg-config file.
include(CMakePackageConfigHelpers)

# A build linked against the test fakes (the win32 preset) installs nothing:
# its DLL is for the tests, and the fakes are no host libraries to ship.
foreach(hostlib IN LISTS ZQ_HOST_LIBRARIES)
  if(hostlib MATCHES "^Fake")
    return()
  endif()
endforeach()

set(ZQ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZqSongCache)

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
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zqsongcache
  COMPONENT Development)

set(ZQ_INSTALLED_TARGETS ZqHostHeaders ZqSongCache)
foreach(hostlib IN ITEMS ZqLib ZqLog ZqHttpRequestMgr ZqModConfig ZqMusicCore)
  if(TARGET ${hostlib} AND hostlib IN_LIST ZQ_HOST_LIBRARIES)
    list(APPEND ZQ_INSTALLED_TARGETS ${hostlib})
  endif()
endforeach()

install(TARGETS ${ZQ_INSTALLED_TARGETS}
  EXPORT ZqSongCacheTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
if(TARGET songcache)
  install(TARGETS songcache RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  install(FILES data/sample-catalog.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/zqsongcache
    COMPONENT Runtime)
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

configure_file(cmake/zqsongcache.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zqsongcache.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zqsongcache.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)
