// The host's configuration manager (library ZqModConfig): settings by
// section and key.
//
// AfxGetConfigManager() returns the process-wide object; it is never null
// and never deleted by a caller. Every operation is safe for concurrent
// calls.
//
// Called through the table of virtual operations: the order is part of the
// interface.
#ifndef ZQ_HOST_ICONFIGMANAGER_H_
#define ZQ_HOST_ICONFIGMANAGER_H_

#include <string>

#include "HostExport.h"

class IConfigManager {
 public:
  // 1. Sets *value to the integer setting, or to fallback when the setting
  // is missing or not an integer. Returns 1 when the setting was found.
  virtual int GetConfigInt(const char* section, const char* key, int fallback,
                           int* value) = 0;

  // 2. Sets value to the text setting, or to fallback when the section or
  // key is missing. fallback and value may be the same object. Returns 1
  // when the setting was found.
  virtual int GetConfigString(const char* section, const char* key,
                              const std::string& fallback, std::string& value) = 0;

  // 3. Sets a text setting for the rest of the process (not saved).
  // Returns 1 on success.
  virtual int SetConfigString(const char* section, const char* key,
                              const std::string& value) = 0;

  // 4. Replaces every setting with those of the file at path. Returns 1
  // when the file was read; a missing file leaves no settings and returns 0.
  virtual int LoadFile(const std::string& path) = 0;

 protected:
  ~IConfigManager() = default;
};

ZQMODCONFIG_API IConfigManager* AfxGetConfigManager();

#endif  // ZQ_HOST_ICONFIGMANAGER_H_
