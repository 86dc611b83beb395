// The search base URL and the request URL of a group. The base URL is
// settled once a process: the tests of its first use run in a process of
// their own (SearchUrlFreshProcessTest).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "TestSupport.h"
#include "protocol/SearchUrl.h"
#include "RidItems.h"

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

TEST_F(SearchUrlFreshProcessTest, EmptyConfiguredBaseIsReadAgainUntilItIsNot) {
  fakehost::config::SetString("Netsong", "SecondSearch", "");
  EXPECT_EQ("a,b", MakeQueryUrl(RidItems({"a", "b"})));  // the id list alone
  EXPECT_EQ("", GetSearchBaseUrl());
  EXPECT_EQ(2, fakehost::config::StringCallCount());

  fakehost::config::SetString("Netsong", "SecondSearch", "http://late/?ids=");
  EXPECT_EQ("http://late/?ids=a", MakeQueryUrl(RidItems({"a"})));
  EXPECT_EQ("http://late/?ids=a", MakeQueryUrl(RidItems({"a"})));
  EXPECT_EQ(3, fakehost::config::StringCallCount());
  // Every read started from the built-in default as fallback.
  for (const auto& call : fakehost::config::StringCalls()) {
    EXPECT_EQ(kDefaultSearchBaseUrl, call.fallback);
  }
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
