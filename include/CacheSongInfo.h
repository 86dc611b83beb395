// Song information records, as hosts read them.
//
// A record is filled once by the library and never changes afterwards; any
// number of threads may read it at once while it lives. Every getter
// returns a copy, except GetFormatBegin()/GetFormatEnd(), whose iterators
// point into the record and stay valid only while the record lives. A host
// keeps a record beyond the completion message with Clone(), owns the copy
// and deletes it through this interface.
#ifndef ZQSONGCACHE_CACHESONGINFO_H_
#define ZQSONGCACHE_CACHESONGINFO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "Sign.h"

// The format codes of SongFormatInfo::format, one per format key of a
// record text.
enum SongFormatCode {
  SONG_FORMAT_WMA96 = 1,
  SONG_FORMAT_WMA128 = 2,
  SONG_FORMAT_WMAH = 3,
  SONG_FORMAT_MP3128 = 4,
  SONG_FORMAT_MP3192 = 5,
  SONG_FORMAT_MP3H = 6,
  SONG_FORMAT_AAC48 = 7,
  SONG_FORMAT_AL = 8,
  SONG_FORMAT_OMV = 9,
  SONG_FORMAT_MV500 = 10,
  SONG_FORMAT_MV700 = 11,
  SONG_FORMAT_MVH = 12,
  SONG_FORMAT_EXMV500 = 13,
  SONG_FORMAT_EXMV700 = 14,
  SONG_FORMAT_EXMVH = 15,
};

// One format in which a song is offered, with its descriptor's numbers.
struct SongFormatInfo {
  SongFormatInfo() : format(0), size(0), bt(0) {}
  SongFormatInfo(const SongFormatInfo& other) : format(0), size(0), bt(0) { *this = other; }
  SongFormatInfo& operator=(const SongFormatInfo& other) {
    if (this != &other) {
      format = other.format;
      rid = other.rid;
      sign = other.sign;
      size = other.size;
      bt = other.bt;
    }
    return *this;
  }
  ~SongFormatInfo() {}

  std::int32_t format;  // a SongFormatCode, 1 to 15
  std::string rid;      // the song's rid when the entry was read
  Sign sign;            // S1 and S2 of the descriptor
  std::uint32_t size;   // SIZE
  std::int32_t bt;      // BT
};

class ICacheSongInfo {
 public:
  typedef std::vector<SongFormatInfo>::const_iterator FormatIterator;

  virtual ~ICacheSongInfo() {}
  virtual std::string GetRid() const = 0;
  virtual std::string GetTag() const = 0;
  virtual std::string GetMvProvider() const = 0;
  virtual std::string GetUploadUser() const = 0;
  virtual std::string GetUploadTime() const = 0;
  // The formats in the order of the record text's lines.
  virtual FormatIterator GetFormatBegin() const = 0;
  virtual FormatIterator GetFormatEnd() const = 0;
  // Copies the first entry of the given code into out and returns true;
  // returns false and leaves out untouched when there is none.
  virtual bool GetFormat(int format, SongFormatInfo& out) const = 0;
  // The code of every format entry, in order; codes may repeat.
  virtual std::vector<std::int32_t> GetFormatCodes() const = 0;
  // A new, independent copy owned by the caller.
  virtual ICacheSongInfo* Clone() const = 0;
};

// The one implementation of ICacheSongInfo, made by the library. Hosts
// name the type (the completion message holds a
// std::vector<CCacheSongInfo*>) but only call it through ICacheSongInfo.
class CCacheSongInfo : public ICacheSongInfo {
 public:
  explicit CCacheSongInfo(const std::string& rid);
  CCacheSongInfo(const CCacheSongInfo& other);
  CCacheSongInfo& operator=(const CCacheSongInfo& other);
  ~CCacheSongInfo() override;

  std::string GetRid() const override;
  std::string GetTag() const override;
  std::string GetMvProvider() const override;
  std::string GetUploadUser() const override;
  std::string GetUploadTime() const override;
  FormatIterator GetFormatBegin() const override;
  FormatIterator GetFormatEnd() const override;
  bool GetFormat(int format, SongFormatInfo& out) const override;
  std::vector<std::int32_t> GetFormatCodes() const override;
  ICacheSongInfo* Clone() const override;

  void SetRid(const std::string& value) { rid = value; }
  void SetTag(const std::string& value) { tag = value; }
  void SetMvProvider(const std::string& value) { mvProvider = value; }
  void SetUploadUser(const std::string& value) { uploadUser = value; }
  void SetUploadTime(const std::string& value) { uploadTime = value; }

  // Appends entry to the formats and its code to the format codes.
  void AddFormat(const SongFormatInfo& entry);

 private:
  std::string rid;
  std::string tag;
  std::string mvProvider;
  std::string uploadUser;
  std::string uploadTime;
  std::vector<std::int32_t> formatCodes;
  std::vector<SongFormatInfo> formats;
};

#endif  // ZQSONGCACHE_CACHESONGINFO_H_
