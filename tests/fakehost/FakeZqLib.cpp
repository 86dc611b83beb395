// Fake ZqLib: ZqThread with counters that tests wait on, and the counter
// of fallible calls that all the fakes share (FakeHost.h, faults). The
// string utilities and the decompressor are the real ones, compiled in
// beside it; the decompressor under another name (CMakeLists.txt), behind
// the UnCompress below that may be told to fail.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#endif

#include "FakeHost.h"
#include "Memzip.h"
#include "ZqLog.h"
#include "ZqThread.h"

// The real decompressor, renamed where Memzip.cpp is compiled in.
namespace Memzip {
ZIP_RESULT UnCompressOfZqLib(unsigned char* out, int* outLen, const unsigned char* in, int inLen);
}  // namespace Memzip

namespace {

// ------------------------------------------------------------ fallible calls

struct FaultState {
  std::mutex mutex;
  bool armed = false;
  int failAt = 0;
  std::vector<fakehost::faults::CallRecord> calls;
};

FaultState& Faults() {
  static FaultState* state = new FaultState;
  return *state;
}

// ------------------------------------------------------------------- threads

struct ThreadCounters {
  std::mutex mutex;
  std::condition_variable idle;
  int started = 0;
  int finished = 0;
  int active = 0;
  int unstartedFreed = 0;
  int ranOnCallingThread = 0;
  bool runAtOnce = false;  // SetRunAtOnce
};

// Never destroyed: a detached thread may still be leaving its closure when
// the process runs its static destructors.
ThreadCounters& Counters() {
  static ThreadCounters* counters = new ThreadCounters;
  return *counters;
}

void FreeRunner(ThreadRunner* runner) {
  // ThreadRunner has no virtual destructor: runners are trivially
  // destructible, so only their memory is released.
  ::operator delete(static_cast<void*>(runner));
}

// The new thread's work.
void RunAndCountOut(ThreadRunner* runner) {
  runner->Run();
  FreeRunner(runner);
  ThreadCounters& c = Counters();
  std::lock_guard<std::mutex> lock(c.mutex);
  ++c.finished;
  --c.active;
  c.idle.notify_all();
}

#if defined(_WIN32)
unsigned __stdcall ThreadProc(void* runner) {
  RunAndCountOut(static_cast<ThreadRunner*>(runner));
  return 0;
}
#endif

// Starts a detached thread that runs runner; false when none came about.
bool StartDetached(ThreadRunner* runner) {
  if (fakehost::faults::Fails(fakehost::faults::Call::kThreadStart, std::string())) return false;
#if defined(_WIN32)
  // A thread whose handle is closed at once, the Windows form of a detached
  // thread: std::thread's detach() on winpthreads now and then loses a
  // thread (it never runs) when many start at the same time.
  const std::uintptr_t handle = _beginthreadex(nullptr, 0, &ThreadProc, runner, 0, nullptr);
  if (handle == 0) return false;
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return true;
#else
  try {
    std::thread(RunAndCountOut, runner).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
#endif
}

}  // namespace

ZqThread::ZqThread(ThreadRunner* runner) : runner_(runner), state_(0), reserved_(0) {}

ZqThread::~ZqThread() {
  // Runs on the thread's own thread when the job deletes itself inside
  // Run(): never waits. The runner is the thread's once Start handed it on.
  if (state_ == 0 && runner_ != nullptr) {
    FreeRunner(runner_);
    ThreadCounters& counters = Counters();
    std::lock_guard<std::mutex> lock(counters.mutex);
    ++counters.unstartedFreed;
  }
}

void ZqThread::Start() {
  if (state_ != 0 || runner_ == nullptr) return;
  ThreadRunner* runner = runner_;
  state_ = 1;
  ThreadCounters& counters = Counters();
  bool runAtOnce;
  {
    std::lock_guard<std::mutex> lock(counters.mutex);
    ++counters.started;
    ++counters.active;
    runAtOnce = counters.runAtOnce;
  }
  if (runAtOnce) {
    // A thread that runs its runner to the end before Start returns.
    RunAndCountOut(runner);
    return;
  }
  // From here on this object may be deleted at any moment: only the local
  // copy of the runner pointer travels into the thread.
  if (StartDetached(runner)) return;
  // No thread came about: the runner runs here, as the real ZqThread does,
  // so that its work is done and its owner deletes itself all the same.
  {
    std::lock_guard<std::mutex> lock(counters.mutex);
    ++counters.ranOnCallingThread;
  }
  ZqHostLog("ZqThread::Start",
            "could not create a thread; running the runner on the calling thread");
  RunAndCountOut(runner);
}

int ZqThread::ActiveCount() { return fakehost::thread::ActiveCount(); }

bool ZqThread::WaitForIdle(int timeoutMs) { return fakehost::thread::WaitForIdle(timeoutMs); }

namespace fakehost {
namespace thread {

int StartedCount() {
  std::lock_guard<std::mutex> lock(Counters().mutex);
  return Counters().started;
}

int FinishedCount() {
  std::lock_guard<std::mutex> lock(Counters().mutex);
  return Counters().finished;
}

int ActiveCount() {
  std::lock_guard<std::mutex> lock(Counters().mutex);
  return Counters().active;
}

bool WaitForIdle(int timeoutMs) {
  ThreadCounters& counters = Counters();
  std::unique_lock<std::mutex> lock(counters.mutex);
  return counters.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&counters] { return counters.active == 0; });
}

int UnstartedRunnersFreed() {
  std::lock_guard<std::mutex> lock(Counters().mutex);
  return Counters().unstartedFreed;
}

int RanOnCallingThreadCount() {
  std::lock_guard<std::mutex> lock(Counters().mutex);
  return Counters().ranOnCallingThread;
}

void Reset() {
  ThreadCounters& counters = Counters();
  std::lock_guard<std::mutex> lock(counters.mutex);
  counters.started = counters.active;
  counters.finished = 0;
  counters.unstartedFreed = 0;
  counters.ranOnCallingThread = 0;
  counters.runAtOnce = false;
}

void SetRunAtOnce(bool atOnce) {
  ThreadCounters& counters = Counters();
  std::lock_guard<std::mutex> lock(counters.mutex);
  counters.runAtOnce = atOnce;
}

}  // namespace thread

namespace faults {

const char* CallName(Call call) {
  switch (call) {
    case Call::kInitNameSpace: return "InitNameSpace";
    case Call::kThreadStart: return "ZqThread::Start";
    case Call::kReadData: return "ReadData";
    case Call::kWriteData: return "WriteData";
    case Call::kGetConfigString: return "GetConfigString";
    case Call::kGetConfigInt: return "GetConfigInt";
    case Call::kOpenFile: return "OpenFile";
    case Call::kReadFileData: return "ReadFileData";
    case Call::kUnCompress: return "UnCompress";
  }
  return "?";
}

void Arm(int failAt) {
  FaultState& state = Faults();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.armed = true;
  state.failAt = failAt;
  state.calls.clear();
}

std::vector<CallRecord> Calls() {
  std::lock_guard<std::mutex> lock(Faults().mutex);
  return Faults().calls;
}

int CallCount() {
  std::lock_guard<std::mutex> lock(Faults().mutex);
  return static_cast<int>(Faults().calls.size());
}

void Reset() {
  FaultState& state = Faults();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.armed = false;
  state.failAt = 0;
  state.calls.clear();
}

bool Fails(Call call, const std::string& subject, int index) {
  FaultState& state = Faults();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.armed) return false;
  CallRecord record;
  record.call = call;
  record.subject = subject;
  record.index = index;
  record.failed = static_cast<int>(state.calls.size()) + 1 == state.failAt;
  state.calls.push_back(std::move(record));
  return state.calls.back().failed;
}

}  // namespace faults
}  // namespace fakehost

namespace Memzip {

ZIP_RESULT UnCompress(unsigned char* out, int* outLen, const unsigned char* in, int inLen) {
  // Failed the way the real one fails with good input: no memory for the
  // decompressor.
  if (fakehost::faults::Fails(fakehost::faults::Call::kUnCompress, std::string())) {
    return ZIP_ERROR_MEMORY;
  }
  return UnCompressOfZqLib(out, outLen, in, inLen);
}

}  // namespace Memzip
