// A host that loads the shipped library with dlopen, queries through it,
// and unloads it with dlclose, as a player does with a plug-in it no longer
// needs. The fake host libraries record every call the library makes into
// them; once the library is unloaded none may follow: not from its static
// destructors, not from a thread it left behind, not at process exit.
//
// Each test runs its host in a child process (a death test), so that the
// library is loaded there for the first time and the exit of that process
// is part of what is checked.
#include <dlfcn.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "SongCache.h"

namespace {

constexpr int kWaitMs = 30000;
constexpr char kNameSpace[] = "Zq_Song_Cache";

// Every call the fakes have recorded, of any service, since their Reset.
long long HostCalls() {
  using namespace fakehost;
  return static_cast<long long>(filecache::TotalCalls()) + http::OpenCalls().size() +
         http::ReadCalls().size() + http::CloseCalls().size() + http::OtherCalls() +
         config::StringCallCount() + config::OtherCalls() + messages::MessageCount() +
         messages::OtherCalls() + log::Lines().size() + log::HostLines().size() +
         log::HttpParamCalls().size() + thread::StartedCount();
}

// What the child's exit handler compares against: the calls counted when
// the library was unloaded. Set before the library is first loaded.
long long callsAtUnload = -1;

// Registered before the library is loaded, so that it runs after every exit
// handler that the library might have registered itself.
void CheckNoCallSinceUnload() {
  if (callsAtUnload >= 0 && HostCalls() != callsAtUnload) {
    std::fprintf(stderr, "host calls at exit: %lld after the unload, %lld now\n", callsAtUnload,
                 HostCalls());
    std::fflush(stderr);
    std::_Exit(3);
  }
}

// Fails the child with a message and exit status 2.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

// Loads the library, queries two rids (one of them stored in the file
// cache) and waits for the message and the job's thread; returns the
// handle.
void* LoadAndQuery() {
  void* handle = dlopen(ZQ_SONGCACHE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Fail(std::string("dlopen: ") + dlerror());
  using Accessor = ISongCacheInterface* (*)();
  auto accessor = reinterpret_cast<Accessor>(dlsym(handle, "AfxGetSongCache"));
  if (accessor == nullptr) Fail("no AfxGetSongCache");
  const int before = fakehost::messages::MessageCount();
  accessor()->ASYN_QuerySong({"MUSIC_1", "MUSIC_2"}, false);
  if (!fakehost::messages::WaitForMessages(before + 1, kWaitMs)) Fail("no message");
  if (!fakehost::thread::WaitForIdle(kWaitMs)) Fail("the job's thread still runs");
  const auto messages = fakehost::messages::Messages();
  if (messages.back().values.size() != 2 || messages.back().values[1].records.size() != 1) {
    Fail("the message does not carry the stored record");
  }
  return handle;
}

// Unloads the library and checks that it is gone and that no host call
// came with the unload; the host first lets go of what it holds of the
// library's (the record clones of the delivered messages).
void UnloadAndCheck(void* handle) {
  fakehost::messages::Reset();
  if (fakehost::messages::LiveClones() != 0) Fail("record clones outlive the reset");
  const long long calls = HostCalls();
#if defined(__SANITIZE_ADDRESS__)
  // The leak check of the process, now, while the library is loaded: its
  // statics are never destroyed (a job may still use them while a process
  // exits), so once the library is unmapped what they hold has no pointer
  // left and would be reported at the end of the process.
  __lsan_do_leak_check();
#endif
  if (dlclose(handle) != 0) Fail(std::string("dlclose: ") + dlerror());
  if (void* again = dlopen(ZQ_SONGCACHE_LIBRARY, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(again);
    Fail("the library is still loaded after dlclose");
  }
  if (HostCalls() != calls) {
    Fail("host calls at the unload: " + std::to_string(calls) + " before, " +
         std::to_string(HostCalls()) + " after");
  }
  if (fakehost::thread::ActiveCount() != 0) Fail("a thread of the library still runs");
  callsAtUnload = calls;
}

// The host's side, before the library is loaded: fresh fakes, the stored
// record, and the exit check.
void PrepareHost() {
  fakehost::ResetAll();
  fakehost::filecache::Put(kNameSpace, "MUSIC_1", "MUSICRID=MUSIC_1\r\nTAG=stored");
  callsAtUnload = -1;
  std::atexit(CheckNoCallSinceUnload);
}

class UnloadTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(UnloadTest, NoHostCallAfterTheLibraryIsUnloaded) {
  EXPECT_EXIT(
      {
        PrepareHost();
        void* handle = LoadAndQuery();
        if (HostCalls() == 0) Fail("the fakes recorded no call of the query");
        UnloadAndCheck(handle);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A host that loads the library again after unloading it: the second copy
// starts afresh, serves a query and unloads as quietly as the first.
TEST_F(UnloadTest, ReloadedLibraryServesAndUnloadsAgain) {
  EXPECT_EXIT(
      {
        PrepareHost();
        UnloadAndCheck(LoadAndQuery());
        UnloadAndCheck(LoadAndQuery());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
