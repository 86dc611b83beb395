/*
 * Splits an argument list into operands and options, and hands each option but help to the
 * caller's handler. ParseArgs keeps one index into the list and lends it to each OptionValue, so a
 * handler that fetches a separate value moves the loop past it. Mistakes leave as UsageError, from
 * the value checks or from the handler, which passes names it does not know to UnknownOption.
 */
#include "Args.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace songcache {

// An inline value wins, even an empty one as in "--timeout=". Otherwise the next argument is
// consumed whatever it looks like, so a second call for the same option would take one more.
std::string OptionValue::Value() {
  used_ = true;
  if (hasInline_) return inline_;
  if (*next_ >= args_.size()) throw UsageError("option " + name_ + " needs a value");
  return args_[(*next_)++];
}

std::int64_t OptionValue::Integer(std::int64_t low, std::int64_t high) {
  const std::string text = Value();
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // strtoll accepts an empty text and stops quietly at the "x" of "5x", hence the checks of text
  // and end; on overflow it returns a limit value, which only errno tells apart.
  if (text.empty() || *end != '\0' || errno == ERANGE || value < low || value > high) {
    throw UsageError("option " + name_ + " wants a whole number from " + std::to_string(low) +
                     " to " + std::to_string(high) + ", not '" + text + "'");
  }
  return value;
}

double OptionValue::Number(double low, double high) {
  const std::string text = Value();
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // "nan" parses and is neither below low nor above high, so only isfinite refuses it.
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value) || value < low ||
      value > high) {
    throw UsageError("option " + name_ + " wants a number from " + PlainNumber(low) + " to " +
                     PlainNumber(high) + ", not '" + text + "'");
  }
  return value;
}

void OptionValue::NoValue() const {
  if (hasInline_) throw UsageError("option " + name_ + " takes no value");
}

const char* const kGlobalOptions[] = {"--config", "--server", "--cache-dir", "--log-dir",
                                      "--version", nullptr};

std::string PlainNumber(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

void UnknownOption(const std::string& name) {
  for (const char* const* global = kGlobalOptions; *global != nullptr; ++global) {
    if (name == *global) {
      throw UsageError("unknown option " + name + " (" + name +
                       " is a global option: give it before the command, as in "
                       "'songcache " + name + (name == "--version" ? "" : " VALUE") + " COMMAND ...')");
    }
  }
  throw UsageError("unknown option " + name);
}

ParsedArgs ParseArgs(const std::vector<std::string>& args, const OptionHandler& onOption,
                     bool stopAtOperand) {
  ParsedArgs parsed;
  std::size_t next = 0;
  bool optionsEnded = false;
  while (next < args.size()) {
    const std::string arg = args[next++];
    // A lone "-" is an operand here, which lets cache import read it as standard input.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      parsed.operands.push_back(arg);
      if (stopAtOperand) optionsEnded = true;
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = arg;
    std::string inlineValue;
    bool hasInline = false;
    const std::size_t equals = arg.find('=');
    // Only long options split at "=": "-n=5" reaches the handler whole, as the name "-n=5".
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      inlineValue = arg.substr(equals + 1);
      hasInline = true;
    }
    OptionValue value(name, args, &next, hasInline, inlineValue);
    if (name == "--help" || name == "-h") {
      value.NoValue();
      parsed.help = true;
      continue;
    }
    onOption(name, value);
    // Catches "--json=yes" when the handler neither fetched the value nor refused it.
    if (hasInline && !value.used()) value.NoValue();
  }
  return parsed;
}

}  // namespace songcache
