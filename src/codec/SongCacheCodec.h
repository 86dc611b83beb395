// The song cache codec: what a program that is no host needs to read the
// library's data as the library reads it. It decodes captured search
// server replies into their frames' texts and record blocks, and record
// texts into records, and names the file cache namespace that holds the
// record texts. The codec calls no host service except
// StringUtility::Str2Upper (for keys holding bytes of 128 or above) and the
// decompressor, and keeps no state.
//
// Programs outside src/ that link ZqSongCacheCodec or ZqSongCacheCore
// include this header, never the headers behind it.
//
// The library's own names live in namespace zqsongcache, apart from those
// of the interfaces it shares with its host (the classes, RidItem and the
// steps' named functions such as GetNextBlock and ParseFormatInfo). The
// headers also declare at global scope the codec names that the tools and
// benchmarks use.
#ifndef ZQSONGCACHE_CODEC_SONGCACHECODEC_H_
#define ZQSONGCACHE_CODEC_SONGCACHECODEC_H_

#include "common/SongCacheNames.h"  // kSongCacheNameSpace, kSongCacheLogFile
#include "protocol/ReplyBlocks.h"   // blocks and pairs of a frame's text
#include "protocol/ReplyReader.h"   // the frames of a reply
#include "record/FormatParser.h"    // format descriptors
#include "record/RecordParser.h"    // record texts

#endif  // ZQSONGCACHE_CODEC_SONGCACHECODEC_H_
