// Command-line flags in the common single/double-dash syntax:
//   -port 1   -port=1   --port=1   --port 1
//   -v   -v=false   --v=true      (a bare boolean never takes the next argument)
//   -peer a -peer b               (a list flag appends each occurrence)
//   --                            ends the flags; so does the first argument that is not a flag
//                                 (it and everything after it are positional)
//   -h  -help  --help             print the usage (every flag, its default and help text)
// An unknown flag prints "flag provided but not defined: -x" and the usage; a bad value prints
// "invalid value ..." and the usage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace talvenor::platform::flags {

// Returned by Parse for -h, -help and --help when no flag of that name is defined.
const Error& ErrHelp();

// Durations in the text form "300ms", "1.5h", "1h30m", "-2m3.5s" (units ns, us, µs, ms, s, m, h;
// "0" needs no unit).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The canonical text of a duration: "1h30m0s", "10s", "1.5s", "100ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

class FlagSet {
 public:
  // name appears in the usage header "Usage of <name>:".
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores the default into *p now and the parsed value during Parse. A name
  // defined twice is a programming fault (std::logic_error). In the help text, a word between
  // back quotes names the value in the usage line ("listen `address`" shows "-listen address").
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void IntVar(int* p, std::string name, int def, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  void UintVar(unsigned* p, std::string name, unsigned def, std::string usage);
  void Uint64Var(uint64_t* p, std::string name, uint64_t def, std::string usage);
  void DoubleVar(double* p, std::string name, double def, std::string usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def,
                   std::string usage);
  // Repeatable: the first occurrence replaces the default list, each further one appends.
  void ListVar(std::vector<std::string>* p, std::string name, std::vector<std::string> def,
               std::string usage);

  // The same, with storage owned by the set (valid for its lifetime).
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  int* Int(std::string name, int def, std::string usage);
  int64_t* Int64(std::string name, int64_t def, std::string usage);
  unsigned* Uint(std::string name, unsigned def, std::string usage);
  uint64_t* Uint64(std::string name, uint64_t def, std::string usage);
  double* Double(std::string name, double def, std::string usage);
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds def,
                                     std::string usage);
  std::vector<std::string>* List(std::string name, std::vector<std::string> def, std::string usage);

  // Parses the arguments (without the program name) and prints nothing. Errors: ErrHelp(), or
  // the message to show ("flag provided but not defined: -x", "invalid value \"a\" for flag
  // -port: parse error", "flag needs an argument: -port", "bad flag syntax: ---x").
  Status Parse(const std::vector<std::string>& args);
  // For main(): parses argv[1..]; on -h prints the usage to standard error and exits 0; on an
  // error prints the message and the usage to standard error and exits 2.
  void ParseOrExit(int argc, const char* const* argv);

  // Sets a defined flag as if it were given on the command line (marks it as set).
  Status Set(std::string_view name, std::string_view value);
  // True when the flag was given on the command line (or through Set), even with its default.
  bool IsSet(std::string_view name) const;
  // True when a flag of this name is defined.
  bool Defined(std::string_view name) const;
  // The usage leaves out this flag's default (a default taken from a secret, such as a key in the
  // environment, must not be printed). False when no such flag is defined.
  bool HideDefault(std::string_view name);

  // Positional arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:\n" followed by Defaults().
  std::string Usage() const;
  // One entry per flag, sorted by name: "  -name type\n    \thelp (default x)\n"; the default is
  // left out when it is the zero value; a one-letter flag without a type keeps its help on the
  // same line after a tab.
  std::string Defaults() const;

 private:
  struct Flag;
  Flag& Define(std::string name, std::string usage);
  Status SetFlag(Flag& f, std::string_view value);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
  // Storage of the pointer-returning definitions.
  std::vector<std::shared_ptr<void>> owned_;
};

}  // namespace talvenor::platform::flags
