/*
 * Fills the global options that are still empty, from the environment first and the configuration
 * file second. ApplyDefaults settles the file's path before anything else, reads the text once and
 * looks each key up in it with IniValue. A field that already has a value is never overwritten,
 * which is what gives the command line precedence. The chosen path stays in the options for the
 * code that runs later.
 */
#include "Defaults.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace songcache {

namespace {

// An unset variable and an empty one both give "", so callers test only for empty.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string Trimmed(const std::string& text) {
  const char* const kBlanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  // A text of blanks alone has no first character to cut from, and substr would throw on npos.
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The file's text, or "" when it cannot be read (the host's configuration
// reader then names the reason).
std::string FileText(const std::string& path) {
  // Binary mode keeps the CR of CR LF line ends; Trimmed removes it from each line later.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, independent of the locale, so bytes of non-ASCII names must match
    // exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string DefaultConfigPath() {
#if defined(_WIN32)
  const std::string appData = Environment("APPDATA");
  return appData.empty() ? std::string() : appData + "\\ZqSongCache\\songcache.ini";
#else
  const std::string config = Environment("XDG_CONFIG_HOME");
  // A relative path is passed over in favour of HOME, as the XDG rules ask.
  if (!config.empty() && config[0] == '/') return config + "/zqsongcache/songcache.ini";
  const std::string home = Environment("HOME");
  return home.empty() ? std::string() : home + "/.config/zqsongcache/songcache.ini";
#endif
}

std::string IniValue(const std::string& text, const std::string& section, const std::string& key,
                     bool* found) {
  *found = false;
  std::string value;
  std::string current;
  // A byte order mark left in place would keep a first line such as "[songcache]" from starting
  // with "[", and its keys would be missed.
  std::istringstream lines(text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text);
  for (std::string line; std::getline(lines, line);) {
    line = Trimmed(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const std::size_t close = line.find(']');
      // For "[songcache]" the bracket is at 10, so 9 characters are taken. A header without "]"
      // clears the section, so the keys below it do not count for the previous one.
      current = close == std::string::npos ? std::string() : Trimmed(line.substr(1, close - 1));
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos || !SameName(current, section)) continue;
    if (!SameName(Trimmed(line.substr(0, equals)), key)) continue;
    // Only the first "=" separates, so "key = a=b" gives "a=b".
    value = Trimmed(line.substr(equals + 1));
    // The length test keeps a lone quote from counting as both ends; two quotes give an empty
    // value that still counts as found.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    *found = true;
  }
  return value;
}

void ApplyDefaults(GlobalOptions* global) {
  if (global->configFile.empty()) global->configFile = Environment("SONGCACHE_CONFIG");
  if (global->configFile.empty()) {
    const std::string path = DefaultConfigPath();
    std::error_code error;
    // Only the default path is tested for existence. A file named by option or variable is kept
    // even when missing, so that its absence can be reported. The error argument keeps the test
    // from throwing.
    if (!path.empty() && std::filesystem::is_regular_file(path, error)) global->configFile = path;
  }
  const std::string text = global->configFile.empty() ? std::string() : FileText(global->configFile);
  // Each entry points into global, so the loop below writes straight to the options.
  const struct {
    std::string* value;
    const char* variable;
    const char* key;
  } settings[] = {
      {&global->server, "SONGCACHE_SERVER", "server"},
      {&global->cacheDir, "SONGCACHE_CACHE_DIR", "cache-dir"},
      {&global->logDir, "SONGCACHE_LOG_DIR", "log-dir"},
  };
  for (const auto& setting : settings) {
    if (!setting.value->empty()) continue;
    *setting.value = Environment(setting.variable);
    if (!setting.value->empty()) continue;
    bool found = false;
    *setting.value = IniValue(text, "songcache", setting.key, &found);
  }
}

}  // namespace songcache
