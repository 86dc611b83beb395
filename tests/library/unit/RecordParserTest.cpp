// The record parser: key table, tag rule, record filling and the write-back
// into the file cache.
#include <gtest/gtest.h>

#include <thread>

#include "StringUtility.h"
#include "TestSupport.h"
#include "job/QuerySongBase.h"
#include "record/RecordParser.h"

using namespace zqsongcache;

namespace {

using testsupport::Escape;
using testsupport::FakeHostTest;
using testsupport::kNameSpace;

// Numbers 3 to 17 are the format keys, and subtracting 2 gives the format code that FillRecord
// stores: WMA96 is 3 and gets code 1, MP3128 is 6 and gets code 4, EXMVH is 17 and gets code 15.
TEST(RecordKeyTest, TheTwentyKeys) {
  const std::pair<const char*, std::int32_t> keys[] = {
      {"MUSICRID", 0}, {"TAG", 1},       {"MVPROVIDER", 2}, {"WMA96", 3},        {"WMA128", 4},
      {"WMAH", 5},     {"MP3128", 6},    {"MP3192", 7},     {"MP3H", 8},         {"AAC48", 9},
      {"AL", 10},      {"OMV", 11},      {"MV500", 12},     {"MV700", 13},       {"MVH", 14},
      {"EXMV500", 15}, {"EXMV700", 16},  {"EXMVH", 17},     {"UPLOAD_USER", 18}, {"UPLOAD_TIME", 19},
  };
  for (const auto& key : keys) EXPECT_EQ(key.second, LookupRecordKey(key.first)) << key.first;
  // Exact upper-case texts only.
  for (const char* other : {"", "musicrid", "TAG ", " TAG", "MUSICRID\r", "WMA", "MP3", "EXMV",
                            "UPLOAD", "UPLOADUSER", "FORMAT", "ALX"}) {
    // The lookup neither changes case nor trims, so a caller has to upper-case the key first.
    // Unknown keys, the empty one included, give -1.
    EXPECT_EQ(-1, LookupRecordKey(other)) << Escape(other);
  }
}

TEST(RecordKeyTest, KeysOfARecordTextAsStr2UpperAndTheTableGiveThem) {
  // RecordKeyNumber reads a key in place; it must give what the table
  // gives for Str2Upper of the key, for every case of every key, near
  // misses and keys with bytes of 128 or above.
  std::vector<std::string> keys = {"", "A", "ALX", "TAGS", "MUSICRI", "MUSICRIDS", "UPLOAD_USE",
                                   "UPLOAD_USERS", "UPLOAD_TIMEX", "SONGNAME", "ARTIST",
                                   "MP3H ", " MP3H", "WMA96\r", std::string("AL\0", 3),
                                   "T\xC1G", "tag\xFF", "\xE4\xB8\xAD", std::string(40, 'A')};
  // Each key name adds ten variants to the list. No expected numbers are needed, because the table
  // itself supplies them below.
  for (const char* name :
       {"MUSICRID", "TAG", "MVPROVIDER", "WMA96", "WMA128", "WMAH", "MP3128", "MP3192", "MP3H",
        "AAC48", "AL", "OMV", "MV500", "MV700", "MVH", "EXMV500", "EXMV700", "EXMVH",
        "UPLOAD_USER", "UPLOAD_TIME"}) {
    std::string lower = name;
    std::string mixed = name;
    for (std::size_t i = 0; i < lower.size(); ++i) {
      // Adding 32 turns an ASCII capital into its small letter, 'A' (65) into 'a' (97). Digits and
      // the underscore stay as they are.
      if (lower[i] >= 'A' && lower[i] <= 'Z') lower[i] = static_cast<char>(lower[i] + 32);
      // Takes every second byte from the lower-case form, so MUSICRID becomes "MuSiCrId".
      if (i % 2 == 1) mixed[i] = lower[i];
    }
    std::string shorter = name;
    shorter.pop_back();
    std::string lastByteOff = name;  // one late byte from the key
    // One up in the last byte: MUSICRID becomes MUSICRIE and MV500 becomes MV501. A comparison
    // that skipped the end of a key would accept these.
    lastByteOff.back() = static_cast<char>(lastByteOff.back() + 1);
    std::string lastByteUnder = name;
    // The same from below: MUSICRID becomes MUSICRIC.
    lastByteUnder.back() = static_cast<char>(lastByteUnder.back() - 1);
    // The variants with \x80 and \xC0 put a byte of 128 or above behind or before a valid key.
    // Such a byte must not be dropped or folded into a match.
    for (const std::string& key : {std::string(name), lower, mixed, shorter, lower + "x",
                                   std::string(name) + "\x80", "\xC0" + lower, lastByteOff,
                                   lastByteUnder, std::string(name) + "\r"}) {
      keys.push_back(key);
    }
  }
  for (const std::string& key : keys) {
    // The table gets the upper-cased copy and RecordKeyNumber the key as it stands. Near misses
    // must agree as well, with -1 on both sides.
    EXPECT_EQ(LookupRecordKey(StringUtility::Str2Upper(key)), RecordKeyNumber(key))
        << Escape(key);
  }
}

TEST(RecordKeyTest, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts, so each thread writes its own element
  // without a lock and nothing is moved. The start value -2 is neither a key number nor the -1 of
  // an unknown key.
  std::vector<int> numbers(16, -2);
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([i, &numbers] { numbers[i] = LookupRecordKey("UPLOAD_TIME"); });
  }
  // Joining first makes each thread's write visible to the checks that follow.
  for (std::thread& t : threads) t.join();
  for (int n : numbers) EXPECT_EQ(19, n);
}

// Unless the value holds both "wma:" and "mv:", it comes back unchanged. Otherwise the tag starts
// at byte 4 and its length is the position of the first "mv:" minus 5, which also drops the
// separator before it. In "wma:12;mv:34" that position is 7, so two bytes remain: "12". With a
// position below 5 the tag runs to the end of the value.
TEST(CutTagTest, TagRule) {
  struct Case {
    std::string value;
    std::string tag;
  } const cases[] = {
      {"wma:12;mv:34", "12"},
      {"abc", "abc"},
      {"", ""},
      {"12", "12"},
      {"wma:12", "wma:12"},           // no "mv:"
      {"mv:34", "mv:34"},             // no "wma:"
      {"mv:1,wma:2", ",wma:2"},       // "mv:" before position 5: to the end
      {"wma:mv:", "mv:"},             // "mv:" at 4
      {"wma:Xmv:", ""},               // "mv:" at 5: length 0
      {"wma:XYmv:", "X"},
      {"xxwma:12;mv:34", "a:12"},  // the place of "wma:" only gates
      {"abcdefmv:wma:", "e"},        // "mv:" at 6, "wma:" after it
      {"WMA:12;MV:34", "WMA:12;MV:34"},  // case matters
      {"wma:12;mv:34;mv:56", "12"},   // the first "mv:"
  };
  for (const Case& c : cases) EXPECT_EQ(c.tag, CutTag(c.value)) << c.value;
}

struct FillCase {
  const char* name;
  std::string text;
  std::string rid, tag, mvProvider, uploadUser, uploadTime;
  // Runs parallel to formatRids: entry i of the record has codes[i] and formatRids[i]. Rejected
  // format lines appear in neither.
  std::vector<std::int32_t> codes;
  // The rid each entry took when its line was read, which may differ from the record's final rid.
  std::vector<std::string> formatRids;
};

// Lines take effect in text order. A format entry copies the rid known at that moment, so
// "MUSICRID=A, AL=, MUSICRID=B, OMV=" ends with rid B but entries of A and B, and a format line
// before any MUSICRID gets an empty rid. For the plain fields the last line wins, even with an
// empty value.
TEST(FillRecordTest, Texts) {
  const FillCase cases[] = {
      {"every key",
       "MUSICRID=MUSIC_9\r\nTAG=wma:12;mv:34\r\nMVPROVIDER=mvp\r\nUPLOAD_USER=u\r\n"
       "UPLOAD_TIME=2014\r\nMP3128=S1:1|S2:2\r\nEXMVH=S1:3|S2:4",
       "MUSIC_9", "12", "mvp", "u", "2014", {4, 15}, {"MUSIC_9", "MUSIC_9"}},
      {"no pair", "just\r\nlines\r\n", "", "", "", "", "", {}, {}},
      {"empty", "", "", "", "", "", "", {}, {}},
      {"keys in any case", "musicrid=123\r\ntag=12\r\nUpload_User=x", "123", "12", "", "x", "", {}, {}},
      {"blank around the key", " TAG=a\r\nTAG =b\r\nMUSICRID= x ", " x ", "", "", "", "", {}, {}},
      {"value holds =", "UPLOAD_TIME=a=b", "", "", "", "", "a=b", {}, {}},
      {"later line overwrites", "MVPROVIDER=a\r\nMVPROVIDER=b\r\nMVPROVIDER=", "", "", "", "", "", {}, {}},
      {"two MUSICRID lines", "MUSICRID=A\r\nAL=\r\nMUSICRID=B\r\nOMV=", "B", "", "", "", "",
       {8, 9}, {"A", "B"}},
      {"format before MUSICRID", "WMA96=S1:1\r\nMUSICRID=R", "R", "", "", "", "", {1}, {""}},
      {"rejected format", "MUSICRID=R\r\nWMA128=S1:0|S2:5\r\nMVH=SIZE:1\r\nTAG=t", "R", "t", "", "",
       "", {12}, {"R"}},
      {"same key twice", "MUSICRID=R\r\nMP3H=SIZE:1\r\nMP3H=SIZE:2", "R", "", "", "", "", {6, 6},
       {"R", "R"}},
      {"all fifteen codes",
       "WMA96=\nWMA128=\nWMAH=\nMP3128=\nMP3192=\nMP3H=\nAAC48=\nAL=\nOMV=\nMV500=\nMV700=\n"
       "MVH=\nEXMV500=\nEXMV700=\nEXMVH=\n",
       "", "", "", "", "", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       std::vector<std::string>(15)},
      {"unknown keys", "FOO=1\r\nWMA=2\r\nSIZE=3", "", "", "", "", "", {}, {}},
      {"zero bytes", std::string("MUSICRID=a\0b\nTAG=\0", 18), std::string("a\0b", 3),
       std::string("\0", 1), "", "", "", {}, {}},
      {"LF only line ends", "MUSICRID=r\nTAG=t\n", "r", "t", "", "", "", {}, {}},
      {"keys one late byte off",
       "MUSICRIE=a\r\nTAF=b\r\nMVPROVIDES=c\r\nUPLOAD_USES=d\r\nUPLOAD_TIMF=e\r\n"
       "MP3129=S1:1|S2:1\r\nEXMVI=\r\nALL=\r\nMUSICRID=r",
       "r", "", "", "", "", {}, {}},
      {"several trailing CRs, one goes", "MUSICRID=r\r\r\r\nTAG=t\r\r\nMVPROVIDER=\r\r",
       "r\r\r", "t\r", "\r", "", "", {}, {}},
      {"lines without = between pairs", "MUSICRID=r\r\n\r\r\nTAG\r\nno pair\nTAG=t", "r", "t",
       "", "", "", {}, {}},
      {"empty values", "MUSICRID=\r\nTAG=\nUPLOAD_USER=\nUPLOAD_TIME=\r\nMVPROVIDER=", "",
       "", "", "", "", {}, {}},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with an empty rid and no formats, so whatever is checked below can only come from the
    // text.
    CCacheSongInfo record("");
    FillRecord(record, c.text);
    EXPECT_EQ(c.rid, record.GetRid());
    EXPECT_EQ(c.tag, record.GetTag());
    EXPECT_EQ(c.mvProvider, record.GetMvProvider());
    EXPECT_EQ(c.uploadUser, record.GetUploadUser());
    EXPECT_EQ(c.uploadTime, record.GetUploadTime());
    // Codes stand in line order and repeats are kept: two MP3H lines give {6, 6}.
    EXPECT_EQ(c.codes, record.GetFormatCodes());
    std::vector<std::string> formatRids;
    // Walks the entries themselves because GetFormat gives only the first entry of a code and
    // would hide the second of two equal ones.
    for (auto it = record.GetFormatBegin(); it != record.GetFormatEnd(); ++it) {
      formatRids.push_back(it->rid);
    }
    EXPECT_EQ(c.formatRids, formatRids);
  }
}

TEST(FillRecordTest, FormatEntryHoldsTheDescriptorsNumbers) {
  CCacheSongInfo record("");
  // The parts of a descriptor are separated by "|", and each is a name, a colon and a number. BT
  // may be negative.
  FillRecord(record, "MUSICRID=R\r\nAAC48=S1:7|S2:8|SIZE:900|BT:-3\r\nAL=");
  SongFormatInfo entry;
  // ASSERT, because entry is filled only when the lookup succeeds.
  ASSERT_TRUE(record.GetFormat(SONG_FORMAT_AAC48, entry));
  EXPECT_EQ(SONG_FORMAT_AAC48, entry.format);
  EXPECT_EQ("R", entry.rid);
  EXPECT_EQ(7u, entry.sign.s1);
  EXPECT_EQ(8u, entry.sign.s2);
  EXPECT_EQ(900u, entry.size);
  EXPECT_EQ(-3, entry.bt);
  // An empty descriptor is accepted with the default values.
  ASSERT_TRUE(record.GetFormat(SONG_FORMAT_AL, entry));
  // The same variable held 7, 900 and -3 from the lookup before, so these zeros show that the
  // second lookup overwrote them.
  EXPECT_EQ(0u, entry.sign.s1);
  EXPECT_EQ(0u, entry.size);
  EXPECT_EQ(0, entry.bt);
}

TEST(FillRecordTest, EachFormatEntryStartsFromZero) {
  // The descriptors of consecutive format lines and the numbers of the
  // entries accepted, in order: an entry takes nothing over from the line
  // before it, accepted or not.
  struct Numbers {
    std::uint32_t s1, s2, size;
    std::int32_t bt;
  };
  struct Case {
    const char* name;
    // Descriptor i is put behind keys[i], so a case may have at most as many descriptors as there
    // are keys.
    std::vector<std::string> descriptors;
    // Shorter than the descriptors when a line is rejected. A written zero for S1 or S2 rejects
    // the line, while a missing or empty one is accepted and reads as 0.
    std::vector<Numbers> entries;
  } const cases[] = {
      {"nothing after everything", {"S1:1|S2:2|SIZE:3|BT:4", ""}, {{1, 2, 3, 4}, {0, 0, 0, 0}}},
      {"no S1", {"S1:1|S2:2|SIZE:3|BT:4", "S2:5|SIZE:6|BT:7"}, {{1, 2, 3, 4}, {0, 5, 6, 7}}},
      {"no S2", {"S1:1|S2:2|SIZE:3|BT:4", "S1:5|SIZE:6|BT:7"}, {{1, 2, 3, 4}, {5, 0, 6, 7}}},
      {"no SIZE", {"S1:1|S2:2|SIZE:3|BT:4", "S1:5|S2:6|BT:7"}, {{1, 2, 3, 4}, {5, 6, 0, 7}}},
      {"no BT", {"S1:1|S2:2|SIZE:3|BT:4", "S1:5|S2:6|SIZE:7"}, {{1, 2, 3, 4}, {5, 6, 7, 0}}},
      {"after a rejected entry", {"SIZE:9|BT:9|S1:8|S2:0", "S1:5"}, {{5, 0, 0, 0}}},
      {"empty values", {"S1:1|S2:2|SIZE:3|BT:4", "S1:|S2:|SIZE:|BT:"}, {{1, 2, 3, 4}, {0, 0, 0, 0}}},
      {"one number each",
       {"S1:1", "S2:2", "SIZE:3", "BT:4"},
       {{1, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 3, 0}, {0, 0, 0, 4}}},
  };
  const char* const keys[] = {"MP3128", "AL", "MVH", "WMA96"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "MUSICRID=R";
    for (std::size_t i = 0; i < c.descriptors.size(); ++i) {
      // The rejected case becomes "MP3128=SIZE:9|BT:9|S1:8|S2:0" and then "AL=S1:5". The first
      // line fails only at its last part, after 9, 9 and 8 were read, and none of these may turn
      // up in the AL entry, which must be {5, 0, 0, 0}.
      text += std::string("\r\n") + keys[i] + "=" + c.descriptors[i];
    }
    CCacheSongInfo record("");
    FillRecord(record, text);
    std::vector<Numbers> entries;
    for (auto it = record.GetFormatBegin(); it != record.GetFormatEnd(); ++it) {
      entries.push_back({it->sign.s1, it->sign.s2, it->size, it->bt});
    }
    // Stops here on a different count, as the loop indexes both lists together.
    ASSERT_EQ(c.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(c.entries[i].s1, entries[i].s1) << "entry " << i;
      EXPECT_EQ(c.entries[i].s2, entries[i].s2) << "entry " << i;
      EXPECT_EQ(c.entries[i].size, entries[i].size) << "entry " << i;
      EXPECT_EQ(c.entries[i].bt, entries[i].bt) << "entry " << i;
    }
  }
}

class ParseSongInfoTest : public FakeHostTest {};

TEST_F(ParseSongInfoTest, NoTextsNoRecordsNoWrites) {
  // The item list can be empty because ParseSongInfo works from the record texts the job holds,
  // not from its rids.
  CQuerySongBase job(std::vector<RidItem>(), false);
  job.ParseSongInfo();
  EXPECT_TRUE(job.GetResults().empty());
  EXPECT_TRUE(fakehost::filecache::WriteCalls().empty());
}

TEST_F(ParseSongInfoTest, OneRecordPerTextAndEveryTextWrittenBack) {
  // 19 bytes, given explicitly so that the zero byte inside the TAG value does not end the string.
  const std::string zeroBytes("MUSICRID=Z\r\nTAG=a\0b", 19);
  const std::vector<std::string> texts = {
      "MUSICRID=A\r\nTAG=x",
      "no pair at all",                          // empty key
      zeroBytes,                                 // zero bytes kept
      "MUSICRID=A\r\nMUSICRID=B",                // last MUSICRID is the key
      "MUSICRID=A\r\nMVPROVIDER=later",          // same rid: written again, later
  };
  CQuerySongBase job(std::vector<RidItem>(), false);
  // Hands the texts to the job directly, so neither a cache read nor a request is involved.
  for (const std::string& text : texts) job.AppendRecordText(text);
  job.ParseSongInfo();

  // Results come in the order of the texts, one for each, even for the text without any pair. The
  // pointers are used only while the job is alive, and the test frees none of them.
  const std::vector<CCacheSongInfo*> results = job.GetResults();
  ASSERT_EQ(texts.size(), results.size());
  EXPECT_EQ("A", results[0]->GetRid());
  EXPECT_EQ("", results[1]->GetRid());
  EXPECT_EQ(std::string("a\0b", 3), results[2]->GetTag());
  EXPECT_EQ("B", results[3]->GetRid());
  EXPECT_EQ("later", results[4]->GetMvProvider());

  const auto writes = fakehost::filecache::WriteCalls();
  ASSERT_EQ(texts.size(), writes.size());
  // The key is the record's final rid: "B" for the text with two MUSICRID lines, and an empty key
  // for the text without a pair, which is written all the same.
  const std::vector<std::string> keys = {"A", "", "Z", "B", "A"};
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kNameSpace, writes[i].nameSpace);
    EXPECT_EQ(keys[i], writes[i].key);
    // The text is stored byte for byte and not rebuilt from the record's fields, so "no pair at
    // all" survives although no field holds it.
    EXPECT_EQ(texts[i], writes[i].data);
    // The length counts the zero byte too: 19 for the third text.
    EXPECT_EQ(static_cast<int>(texts[i].size()), writes[i].length);
    EXPECT_EQ(1, writes[i].flags);
  }
  std::string stored;
  ASSERT_TRUE(fakehost::filecache::Get(kNameSpace, "A", &stored));
  // Rid A is written twice, by the first and the last text. As the writes follow the order of the
  // texts, the last one is what stays in the cache.
  EXPECT_EQ(texts[4], stored);
}

}  // namespace
