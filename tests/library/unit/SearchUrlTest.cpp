// The search base URL and the request URL of a group. The base URL is
// settled once a process: the tests of its first use run in a process of
// their own (SearchUrlFreshProcessTest).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "TestSupport.h"
#include "job/QuerySongBase.h"
#include "protocol/SearchUrl.h"
#include "RidItems.h"

using namespace zqsongcache;

namespace {

using testsupport::RidItems;

using testsupport::FakeHostTest;

class SearchUrlTest : public FakeHostTest {};
class SearchUrlFreshProcessTest : public testsupport::FreshProcessTest {};

TEST_F(SearchUrlFreshProcessTest, DefaultBaseUrl) {
  EXPECT_STREQ(testsupport::kPath, kSearchPath);
  const std::string base = kDefaultSearchBaseUrl;
  EXPECT_EQ(0u, base.find("http://"));
  EXPECT_EQ(base.size() - std::string(kSearchPath).size(), base.rfind(kSearchPath));

  EXPECT_EQ(base + "a,b", MakeQueryUrl(RidItems({"a", "b"})));
  EXPECT_EQ(base + "a", MakeQueryUrl(RidItems({"a"})));
  EXPECT_EQ(base, GetSearchBaseUrl());

  // Asked once, with the one text as fallback and destination.
  const auto calls = fakehost::config::StringCalls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("Netsong", calls[0].section);
  EXPECT_EQ("SecondSearch", calls[0].key);
  EXPECT_EQ(base, calls[0].fallback);
  EXPECT_TRUE(calls[0].sameObject);
}

TEST_F(SearchUrlFreshProcessTest, ConfiguredBaseIsReadOnceAndKept) {
  fakehost::config::SetString("Netsong", "SecondSearch", "http://other/q?ids=");
  EXPECT_EQ("http://other/q?ids=x,y,z", MakeQueryUrl(RidItems({"x", "y", "z"})));
  fakehost::config::SetString("Netsong", "SecondSearch", "http://changed/?ids=");
  EXPECT_EQ("http://other/q?ids=r", MakeQueryUrl(RidItems({"r"})));
  EXPECT_EQ("http://other/q?ids=", GetSearchBaseUrl());
  EXPECT_EQ(1, fakehost::config::StringCallCount());
}

// Each case settles the base URL in a child process of its own. A group's
// request fails to open, so that the log shows the URL as it is logged.
TEST_F(SearchUrlFreshProcessTest, EmptySettingAndCredentialsInTheLog) {
  const std::string base = kDefaultSearchBaseUrl;
  struct Case {
    const char* setting;
    std::string url;               // the request URL of the rids a and b
    std::vector<std::string> log;  // the server step's lines of two such jobs
  } const cases[] = {
      {"", base + "a,b",
       {kEmptyBaseUrlMessage, "OpenFile Failed " + base + "a,b", "OpenFile Failed " + base + "a,b"}},
      {" \t ", base + "a,b",
       {kEmptyBaseUrlMessage, "OpenFile Failed " + base + "a,b", "OpenFile Failed " + base + "a,b"}},
      {"http://user:secret@h:81/q?ids=", "http://user:secret@h:81/q?ids=a,b",
       {"OpenFile Failed http://h:81/q?ids=a,b", "OpenFile Failed http://h:81/q?ids=a,b"}},
      {"http://h/q?user=me&pw=x@y&ids=", "http://h/q?user=me&pw=x@y&ids=a,b",
       {"OpenFile Failed http://h/q?user=me&pw=x@y&ids=a,b",
        "OpenFile Failed http://h/q?user=me&pw=x@y&ids=a,b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EXIT(
        {
          fakehost::config::SetString("Netsong", "SecondSearch", c.setting);
          fakehost::http::SetDefaultReply(
              testsupport::OpenFailure(fakehost::http::OpenMode::kResultZero));
          for (int job = 0; job < 2; ++job) {
            CQuerySongBase query(RidItems({"a", "b"}), true);
            query.QueryFromServer();
          }
          // Settled at the first use: read once, and the one line logged once.
          if (fakehost::http::OpenedUrls() != std::vector<std::string>{c.url, c.url}) std::_Exit(2);
          if (fakehost::config::StringCallCount() != 1) std::_Exit(3);
          if (testsupport::ServerLog() != c.log) std::_Exit(4);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(WithoutCredentialsTest, Urls) {
  struct Case {
    std::string url;
    std::string logged;
  } const cases[] = {
      {"http://host/p?ids=", "http://host/p?ids="},
      {"http://user:pass@host/p?ids=", "http://host/p?ids="},
      {"http://user@host:8080/p", "http://host:8080/p"},
      {"https://a@b:c@host?ids=", "https://host?ids="},  // the last "@" ends them
      {"http://u:p@host", "http://host"},
      {"http://u:p@host#x@y", "http://host#x@y"},
      {"http://host/p?mail=a@b", "http://host/p?mail=a@b"},  // not in the authority
      {"http:///p@q", "http:///p@q"},
      {"u:p@host/p", "u:p@host/p"},  // no scheme: left alone
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.logged, WithoutCredentials(c.url)) << c.url;
}

TEST_F(SearchUrlFreshProcessTest, OtherSettingsDoNotCount) {
  fakehost::config::SetString("Netsong", "secondsearch", "http://no/");
  fakehost::config::SetString("netsong", "SecondSearch", "http://no/");
  EXPECT_EQ(kDefaultSearchBaseUrl, GetSearchBaseUrl());
}

TEST(PercentEncodeTest, Bytes) {
  struct Case {
    std::string rid;
    std::string encoded;
  } const cases[] = {
      {"", ""},
      {"MUSIC_123", "MUSIC_123"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a,b", "a%2Cb"},
      {"a&b=c", "a%26b%3Dc"},
      {"#frag", "%23frag"},
      {"100%", "100%25"},
      {"a b", "a%20b"},
      {"x\r\nHost: evil", "x%0D%0AHost%3A%20evil"},
      {"a+b/c?d", "a%2Bb%2Fc%3Fd"},
      {std::string("\0\x7F\x80\xFF", 4), "%00%7F%80%FF"},
      {"\xD2\xEC", "%D2%EC"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.encoded, PercentEncode(c.rid)) << c.rid;
}

TEST_F(SearchUrlTest, RidsAreEncodedAndCommasBetweenThemLiteral) {
  const std::string base = GetSearchBaseUrl();
  EXPECT_EQ(base + "a%2Cb,c%26d,e%20f", MakeQueryUrl(RidItems({"a,b", "c&d", "e f"})));
  EXPECT_EQ(base + "%25,%0D%0A,%23", MakeQueryUrl(RidItems({"%", "\r\n", "#"})));
  EXPECT_EQ(base, MakeQueryUrl(RidItems({})));
}

TEST_F(SearchUrlFreshProcessTest, ConcurrentFirstUseReadsTheConfigurationOnce) {
  fakehost::config::SetString("Netsong", "SecondSearch", "http://c/?ids=");
  std::vector<std::thread> threads;
  std::vector<std::string> urls(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([i, &urls] { urls[i] = MakeQueryUrl(RidItems({std::to_string(i)})); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ("http://c/?ids=" + std::to_string(i), urls[i]);
  EXPECT_EQ(1, fakehost::config::StringCallCount());
}

// Runs at exit, after the statics made after its registration were
// destroyed: the base URL, settled after it, must still be there.
void UseTheBaseUrlAtExit() {
  if (GetSearchBaseUrl() != kDefaultSearchBaseUrl) std::_Exit(3);
}

TEST_F(SearchUrlFreshProcessTest, TheBaseUrlOutlivesTheProcesssStatics) {
  // As a job that still runs while the process exits.
  EXPECT_EXIT(
      {
        std::atexit(UseTheBaseUrlAtExit);
        if (GetSearchBaseUrl() != kDefaultSearchBaseUrl) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
