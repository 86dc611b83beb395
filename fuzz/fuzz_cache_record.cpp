// A record text as the file cache returns it, through a whole query: the
// cache lookup, the record parser and its write-back, the completion
// message; then the written-back text read by a second query.
//
// Checked: one message per query, with its cookie; the text read from the
// cache (zero bytes and all) gives exactly one record, which holds what the
// text says (support/Reference.cpp) and nothing else; the text is written
// back once, byte for byte, under the record's rid; the server is asked
// only when the cache had nothing; the second query, of the rid written
// back, gives the same record again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Check.h"
#include "FuzzHost.h"
#include "Reference.h"
#include "SongCache.h"
#include "common/SongCacheNames.h"

namespace {

const char* const kNameSpace = kSongCacheNameSpace;

// Queries rid with text stored under it (nothing for an empty text) and
// checks what came of it.
void QueryStored(const std::string& rid, const std::string& text) {
  fuzzhost::Reset();
  fuzzhost::State& host = fuzzhost::Host();
  if (!text.empty()) host.cache[{kNameSpace, rid}] = text;

  const long cookie = AfxGetSongCache()->ASYN_QuerySong({rid}, false);

  FUZZ_CHECK(host.messages.size() == 1 && host.messages[0].cookie == cookie);
  FUZZ_CHECK(host.reads == 1);
  FUZZ_CHECK(host.log.size() == 2);
  if (text.empty()) {
    // A miss: the server is asked (its reply is empty) and nothing comes.
    FUZZ_CHECK(host.http.opened == 1 && host.http.closed == 1);
    FUZZ_CHECK(host.messages[0].records.empty() && host.writes.empty());
    return;
  }
  FUZZ_CHECK(host.http.openedUrls.empty());
  const ref::Record want = ref::ParseRecord(text);
  FUZZ_CHECK(host.messages[0].records.size() == 1);
  ref::CheckRecord(*host.messages[0].records[0], want);
  FUZZ_CHECK(host.writes.size() == 1);
  FUZZ_CHECK(host.writes[0].key == want.rid && host.writes[0].data == text);
  // Nothing in a record that the text did not hold.
  for (const std::string* field : {&want.rid, &want.tag, &want.mvProvider, &want.uploadUser,
                                   &want.uploadTime}) {
    FUZZ_CHECK(ref::Contains(text, *field));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  QueryStored("MUSIC_1001", text);
  // The library skips an empty rid: the second query needs one.
  const std::string rid = ref::ParseRecord(text).rid;
  if (!text.empty() && !rid.empty()) QueryStored(rid, text);
  return 0;
}
