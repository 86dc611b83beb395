// The record step of a query job: record texts into records, and back into
// the file cache.
#ifndef ZQSONGCACHE_RECORD_PARSESONGINFO_H_
#define ZQSONGCACHE_RECORD_PARSESONGINFO_H_

#include <string>
#include <string_view>

#include "CacheSongInfo.h"

namespace zqsongcache {

// Fills record from text (see FillRecord) and then writes text, exactly as
// it came, to the file cache under the rid of the record, which is that of
// the text's last MUSICRID line. scratch: as for FillRecord, one text for
// the whole run of a job's records.
void FillAndStoreRecord(CCacheSongInfo& record, std::string_view text, std::string& scratch);

}  // namespace zqsongcache

#endif  // ZQSONGCACHE_RECORD_PARSESONGINFO_H_
