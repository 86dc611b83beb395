// The fuzz host's configuration manager, for targets that do not fuzz the
// real one: no settings, so the built-in search URL stays.
#include <string>

#include "IConfigManager.h"

namespace {

class ConfigManager final : public IConfigManager {
 public:
  int GetConfigInt(const char*, const char*, int fallback, int* value) override {
    *value = fallback;
    return 0;
  }
  int GetConfigString(const char*, const char*, const std::string& fallback,
                      std::string& value) override {
    if (&value != &fallback) value = fallback;
    return 0;
  }
  int SetConfigString(const char*, const char*, const std::string&) override { return 0; }
  int LoadFile(const std::string&) override { return 0; }
};

}  // namespace

IConfigManager* AfxGetConfigManager() {
  static ConfigManager manager;
  return &manager;
}
