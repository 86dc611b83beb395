// The HTTP manager's waits on the network are blocking hints to ZqLib's
// thread pool: a pool runner whose request waits on a server that never
// answers does not count against the pool's target, so a runner queued
// behind it starts at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>

#include "../hostlibs/GateRunner.h"
#include "../support/SilentServer.h"
#include "IConfigManager.h"
#include "IHttpRequestMgr.h"
#include "ZqLog.h"
#include "ZqThread.h"
#include "ZqThreadTesting.h"

namespace {

// Opens the URL and closes what opened; the open's error code, 0 when it
// opened.
int Fetch(const std::string& url) {
  int handle = -1;
  int error = -1;
  if (AfxGetHttpRequestMgr()->OpenFile(url, 0, "", MakeHttpParam("HttpBlockingHintTest", 0),
                                       &handle, &error, 0)) {
    AfxGetHttpRequestMgr()->CloseFile(handle);
    error = 0;
  }
  return error;
}

using testsupport::OpeningRunner;

TEST(HttpBlockingHintTest, ARequestWaitingOnASilentServerLetsTheQueuedRunnerIn) {
  // One runner at a time and none deemed blocked by time: only the hint
  // can let the second runner in while the first one's request waits.
  ZqThreadSetConcurrency(1, 60000);
  AfxGetConfigManager()->SetConfigString("Http", "TransferTimeoutMs", "60000");
  testsupport::SilentServer server;
  ASSERT_NE(0, server.port());
  std::atomic<int> fetchError{-1};
  testsupport::Gate quickRan;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/silent";
  ZqThread fetch(new testsupport::CallRunner([url] { return Fetch(url); }, &fetchError));
  ZqThread quick(new OpeningRunner(&quickRan));
  fetch.Start();
  quick.Start();
  EXPECT_TRUE(quickRan.Wait()) << "the queued runner waited for the request";
  EXPECT_EQ(-1, fetchError.load()) << "the request still waits";
  server.Release();
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_NE(0, fetchError.load());
  ZqThreadSetConcurrency(-1, -1);
  AfxGetConfigManager()->SetConfigString("Http", "TransferTimeoutMs", "15000");
}

}  // namespace
