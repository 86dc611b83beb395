// One requested rid of a query job.
#ifndef ZQSONGCACHE_COMMON_RIDITEM_H_
#define ZQSONGCACHE_COMMON_RIDITEM_H_

#include <cstdint>
#include <string>

// found is set to 1 when the file cache answered the rid.
struct RidItem {
  std::string rid;
  std::int32_t found = 0;
};

#endif  // ZQSONGCACHE_COMMON_RIDITEM_H_
