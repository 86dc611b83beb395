// Fake ZqModConfig: text settings in memory, every call recorded. Its
// reads can be made to fail one at a time (FakeHost.h, faults): a failed
// read answers as for a missing setting.
#include <map>
#include <mutex>
#include <utility>

#include "FakeHost.h"
#include "IConfigManager.h"

namespace {

// Settings are keyed by section and key together and kept as text; GetConfigInt parses them at
// each read. String reads are recorded in full, while the other calls are only counted.
struct ConfigState {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> settings;
  std::vector<fakehost::config::StringCall> stringCalls;
  int otherCalls = 0;
};

ConfigState& State() {
  static ConfigState* state = new ConfigState;
  return *state;
}

std::string OrEmpty(const char* text) { return text != nullptr ? text : std::string(); }

class FakeConfigManager : public IConfigManager {
 public:
  // Returns 1 with the parsed number, or 0 with the fallback in *value.
  int GetConfigInt(const char* section, const char* key, int fallback, int* value) override {
    ConfigState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.otherCalls;
    const auto found = state.settings.find(std::make_pair(OrEmpty(section), OrEmpty(key)));
    // Written before any way out, so a failed call, a missing setting and unreadable text all
    // leave the fallback in place.
    if (value != nullptr) *value = fallback;
    if (fakehost::faults::Fails(fakehost::faults::Call::kGetConfigInt,
                                OrEmpty(section) + "/" + OrEmpty(key))) {
      return 0;
    }
    if (found == state.settings.end()) return 0;
    try {
      // stoi takes a leading number, so "12abc" gives 12. Text without one, or a number too large
      // for int, throws before the assignment. With a null value nothing is parsed, and an
      // existing setting returns 1.
      if (value != nullptr) *value = std::stoi(found->second);
      return 1;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // Returns 1 and the setting, or 0 and the fallback.
  int GetConfigString(const char* section, const char* key, const std::string& fallback,
                      std::string& value) override {
    ConfigState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    fakehost::config::StringCall call;
    call.section = OrEmpty(section);
    call.key = OrEmpty(key);
    call.fallback = fallback;
    // Callers may pass one string as both fallback and value. The fallback was copied into the
    // record above, since writing value would then change it too.
    call.sameObject = &fallback == &value;
    const bool fails = fakehost::faults::Fails(fakehost::faults::Call::kGetConfigString,
                                               call.section + "/" + call.key);
    const auto found = fails ? state.settings.end()
                             : state.settings.find(std::make_pair(call.section, call.key));
    int result = 0;
    if (found != state.settings.end()) {
      value = found->second;
      result = 1;
    } else if (!call.sameObject) {
      value = fallback;
    }
    // The text the caller ends up with, not the return code.
    call.result = value;
    state.stringCalls.push_back(std::move(call));
    return result;
  }

  int SetConfigString(const char* section, const char* key, const std::string& value) override {
    ConfigState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.otherCalls;
    state.settings[std::make_pair(OrEmpty(section), OrEmpty(key))] = value;
    return 1;
  }

  int LoadFile(const std::string&) override {
    ConfigState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.otherCalls;
    return 0;
  }
};

}  // namespace

IConfigManager* AfxGetConfigManager() {
  static FakeConfigManager* manager = new FakeConfigManager;
  return manager;
}

namespace fakehost {
namespace config {

// Changes the setting without raising otherCalls, unlike SetConfigString.
void SetString(const std::string& section, const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().settings[std::make_pair(section, key)] = value;
}

void Remove(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().settings.erase(std::make_pair(section, key));
}

std::vector<StringCall> StringCalls() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().stringCalls;
}

int StringCallCount() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return static_cast<int>(State().stringCalls.size());
}

int OtherCalls() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().otherCalls;
}

// Clears the settings as well as the records, so a test has to set its settings after this call.
void Reset() {
  ConfigState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.settings.clear();
  state.stringCalls.clear();
  state.otherCalls = 0;
}

}  // namespace config
}  // namespace fakehost
