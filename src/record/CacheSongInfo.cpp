#include "CacheSongInfo.h"

CCacheSongInfo::CCacheSongInfo(const std::string& rid) : rid(rid) {}

CCacheSongInfo::CCacheSongInfo(const CCacheSongInfo& other) : ICacheSongInfo() { *this = other; }

CCacheSongInfo& CCacheSongInfo::operator=(const CCacheSongInfo& other) {
  if (this != &other) {
    rid = other.rid;
    tag = other.tag;
    mvProvider = other.mvProvider;
    uploadUser = other.uploadUser;
    uploadTime = other.uploadTime;
    formats = other.formats;
    formatCodes = other.formatCodes;
  }
  return *this;
}

CCacheSongInfo::~CCacheSongInfo() {}

std::string CCacheSongInfo::GetRid() const { return rid; }
std::string CCacheSongInfo::GetTag() const { return tag; }
std::string CCacheSongInfo::GetMvProvider() const { return mvProvider; }
std::string CCacheSongInfo::GetUploadUser() const { return uploadUser; }
std::string CCacheSongInfo::GetUploadTime() const { return uploadTime; }

ICacheSongInfo::FormatIterator CCacheSongInfo::GetFormatBegin() const { return formats.begin(); }
ICacheSongInfo::FormatIterator CCacheSongInfo::GetFormatEnd() const { return formats.end(); }

bool CCacheSongInfo::GetFormat(int format, SongFormatInfo& out) const {
  for (const SongFormatInfo& entry : formats) {
    if (entry.format == format) {
      out = entry;
      return true;
    }
  }
  return false;
}

std::vector<std::int32_t> CCacheSongInfo::GetFormatCodes() const { return formatCodes; }

ICacheSongInfo* CCacheSongInfo::Clone() const { return new CCacheSongInfo(*this); }

void CCacheSongInfo::AddFormat(const SongFormatInfo& entry) {
  // Room for a usual record's formats at once, rather than growing the
  // lists one, two, four entries at a time.
  constexpr std::size_t kFirstRoom = 8;
  if (formats.capacity() == 0) {
    formats.reserve(kFirstRoom);
    formatCodes.reserve(kFirstRoom);
  }
  formats.push_back(entry);
  formatCodes.push_back(entry.format);
}
