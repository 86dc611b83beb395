// The host's configuration file through ZqModConfig's reader (LoadFile,
// then GetConfigString and GetConfigInt), compiled into the target with
// the fuzz host's log.
//
// Checked against a plain reading of the INI format that ConfigManager.cpp
// documents: every setting the file makes is found, in any letter case,
// with its value (a piece of the input); names the file does not set are
// not found and give the fallback; integers are read strictly; every
// malformed line is reported once in the host log, and nothing else is.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Check.h"
#include "FuzzHost.h"
#include "IConfigManager.h"
#include "Reference.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

std::string Trim(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

struct Setting {
  std::string section;  // as last written
  std::string key;
  std::string value;
};

struct Model {
  std::map<std::string, Setting> settings;  // by lower-case "section\0key"
  int reports = 0;
};

Model Read(const std::string& text) {
  Model model;
  std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  bool inSection = false;
  bool skipping = false;
  std::string section;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const std::size_t close = line.find(']');
      const std::string name =
          close == line.size() - 1 ? Trim(line.substr(1, close - 1)) : std::string();
      if (!name.empty()) {
        section = name;
        inSection = true;
        skipping = false;
      } else {
        ++model.reports;
        inSection = false;
        skipping = true;
      }
      continue;
    }
    const std::size_t equals = line.find('=');
    const std::string key = equals == std::string::npos ? "" : Trim(line.substr(0, equals));
    if (equals == std::string::npos || key.empty() || !inSection) {
      if (!skipping) ++model.reports;
      continue;
    }
    std::string value = Trim(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    model.settings[Lower(section) + '\0' + Lower(key)] = Setting{section, key, value};
  }
  return model;
}

// Strict decimal within int: blanks around, an optional sign, digits.
bool Integer(const std::string& text, int* number) {
  const std::string trimmed = Trim(text);
  std::size_t at = trimmed.empty() || (trimmed[0] != '+' && trimmed[0] != '-') ? 0 : 1;
  if (at == trimmed.size()) return false;
  for (std::size_t i = at; i < trimmed.size(); ++i) {
    if (trimmed[i] < '0' || trimmed[i] > '9') return false;
  }
  errno = 0;
  const long long value = std::strtoll(trimmed.c_str(), nullptr, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  *number = static_cast<int>(value);
  return true;
}

// The file the manager reads: an in-memory file, rewritten for each input.
const std::string& ConfigPath() {
  static const std::string path = [] {
    const int fd = memfd_create("fuzz-config", 0);
    FUZZ_CHECK(fd >= 0);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void WriteFile(const std::string& text) {
  const int fd = std::atoi(ConfigPath().c_str() + 14);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = pwrite(fd, text.data() + done, text.size() - done,
                             static_cast<off_t>(done));
    FUZZ_CHECK(n > 0);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  WriteFile(text);
  fuzzhost::Reset();
  IConfigManager* config = AfxGetConfigManager();
  FUZZ_CHECK(config->LoadFile(ConfigPath()) == 1);

  const Model model = Read(text);
  FUZZ_CHECK(static_cast<int>(fuzzhost::Host().hostLog.size()) == model.reports);
  fuzzhost::Reset();

  for (const auto& entry : model.settings) {
    const Setting& setting = entry.second;
    // Names with a zero byte cannot be asked for.
    if (setting.section.find('\0') != std::string::npos ||
        setting.key.find('\0') != std::string::npos) {
      continue;
    }
    FUZZ_CHECK(ref::Contains(text, setting.value));
    for (const std::string& section : {setting.section, Lower(setting.section)}) {
      std::string value = "fallback";
      FUZZ_CHECK(config->GetConfigString(section.c_str(), setting.key.c_str(), value, value) == 1);
      FUZZ_CHECK(value == setting.value);
    }
    int number = -7;
    int want = 0;
    const bool isInteger = Integer(setting.value, &want);
    FUZZ_CHECK(config->GetConfigInt(setting.section.c_str(), setting.key.c_str(), -7, &number) ==
               (isInteger ? 1 : 0));
    FUZZ_CHECK(number == (isInteger ? want : -7));
  }
  // The library's one setting, whether the file sets it or not.
  std::string url = "built-in";
  const bool set = model.settings.count(std::string("netsong") + '\0' + "secondsearch") == 1;
  FUZZ_CHECK(config->GetConfigString("Netsong", "SecondSearch", url, url) == (set ? 1 : 0));
  if (!set) FUZZ_CHECK(url == "built-in");
  FUZZ_CHECK(fuzzhost::Host().log.empty());
  return 0;
}
