// Rid items of a job, made from rid texts, for the unit tests.
#ifndef ZQSONGCACHE_TESTS_RIDITEMS_H_
#define ZQSONGCACHE_TESTS_RIDITEMS_H_

#include <string>
#include <vector>

#include "common/RidItem.h"

namespace testsupport {

// One item per rid, in order, none of them found.
inline std::vector<RidItem> RidItems(const std::vector<std::string>& rids) {
  std::vector<RidItem> items;
  for (const std::string& rid : rids) {
    RidItem item;
    item.rid = rid;
    items.push_back(item);
  }
  return items;
}

}  // namespace testsupport

#endif  // ZQSONGCACHE_TESTS_RIDITEMS_H_
