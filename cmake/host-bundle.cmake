# ZqSongCache::ZqSongCacheWithHostLibraries: the library, the host headers
# and the five bundled host libraries, for a host that uses them (songcache,
# tests/consumer). A player that brings its own host libraries links
# ZqSongCache::ZqSongCache alone.
set(ZQ_BUNDLED_HOST_LIBRARIES ZqLib ZqLog ZqHttpRequestMgr ZqModConfig ZqMusicCore)
set(ZQ_BUNDLE_COMPLETE ON)
foreach(hostlib IN LISTS ZQ_BUNDLED_HOST_LIBRARIES)
  if(NOT TARGET ${hostlib} OR NOT hostlib IN_LIST ZQ_HOST_LIBRARIES)
    set(ZQ_BUNDLE_COMPLETE OFF)
  endif()
endforeach()
if(ZQ_BUNDLE_COMPLETE)
  add_library(ZqSongCacheWithHostLibraries INTERFACE)
  add_library(ZqSongCache::ZqSongCacheWithHostLibraries ALIAS ZqSongCacheWithHostLibraries)
  target_link_libraries(ZqSongCacheWithHostLibraries INTERFACE
    ZqSongCache ZqHostHeaders ${ZQ_BUNDLED_HOST_LIBRARIES})
endif()
