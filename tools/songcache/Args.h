// Command-line parsing shared by songcache's commands.
//
// Options are long ("--json", "--timeout 5" or "--timeout=5") or short
// ("-h", "-n 5");
// "--" ends the options, so that an operand may begin with "-".
#ifndef SONGCACHE_ARGS_H_
#define SONGCACHE_ARGS_H_

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace songcache {

// songcache's exit statuses.
enum ExitStatus {
  kExitOk = 0,
  kExitFailure = 1,        // a command failed
  kExitUsage = 2,          // a mistake in the command line
  kExitSomeMissing = 3,    // query: some rids got no record
  kExitServerFailed = 4,   // query: the search server failed or could not be reached
  kExitNoAnswer = 5,       // query: no answer within --timeout
};

// The options that go before the command; one given after it gets a hint.
extern const char* const kGlobalOptions[];  // null-terminated

// A number as a person writes it: "0.001", "30", "86400".
std::string PlainNumber(double value);

// A mistake in the command line: reported with a pointer to --help.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure while a command runs: reported as it is.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The option being parsed; its value, if it takes one, is fetched with
// Value(), which consumes "=value" or the next argument.
class OptionValue {
 public:
  OptionValue(const std::string& name, const std::vector<std::string>& args, std::size_t* next,
              bool hasInline, std::string inlineValue)
      : name_(name), args_(args), next_(next), hasInline_(hasInline),
        inline_(std::move(inlineValue)) {}

  std::string Value();
  std::int64_t Integer(std::int64_t low, std::int64_t high);
  double Number(double low, double high);
  // For options without a value: refuses "--json=yes".
  void NoValue() const;

  bool used() const { return used_; }
  bool hasInline() const { return hasInline_; }

 private:
  const std::string& name_;
  const std::vector<std::string>& args_;
  std::size_t* next_;
  bool hasInline_;
  std::string inline_;
  bool used_ = false;
};

// Called for every option but --help and -h with its name ("--json",
// "-n"); throws UsageError for an unknown one.
using OptionHandler = std::function<void(const std::string& name, OptionValue& value)>;

struct ParsedArgs {
  std::vector<std::string> operands;
  bool help = false;  // --help or -h was given
};

// Parses args. With stopAtOperand the first operand and everything after it
// are operands (for options that come before a subcommand); otherwise
// options and operands may be mixed until "--". --help and -h are handled
// here.
ParsedArgs ParseArgs(const std::vector<std::string>& args, const OptionHandler& onOption,
                     bool stopAtOperand = false);

// Throws UsageError for an unknown option.
[[noreturn]] void UnknownOption(const std::string& name);

}  // namespace songcache

#endif  // SONGCACHE_ARGS_H_
