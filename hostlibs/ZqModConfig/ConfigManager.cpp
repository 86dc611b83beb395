// ZqModConfig: the configuration manager over an INI file.
//
// File format, line by line (lines end in LF or CR LF; a UTF-8 byte order
// mark at the start is skipped):
//   - blank lines, and lines whose first non-blank character is ";" or "#",
//     are comments (only whole lines: a value may hold ";" or "#", as URLs
//     do);
//   - "[Name]" starts the section Name (blanks around the line and around
//     the name are ignored; a section that appears twice is merged);
//   - "key=value" sets key in the current section: the text before the
//     first "=" is the key, the rest the value, both with the blanks (space
//     and tab) around them removed; a value wholly inside double quotes
//     loses the quotes, so that "  x  " keeps its blanks. A later key wins.
// Section and key names compare without regard to ASCII case; values are
// bytes, kept as they are.
//
// A malformed line (a key before any section, a line without "=", an empty
// key or section name, a "[" without its "]" or with text after it) is
// skipped and reported in the host log with the file's name and the line
// number. After a malformed section line, the keys up to the next section
// line are skipped too (they would otherwise land in the wrong section).
//
// Settings made with SetConfigString are kept apart from the file's and
// take precedence over them; they last for the process, LoadFile included.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include "IConfigManager.h"
#include "ZqLog.h"
#include "ZqSharedMutex.h"

namespace {

struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      const int x = std::tolower(static_cast<unsigned char>(a[i]));
      const int y = std::tolower(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

using Section = std::map<std::string, std::string, NoCaseLess>;
using Settings = std::map<std::string, Section, NoCaseLess>;

std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

const std::string* Find(const Settings& settings, const char* section, const char* key) {
  const auto s = settings.find(section);
  if (s == settings.end()) return nullptr;
  const auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

// Strict decimal: optional sign, digits only, within int.
bool ParseInt(const std::string& text, int* value) {
  const std::string trimmed = Trim(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < trimmed.size() && (trimmed[i] == '+' || trimmed[i] == '-')) {
    negative = trimmed[i] == '-';
    ++i;
  }
  if (i == trimmed.size()) return false;
  long long number = 0;
  for (; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
    if (number > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) number = -number;
  if (number < INT_MIN || number > INT_MAX) return false;
  *value = static_cast<int>(number);
  return true;
}

void ReportLine(const std::string& path, int line, const char* why) {
  ZqHostLog("CConfigManager::LoadFile", "%s:%d: %s; line skipped", path.c_str(), line, why);
}

// Parses text (the file's content) into settings.
Settings Parse(const std::string& path, const std::string& text) {
  Settings settings;
  Section* current = nullptr;
  bool skippingSection = false;
  std::size_t start = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  int number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;

    if (line[0] == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string::npos) {
        ReportLine(path, number, "section line without \"]\"; its keys are skipped too");
      } else if (close + 1 != line.size()) {
        ReportLine(path, number, "text after a section's \"]\"; its keys are skipped too");
      } else {
        const std::string name = Trim(line.substr(1, close - 1));
        if (name.empty()) {
          ReportLine(path, number, "empty section name; its keys are skipped too");
        } else {
          current = &settings[name];
          skippingSection = false;
          continue;
        }
      }
      current = nullptr;
      skippingSection = true;
      continue;
    }

    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      if (!skippingSection) ReportLine(path, number, "neither a section, a key nor a comment");
      continue;
    }
    const std::string key = Trim(line.substr(0, equals));
    std::string value = Trim(line.substr(equals + 1));
    if (key.empty()) {
      if (!skippingSection) ReportLine(path, number, "empty key");
      continue;
    }
    if (current == nullptr) {
      if (!skippingSection) ReportLine(path, number, "key outside a section");
      continue;
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    (*current)[key] = value;
  }
  return settings;
}

class CConfigManager final : public IConfigManager {
 public:
  int GetConfigInt(const char* section, const char* key, int fallback, int* value) override {
    if (value == nullptr) return 0;
    std::string text;
    if (!Lookup(section, key, &text)) {
      *value = fallback;
      return 0;
    }
    if (!ParseInt(text, value)) {
      *value = fallback;
      ZqHostLog("CConfigManager::GetConfigInt", "[%s] %s is not an integer: \"%s\"", section, key,
                text.c_str());
      return 0;
    }
    return 1;
  }

  int GetConfigString(const char* section, const char* key, const std::string& fallback,
                      std::string& value) override {
    // fallback and value may be one object: look up into a local first.
    std::string found;
    try {
      if (Lookup(section, key, &found)) {
        value.swap(found);
        return 1;
      }
      if (&value != &fallback) value = fallback;
    } catch (...) {
    }
    return 0;
  }

  int SetConfigString(const char* section, const char* key, const std::string& value) override {
    if (section == nullptr || key == nullptr || key[0] == '\0') return 0;
    try {
      zq::WriterLock lock(&mutex_);
      overrides_[section][key] = value;
      return 1;
    } catch (...) {
      return 0;
    }
  }

  int LoadFile(const std::string& path) override {
    try {
      std::string content;
      const bool read = ReadFile(path, &content);
      Settings settings = read ? Parse(path, content) : Settings();
      zq::WriterLock lock(&mutex_);
      file_.swap(settings);
      return read ? 1 : 0;
    } catch (...) {
      ZqHostLog("CConfigManager::LoadFile", "%s: could not be loaded", path.c_str());
      return 0;
    }
  }

 private:
  bool Lookup(const char* section, const char* key, std::string* text) {
    if (section == nullptr || key == nullptr) return false;
    zq::ReaderLock lock(&mutex_);
    const std::string* found = Find(overrides_, section, key);
    if (found == nullptr) found = Find(file_, section, key);
    if (found == nullptr) return false;
    *text = *found;
    return true;
  }

  static bool ReadFile(const std::string& path, std::string* content) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      ZqHostLog("CConfigManager::LoadFile", "%s: is a directory", path.c_str());
      return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      ZqHostLog("CConfigManager::LoadFile", "%s: cannot be opened (%s)", path.c_str(),
                std::strerror(errno));
      return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
      ZqHostLog("CConfigManager::LoadFile", "%s: read failed", path.c_str());
      return false;
    }
    *content = buffer.str();
    return true;
  }

  zq::SharedMutex mutex_;
  Settings file_ ZQ_GUARDED_BY(mutex_);       // the loaded file's settings
  Settings overrides_ ZQ_GUARDED_BY(mutex_);  // SetConfigString's
};

}  // namespace

IConfigManager* AfxGetConfigManager() {
  // Never destroyed: worker threads may still read settings while the
  // process runs its static destructors.
  static CConfigManager* manager = new CConfigManager;
  return manager;
}
