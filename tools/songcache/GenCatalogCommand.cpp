// songcache gen-catalog: a large generated catalog for benchmarks.
#include <iostream>

#include "Args.h"
#include "Catalog.h"
#include "Commands.h"

namespace songcache {

const char kGenCatalogUsage[] =
    "usage: songcache gen-catalog --count N [--seed S] [--first K]\n"
    "\n"
    "Writes a catalog of N generated records to standard output: rids\n"
    "MUSIC_K, MUSIC_K+1, ... (K is 100001 unless given), contents fixed by the\n"
    "seed (default 1).\n";

// Returning false leaves options and haveCount untouched, so the caller can try the name as one of
// its own or reject it.
bool GeneratorOption(const std::string& name, OptionValue& value, GeneratorOptions& options,
                     bool& haveCount) {
  if (name == "--count") {
    // Zero is a valid count, so haveCount is what tells "--count 0" from a missing option.
    options.count = value.Integer(0, 100000000);
    haveCount = true;
  } else if (name == "--seed") {
    // The upper bound is 2^32 - 1, so the cast loses nothing.
    options.seed = static_cast<std::uint32_t>(value.Integer(0, 4294967295LL));
  } else if (name == "--first") {
    // From 1: MUSIC_0 marks no song, and the catalog refuses it.
    options.first = value.Integer(1, 1000000000000LL);
  } else {
    return false;
  }
  return true;
}

int GenCatalogCommand(const GlobalOptions& /*global*/, const Args& args) {
  GeneratorOptions options;
  bool haveCount = false;
  const ParsedArgs parsed = ParseArgs(args, [&](const std::string& name, OptionValue& value) {
    if (!GeneratorOption(name, value, options, haveCount)) UnknownOption(name);
  });
  if (parsed.help) {
    std::cout << kGenCatalogUsage;
    return 0;
  }
  if (!parsed.operands.empty()) throw UsageError("gen-catalog takes no operands");
  // Tested after the help branch, so --help works without --count.
  if (!haveCount) throw UsageError("gen-catalog needs --count N");
  // Must come before the first output to take effect reliably; it spares a large catalog the cost
  // of keeping in step with stdio.
  std::ios::sync_with_stdio(false);
  WriteGeneratedCatalog(std::cout, options);
  // A full disk may show only when the buffer is written out, so the flush comes before the stream
  // is tested.
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace songcache
