# What Memzip.cpp needs, for every target that compiles it (ZqLib here and
# the test fakes, which include this file too):
#   ZQ_MEMZIP_LIBRARIES    the libraries to link
#   ZQ_MEMZIP_DEFINITIONS  the compile definitions to add
find_package(ZLIB REQUIRED)
set(ZQ_MEMZIP_LIBRARIES ZLIB::ZLIB)
set(ZQ_MEMZIP_DEFINITIONS "")
