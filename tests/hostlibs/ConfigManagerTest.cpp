// ZqModConfig: settings from an INI file, fallbacks, aliasing of fallback
// and value, malformed lines skipped and reported, per-run overrides.
#include "IConfigManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FilesAndLatches.h"
#include "ZqLog.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test writes INI text to a scratch file, has the manager parse it through Load, and then
// queries the result by section and key. The fixture itself resets neither settings nor overrides:
// every test starts with a Load, which replaces the settings of the file loaded before, while
// overrides made with SetConfigString survive a reload. Messages about malformed input go to a log
// directory of the fixture, where HostLog picks them up.
class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { YL_SetLogDirectory(logs_.str().c_str()); }
  // GoogleTest calls this before the fixture's members are destroyed, so the logger lets go of the
  // directory while logs_ still exists.
  void TearDown() override { YL_SetLogDirectory(nullptr); }

  // Loads content as the configuration file; returns LoadFile's result.
  int Load(const std::string& content, const std::string& name = "settings.ini") {
    // The same name overwrites the earlier file, so the table tests reuse one path; a different
    // name leaves both files in place.
    const auto path = files_ / name;
    WriteFile(path, content);
    // Keeps the exact string handed to LoadFile, because the log checks search for that text.
    // After a second Load it names the newer file.
    path_ = path.string();
    return config_->LoadFile(path_);
  }
  // Returns the whole log written so far, or an empty string if there is no log file.
  std::string HostLog() { return ReadFile(logs_ / ZQ_HOST_LOG_FILE); }

  IConfigManager* config_ = AfxGetConfigManager();
  testsupport::ScratchSubdirectory files_{"zqhostlibs"};
  testsupport::ScratchSubdirectory logs_{"zqhostlibs"};
  std::string path_;
};

TEST_F(ConfigManagerTest, ReadsSectionsKeysAndValues) {
  struct Case {
    const char* what;
    std::string ini;
    const char* section;
    const char* key;
    // The expected return value: 1 when the setting exists, even with an empty value, and 0 when
    // the fallback was used.
    int found;
    std::string value;  // the result; "fallback" when not found
  } cases[] = {
      {"plain", "[Netsong]\nSecondSearch=http://h/s?ids=\n", "Netsong", "SecondSearch", 1,
       "http://h/s?ids="},
      {"CR LF and blanks around everything",
       "  [ Netsong ]  \r\n  SecondSearch   =\t http://h/x \r\n", "Netsong", "SecondSearch", 1,
       "http://h/x"},
      {"names ignore ASCII case", "[NETSONG]\nsecondsearch=v\n", "Netsong", "SecondSearch", 1,
       "v"},
      {"value keeps its case", "[a]\nk=MiXeD\n", "a", "k", 1, "MiXeD"},
      {"first = splits, later ones stay", "[a]\nk=x=y==\n", "a", "k", 1, "x=y=="},
      {"; and # inside a value stay", "[a]\nk=http://h/p;q#frag\n", "a", "k", 1,
       "http://h/p;q#frag"},
      {"empty value is a value", "[a]\nk=\n", "a", "k", 1, ""},
      {"quotes keep blanks", "[a]\nk=\"  x  \"\n", "a", "k", 1, "  x  "},
      {"a lone quote stays", "[a]\nk=\"\n", "a", "k", 1, "\""},
      {"two quotes are the empty value", "[a]\nk=\"\"\n", "a", "k", 1, ""},
      {"a quote at one end only stays", "[a]\nk=\"x\n", "a", "k", 1, "\"x"},
      {"quotes inside stay", "[a]\nk=x\"y\"\n", "a", "k", 1, "x\"y\""},
      {"one CR of several goes", "[a]\nk=v\r\r\n", "a", "k", 1, "v\r"},
      {"a CR alone ends no line", "[a]\rk=1\n", "a", "k", 0, "fallback"},
      {"a byte order mark later is a byte", "[a]\nk=x\xEF\xBB\xBF\n", "a", "k", 1,
       "x\xEF\xBB\xBF"},
      {"a name one byte off", "[a]\nk1=1\n", "a", "k", 0, "fallback"},
      {"a section one byte off", "[ab]\nk=1\n", "a", "k", 0, "fallback"},
      {"text after the section's ] skips its keys", "[a]]\nk=1\n", "a", "k", 0, "fallback"},
      {"a key of blanks is no key", "[a]\n \t=1\n", "a", "", 0, "fallback"},
      {"GBK bytes kept", "[a]\nk=\xC4\xE3\xBA\xC3\n", "a", "k", 1, "\xC4\xE3\xBA\xC3"},
      {"later key wins", "[a]\nk=1\nk=2\n", "a", "k", 1, "2"},
      {"sections merge", "[a]\nk=1\n[b]\nk=2\n[a]\nj=3\n", "a", "k", 1, "1"},
      {"same key, other section", "[a]\nk=1\n[b]\nk=2\n", "b", "k", 1, "2"},
      {"comments", "; [a]\n# k=1\n[a]\n  ;k=2\nj=3\n", "a", "k", 0, "fallback"},
      {"byte order mark", "\xEF\xBB\xBF[a]\nk=1\n", "a", "k", 1, "1"},
      {"last line without line end", "[a]\nk=end", "a", "k", 1, "end"},
      {"missing key", "[a]\nk=1\n", "a", "other", 0, "fallback"},
      {"missing section", "[a]\nk=1\n", "b", "k", 0, "fallback"},
      {"empty file", "", "a", "k", 0, "fallback"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(1, Load(c.ini)) << c.what;
    // No case expects this text, so a call that leaves the output untouched fails the comparison
    // below.
    std::string value = "junk";
    EXPECT_EQ(c.found, config_->GetConfigString(c.section, c.key, "fallback", value)) << c.what;
    EXPECT_EQ(c.value, value) << c.what;
  }
}

TEST_F(ConfigManagerTest, FallbackAndValueMayBeOneObject) {
  ASSERT_EQ(1, Load("[Netsong]\nSecondSearch=http://configured/\n"));
  std::string url = "http://default/";
  EXPECT_EQ(1, config_->GetConfigString("Netsong", "SecondSearch", url, url));
  EXPECT_EQ("http://configured/", url);

  // The miss is the delicate half: code that cleared the output before reading the fallback would
  // wipe both, and the result would be empty.
  std::string other = "http://default/";
  EXPECT_EQ(0, config_->GetConfigString("Netsong", "Missing", other, other));
  EXPECT_EQ("http://default/", other);
}

TEST_F(ConfigManagerTest, MalformedLinesAreSkippedAndReportedWithFileAndLine) {
  // Malformed lines do not make the load fail. Line numbers count from 1, so adding or removing a
  // line here shifts the two number lists below.
  ASSERT_EQ(1, Load("orphan=1\n"            // 1: key before any section
                    "[a]\n"                 // 2
                    "good=1\n"              // 3
                    "no equals sign\n"      // 4
                    "=novalue\n"            // 5: empty key
                    "[broken\n"             // 6: no "]"
                    "lost=1\n"              // 7: belongs to the broken section
                    "[b] trailing\n"        // 8
                    "[]\n"                  // 9
                    "[c]\n"                 // 10
                    "fine=2\n"              // 11
                    "\x01\x02\xFF\n"));     // 12: junk bytes
  std::string value;
  EXPECT_EQ(1, config_->GetConfigString("a", "good", "", value));
  EXPECT_EQ("1", value);
  EXPECT_EQ(1, config_->GetConfigString("c", "fine", "", value));
  EXPECT_EQ("2", value);
  // Section a would hold "lost" if a broken heading left the previous section open, and the empty
  // name would hold "orphan" if keys before the first heading were kept.
  for (const char* key : {"orphan", "lost", "no equals sign"}) {
    for (const char* section : {"a", "broken", "b", ""}) {
      EXPECT_EQ(0, config_->GetConfigString(section, key, "", value)) << section << "/" << key;
    }
  }
  const std::string log = HostLog();
  // The log writes a backslash (in a Windows path) doubled.
  std::string logged;
  for (char c : path_) logged += c == '\\' ? std::string("\\\\") : std::string(1, c);
  for (int line : {1, 4, 5, 6, 8, 9, 12}) {
    EXPECT_THAT(log, HasSubstr(logged + ":" + std::to_string(line) + ": ")) << "line " << line;
  }
  for (int line : {2, 3, 7, 10, 11}) {
    EXPECT_THAT(log, Not(HasSubstr(logged + ":" + std::to_string(line) + ": "))) << line;
  }
}

// The whole text must be a decimal number that fits an int. The limit applies to the number, not
// to its length: "0002147483647" passes with 13 digits, while "21474836470" fails with 11.
TEST_F(ConfigManagerTest, GetConfigIntParsesStrictly) {
  struct Case {
    const char* text;
    int found;
    // A rejected text yields the fallback -1, which no accepted case has as its value.
    int value;
  } cases[] = {
      {"42", 1, 42},           {"-7", 1, -7},          {"+3", 1, 3},
      {"0", 1, 0},             {"2147483647", 1, 2147483647},
      {"-2147483648", 1, -2147483647 - 1},
      {"2147483648", 0, -1},   {"-2147483649", 0, -1}, {"99999999999999999999", 0, -1},
      {"12abc", 0, -1},        {"1.5", 0, -1},         {"1e3", 0, -1},
      {"0x10", 0, -1},         {"", 0, -1},            {"-", 0, -1},
      {"4 2", 0, -1},          {"\"7\"", 1, 7},        // quotes are not part of a value
      {"-0", 1, 0},            {"+", 0, -1},           {"0002147483647", 1, 2147483647},
      {"-02147483648", 1, -2147483647 - 1},            {"21474836470", 0, -1},
      {"--1", 0, -1},          {"1-", 0, -1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(1, Load(std::string("[n]\nk=") + c.text + "\n"));
    int value = 12345;
    EXPECT_EQ(c.found, config_->GetConfigInt("n", "k", -1, &value)) << c.text;
    EXPECT_EQ(c.value, value) << c.text;
  }
  int value = 0;
  EXPECT_EQ(0, config_->GetConfigInt("n", "missing", 9, &value));
  EXPECT_EQ(9, value);
  // The key exists here, still holding "1-" from the last case, and the output pointer is null.
  EXPECT_EQ(0, config_->GetConfigInt("n", "k", 9, nullptr));
}

TEST_F(ConfigManagerTest, LoadFileReplacesEverySettingAndAMissingFileLeavesNone) {
  ASSERT_EQ(1, Load("[a]\nk=1\nj=2\n"));
  ASSERT_EQ(1, Load("[a]\nk=3\n", "other.ini"));
  std::string value;
  EXPECT_EQ(1, config_->GetConfigString("a", "k", "", value));
  EXPECT_EQ("3", value);
  // Key j was only in the first file, so finding it would mean that the two files had been merged.
  EXPECT_EQ(0, config_->GetConfigString("a", "j", "none", value));

  EXPECT_EQ(0, config_->LoadFile((files_ / "absent.ini").string()));
  // The failed load also dropped k=3 from other.ini; old settings do not linger.
  EXPECT_EQ(0, config_->GetConfigString("a", "k", "none", value));
  EXPECT_EQ("none", value);
  EXPECT_THAT(HostLog(), HasSubstr("absent.ini: cannot be opened"));
  // Some systems let a directory be opened and fail only on reading, so this differs from the
  // absent file above.
  EXPECT_EQ(0, config_->LoadFile(files_.str()));  // a directory
}

TEST_F(ConfigManagerTest, OverridesWinOverTheFileAndOutliveReloads) {
  ASSERT_EQ(1, Load("[Netsong]\nSecondSearch=http://file/\n"));
  EXPECT_EQ(1, config_->SetConfigString("Netsong", "SecondSearch", "http://override/"));
  std::string url = "http://default/";
  EXPECT_EQ(1, config_->GetConfigString("Netsong", "SecondSearch", url, url));
  EXPECT_EQ("http://override/", url);
  ASSERT_EQ(1, Load("[Netsong]\nSecondSearch=http://new-file/\n"));
  // url already holds the override from the call before, so the return value 1 is what shows that
  // the setting was found and not the fallback handed back.
  EXPECT_EQ(1, config_->GetConfigString("Netsong", "SecondSearch", url, url));
  EXPECT_EQ("http://override/", url);

  // Neither file has this section: an override can create a setting, and its text goes through the
  // same integer parsing.
  EXPECT_EQ(1, config_->SetConfigString("Limits", "Count", "17"));
  int count = 0;
  EXPECT_EQ(1, config_->GetConfigInt("Limits", "Count", 0, &count));
  EXPECT_EQ(17, count);
  EXPECT_EQ(0, config_->SetConfigString("Limits", "", "x"));
  EXPECT_EQ(0, config_->SetConfigString(nullptr, "k", "x"));
}

TEST_F(ConfigManagerTest, ReadersRunConcurrentlyWithReloadsAndOverrides) {
  ASSERT_EQ(1, Load("[s]\nk=a\n"));
  const std::string second = (files_ / "b.ini").string();
  // Written directly, because Load would also load it and repoint path_. Neither file changes once
  // the readers run, so no reload meets a half-written one.
  WriteFile(second, "[s]\nk=b\n");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // A reader that caught the table empty in the middle of a reload would keep this text and
        // be counted as bad; only the old or the new value is acceptable.
        std::string value = "fallback";
        config_->GetConfigString("s", "k", value, value);
        if (value != "a" && value != "b") bad.fetch_add(1);
        std::string other;
        config_->GetConfigString("o", "k", "none", other);
        int number = 0;
        config_->GetConfigInt("o", "n", 0, &number);
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    // Even rounds load the file with k=a, odd rounds the one with k=b.
    config_->LoadFile(round % 2 ? second : path_);
    // Section o is in neither file, so the overrides cannot mask the s/k value that the readers
    // check.
    config_->SetConfigString("o", "k", "v" + std::to_string(round));
    config_->SetConfigString("o", "n", std::to_string(round));
  }
  // Must come before the joins, or the readers would loop for ever. Nothing between starting the
  // threads and joining them may return early, as an ASSERT would: destroying a joinable
  // std::thread ends the process.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(0, bad.load());
}

}  // namespace
