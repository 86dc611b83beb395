// Song information records and format entries.
#include <gtest/gtest.h>

#include <memory>

#include "CacheSongInfo.h"

namespace {

// Builds an entry in one expression, so expected values can stand right beside the check. The two
// halves of the sign are passed separately.
SongFormatInfo Entry(std::int32_t format, const std::string& rid, std::uint32_t s1,
                     std::uint32_t s2, std::uint32_t size, std::int32_t bt) {
  SongFormatInfo entry;
  entry.format = format;
  entry.rid = rid;
  entry.sign.s1 = s1;
  entry.sign.s2 = s2;
  entry.size = size;
  entry.bt = bt;
  return entry;
}

// Compares field by field, so a failure names the field that differs and no comparison operator is
// needed.
void ExpectSameEntry(const SongFormatInfo& a, const SongFormatInfo& b) {
  EXPECT_EQ(a.format, b.format);
  EXPECT_EQ(a.rid, b.rid);
  EXPECT_EQ(a.sign.s1, b.sign.s1);
  EXPECT_EQ(a.sign.s2, b.sign.s2);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.bt, b.bt);
}

// A record with every field set and three formats, two of them of one code.
std::unique_ptr<CCacheSongInfo> FullRecord() {
  std::unique_ptr<CCacheSongInfo> record(new CCacheSongInfo("MUSIC_1"));
  record->SetTag("tag");
  record->SetMvProvider("provider");
  record->SetUploadUser("user");
  record->SetUploadTime("2014-01-02");
  // The codes in the order added are 4, 8 and 4, which is the list the tests below expect.
  record->AddFormat(Entry(SONG_FORMAT_MP3128, "MUSIC_1", 11, 12, 1000, 128));
  record->AddFormat(Entry(SONG_FORMAT_AL, "MUSIC_1", 21, 22, 2000, 0));
  // Shares its code with the first entry but differs in every other field, so a lookup that
  // returned the last match, or an add that replaced the first, would be noticed.
  record->AddFormat(Entry(SONG_FORMAT_MP3128, "", 31, 32, 3000, -1));
  return record;
}

TEST(SongFormatInfoTest, ConstructionCopyAndAssignment) {
  const SongFormatInfo fresh;
  EXPECT_TRUE(fresh.rid.empty());
  EXPECT_EQ(0u, fresh.size);
  EXPECT_EQ(0, fresh.bt);
  EXPECT_EQ(0u, fresh.sign.s1);  // what Sign's default constructor leaves
  EXPECT_EQ(0u, fresh.sign.s2);

  // The unsigned fields are given values above 2147483647 and bt a negative one, so a copy that
  // narrowed a field would not compare equal.
  const SongFormatInfo source = Entry(7, "r", 0xFFFFFFFFu, 0x80000000u, 4000000000u, -5);
  const SongFormatInfo copy(source);
  ExpectSameEntry(source, copy);

  SongFormatInfo assigned;
  assigned = source;
  ExpectSameEntry(source, assigned);

  SongFormatInfo self = source;
  const SongFormatInfo& alias = self;
  // The alias refers to self, so the object is assigned to itself. An assignment that cleared its
  // target before copying would lose the rid here.
  self = alias;
  ExpectSameEntry(source, self);
}

TEST(CacheSongInfoTest, NewRecordIsEmpty) {
  const CCacheSongInfo record("");
  EXPECT_EQ("", record.GetRid());
  EXPECT_EQ("", record.GetTag());
  EXPECT_EQ("", record.GetMvProvider());
  EXPECT_EQ("", record.GetUploadUser());
  EXPECT_EQ("", record.GetUploadTime());
  EXPECT_TRUE(record.GetFormatBegin() == record.GetFormatEnd());
  EXPECT_TRUE(record.GetFormatCodes().empty());
  // Filled with recognizable values beforehand, so the check after the loop can tell that failed
  // lookups wrote nothing to it.
  SongFormatInfo out = Entry(99, "untouched", 1, 2, 3, 4);
  // Runs through the codes 1 to 15 and past both ends of that range.
  for (int code = -1; code <= 16; ++code) EXPECT_FALSE(record.GetFormat(code, out)) << code;
  ExpectSameEntry(Entry(99, "untouched", 1, 2, 3, 4), out);
}

TEST(CacheSongInfoTest, GettersAndFormatsInOrder) {
  const std::unique_ptr<CCacheSongInfo> record = FullRecord();
  EXPECT_EQ("MUSIC_1", record->GetRid());
  EXPECT_EQ("tag", record->GetTag());
  EXPECT_EQ("provider", record->GetMvProvider());
  EXPECT_EQ("user", record->GetUploadUser());
  EXPECT_EQ("2014-01-02", record->GetUploadTime());
  // Insertion order is kept and the repeated code 4 is not merged.
  EXPECT_EQ((std::vector<std::int32_t>{4, 8, 4}), record->GetFormatCodes());

  // The sizes tell the two entries of code 4 apart, which the list of codes cannot do.
  std::vector<std::uint32_t> sizes;
  for (auto it = record->GetFormatBegin(); it != record->GetFormatEnd(); ++it) {
    sizes.push_back(it->size);
  }
  EXPECT_EQ((std::vector<std::uint32_t>{1000, 2000, 3000}), sizes);
}

TEST(CacheSongInfoTest, GetFormatCopiesTheFirstEntryOfTheCode) {
  const std::unique_ptr<CCacheSongInfo> record = FullRecord();
  SongFormatInfo out;
  ASSERT_TRUE(record->GetFormat(SONG_FORMAT_MP3128, out));
  ExpectSameEntry(Entry(SONG_FORMAT_MP3128, "MUSIC_1", 11, 12, 1000, 128), out);
  ASSERT_TRUE(record->GetFormat(SONG_FORMAT_AL, out));
  // out still held the MP3128 entry with size 1000, so 2000 shows it was overwritten.
  EXPECT_EQ(2000u, out.size);

  // No entry of the code, or a code outside 1-15: out stays as it was.
  for (int code : {0, -1, 16, static_cast<int>(SONG_FORMAT_WMA96), static_cast<int>(SONG_FORMAT_EXMVH)}) {
    // Made anew for every code, so one wrong write cannot affect the checks of the next code.
    SongFormatInfo kept = Entry(42, "kept", 5, 6, 7, 8);
    EXPECT_FALSE(record->GetFormat(code, kept)) << code;
    ExpectSameEntry(Entry(42, "kept", 5, 6, 7, 8), kept);
  }
}

TEST(CacheSongInfoTest, CloneIsEqualAndIndependent) {
  std::unique_ptr<CCacheSongInfo> record = FullRecord();
  // Clone returns a new object that the caller has to delete, which the unique_ptr does through
  // the interface type.
  std::unique_ptr<ICacheSongInfo> clone(record->Clone());
  record.reset();  // the clone outlives its source

  EXPECT_EQ("MUSIC_1", clone->GetRid());
  EXPECT_EQ("tag", clone->GetTag());
  EXPECT_EQ("provider", clone->GetMvProvider());
  EXPECT_EQ("user", clone->GetUploadUser());
  EXPECT_EQ("2014-01-02", clone->GetUploadTime());
  EXPECT_EQ((std::vector<std::int32_t>{4, 8, 4}), clone->GetFormatCodes());
  // The source is gone by now, so a second record built the same way serves as the reference.
  const std::unique_ptr<CCacheSongInfo> expected = FullRecord();
  auto want = expected->GetFormatBegin();
  for (auto it = clone->GetFormatBegin(); it != clone->GetFormatEnd(); ++it, ++want) {
    // Guards the dereference of want if the clone has more entries than expected. The check after
    // the loop catches a clone with fewer.
    ASSERT_TRUE(want != expected->GetFormatEnd());
    ExpectSameEntry(*want, *it);
  }
  EXPECT_TRUE(want == expected->GetFormatEnd());
}

TEST(CacheSongInfoTest, CopyAndAssignment) {
  const std::unique_ptr<CCacheSongInfo> record = FullRecord();
  CCacheSongInfo copy(*record);
  EXPECT_EQ(record->GetRid(), copy.GetRid());
  EXPECT_EQ(record->GetFormatCodes(), copy.GetFormatCodes());

  CCacheSongInfo assigned("other");
  // Gives the target an entry of its own first. Assignment must replace it: {4, 8, 4} and not {1,
  // 4, 8, 4}.
  assigned.AddFormat(Entry(1, "", 1, 1, 1, 1));
  assigned = *record;
  EXPECT_EQ("MUSIC_1", assigned.GetRid());
  EXPECT_EQ("2014-01-02", assigned.GetUploadTime());
  EXPECT_EQ((std::vector<std::int32_t>{4, 8, 4}), assigned.GetFormatCodes());

  const CCacheSongInfo& alias = assigned;
  assigned = alias;
  EXPECT_EQ("MUSIC_1", assigned.GetRid());
  // Three entries after assigning the record to itself: the list was neither emptied nor doubled
  // to six.
  EXPECT_EQ(3u, assigned.GetFormatCodes().size());
}

TEST(CacheSongInfoTest, DeleteThroughTheInterface) {
  // release gives up ownership, so the delete below is the only one. Deleting through the base
  // pointer needs a virtual destructor for the strings and the format list of the derived record
  // to be freed.
  ICacheSongInfo* record = FullRecord().release();
  delete record;  // the sanitizer builds see a leak or a mismatch here
}

}  // namespace
