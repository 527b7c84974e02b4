/*
 * Turns command-line text into typed variables through a table of flags. Each definition stores a
 * Flag whose assign closure holds the destination pointer and the parser for that type, so the
 * code that walks arguments needs no knowledge of types beyond whether a flag is boolean. Parse
 * and Set both go through SetFlag, which runs the closure and then marks the flag as given; the
 * usage text is built from the strings recorded at definition time. Flags must be defined before
 * Parse runs, and destinations must outlive any later assignment, because the closures keep raw
 * pointers.
 */
#include "platform/flags/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/flags/detail/values.h"

namespace talvenor::platform::flags {

const Error& ErrHelp() {
  static const Error e = Error::Sentinel("flag: help requested");
  return e;
}

using detail::ErrParse;
using detail::ErrRange;
using detail::FormatFloat;
using detail::ParseBool;
using detail::ParseFloat;
using detail::ParseSigned;
using detail::ParseUnsigned;
using detail::QuoteText;

struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string def_text;   // the default as the value's text
  // Stays empty for strings and lists, whose empty text is their zero; Defaults leaves out a
  // default equal to this.
  std::string zero_text;  // the text of the type's zero value
  std::string type_name;  // shown after the name in the usage; empty for booleans
  bool is_bool = false;
  bool is_string = false;
  bool hide_default = false;
  // Nothing resets this, so it survives a second Parse on the same set.
  bool set = false;
  std::function<Status(std::string_view)> assign;  // parses and stores a value
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
// Lives here because destroying the map's unique_ptr<Flag> needs the complete Flag type, which the
// header only declares.
FlagSet::~FlagSet() = default;

// Throws before inserting, and the callers write *p only afterwards, so a duplicate name leaves
// both the first flag and the destination unchanged. The returned reference stays valid as the map
// grows, because each Flag sits on the heap.
FlagSet::Flag& FlagSet::Define(std::string name, std::string usage) {
  if (flags_.count(name) > 0) throw std::logic_error("flag redefined: " + name);
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = std::move(usage);
  Flag& ref = *f;
  flags_.emplace(std::move(name), std::move(f));
  return ref;
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  *p = def;
  f.def_text = std::move(def);
  f.type_name = "string";
  f.is_string = true;
  f.assign = [p](std::string_view v) -> Status {
    *p = std::string(v);
    return Ok();
  };
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  *p = def;
  f.def_text = def ? "true" : "false";
  f.zero_text = "false";
  f.is_bool = true;
  f.assign = [p](std::string_view v) -> Status {
    auto b = ParseBool(v);
    if (!b) return b.error();
    *p = *b;
    return Ok();
  };
}

namespace {

// Parsing is done in 64 bits and narrowed afterwards: with a 32-bit int, 2147483648 parses but
// exceeds the maximum 2147483647 and gives ErrRange. For int64_t the comparison can't fail, so
// overflow there has to be reported by ParseSigned. *p is written only after both checks.
template <class T>
std::function<Status(std::string_view)> SignedAssign(T* p) {
  return [p](std::string_view v) -> Status {
    auto n = ParseSigned(v);
    if (!n) return n.error();
    if (*n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
      return ErrRange();
    }
    *p = static_cast<T>(*n);
    return Ok();
  };
}

template <class T>
std::function<Status(std::string_view)> UnsignedAssign(T* p) {
  return [p](std::string_view v) -> Status {
    auto n = ParseUnsigned(v);
    if (!n) return n.error();
    if (*n > std::numeric_limits<T>::max()) return ErrRange();
    *p = static_cast<T>(*n);
    return Ok();
  };
}

}  // namespace

void FlagSet::IntVar(int* p, std::string name, int def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  *p = def;
  f.def_text = std::to_string(def);
  f.zero_text = "0";
  f.type_name = "int";
  f.assign = SignedAssign(p);
}

void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  *p = def;
  f.def_text = std::to_string(def);
  f.zero_text = "0";
  f.type_name = "int";
  f.assign = SignedAssign(p);
}

void FlagSet::UintVar(unsigned* p, std::string name, unsigned def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  *p = def;
  f.def_text = std::to_string(def);
  f.zero_text = "0";
  f.type_name = "uint";
  f.assign = UnsignedAssign(p);
}

void FlagSet::Uint64Var(uint64_t* p, std::string name, uint64_t def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  *p = def;
  f.def_text = std::to_string(def);
  f.zero_text = "0";
  f.type_name = "uint";
  f.assign = UnsignedAssign(p);
}

void FlagSet::DoubleVar(double* p, std::string name, double def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  *p = def;
  f.def_text = FormatFloat(def);
  f.zero_text = "0";
  f.type_name = "float";
  f.assign = [p](std::string_view v) -> Status {
    auto d = ParseFloat(v);
    if (!d) return d.error();
    *p = *d;
    return Ok();
  };
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string name,
                          std::chrono::nanoseconds def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  *p = def;
  f.def_text = FormatDuration(def);
  f.zero_text = "0s";
  f.type_name = "duration";
  f.assign = [p](std::string_view v) -> Status {
    auto d = ParseDuration(v);
    // Every ParseDuration failure becomes ErrParse, so a duration too large for nanoseconds also
    // reads as "parse error".
    if (!d) return ErrParse();
    *p = *d;
    return Ok();
  };
}

// The commas serve only the usage text; an argument is never split, so -peer a,b adds the single
// element "a,b".
void FlagSet::ListVar(std::vector<std::string>* p, std::string name, std::vector<std::string> def,
                      std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  std::string joined;
  for (size_t i = 0; i < def.size(); ++i) joined += (i > 0 ? "," : "") + def[i];
  *p = std::move(def);
  f.def_text = std::move(joined);
  f.type_name = "value";
  // Records whether the default list has been dropped. With default {d}, -peer a clears it and
  // stores {a}, then -peer b gives {a, b}. The state is shared by copies of the closure and lasts
  // as long as the flag, so a second Parse keeps appending.
  auto replaced = std::make_shared<bool>(false);
  f.assign = [p, replaced](std::string_view v) -> Status {
    if (!*replaced) {
      p->clear();
      *replaced = true;
    }
    p->emplace_back(v);
    return Ok();
  };
}

namespace {

// shared_ptr<void> remembers how to destroy the T it was made from, so one vector can own values
// of different types. Each object has its own allocation, so the returned pointer survives growth
// of the vector.
template <class T>
T* Own(std::vector<std::shared_ptr<void>>& owned) {
  auto p = std::make_shared<T>();
  owned.push_back(p);
  return p.get();
}

}  // namespace

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  auto* p = Own<std::string>(owned_);
  StringVar(p, std::move(name), std::move(def), std::move(usage));
  return p;
}
bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto* p = Own<bool>(owned_);
  BoolVar(p, std::move(name), def, std::move(usage));
  return p;
}
int* FlagSet::Int(std::string name, int def, std::string usage) {
  auto* p = Own<int>(owned_);
  IntVar(p, std::move(name), def, std::move(usage));
  return p;
}
int64_t* FlagSet::Int64(std::string name, int64_t def, std::string usage) {
  auto* p = Own<int64_t>(owned_);
  Int64Var(p, std::move(name), def, std::move(usage));
  return p;
}
unsigned* FlagSet::Uint(std::string name, unsigned def, std::string usage) {
  auto* p = Own<unsigned>(owned_);
  UintVar(p, std::move(name), def, std::move(usage));
  return p;
}
uint64_t* FlagSet::Uint64(std::string name, uint64_t def, std::string usage) {
  auto* p = Own<uint64_t>(owned_);
  Uint64Var(p, std::move(name), def, std::move(usage));
  return p;
}
double* FlagSet::Double(std::string name, double def, std::string usage) {
  auto* p = Own<double>(owned_);
  DoubleVar(p, std::move(name), def, std::move(usage));
  return p;
}
std::chrono::nanoseconds* FlagSet::Duration(std::string name, std::chrono::nanoseconds def,
                                            std::string usage) {
  auto* p = Own<std::chrono::nanoseconds>(owned_);
  DurationVar(p, std::move(name), def, std::move(usage));
  return p;
}
std::vector<std::string>* FlagSet::List(std::string name, std::vector<std::string> def,
                                        std::string usage) {
  auto* p = Own<std::vector<std::string>>(owned_);
  ListVar(p, std::move(name), std::move(def), std::move(usage));
  return p;
}

// The flag is marked only once the value has been accepted; a refused value leaves the mark as it
// was.
Status FlagSet::SetFlag(Flag& f, std::string_view value) {
  auto st = f.assign(value);
  if (!st) return st;
  f.set = true;
  return Ok();
}

// Applies flags as it meets them and stops at the first error, with no rollback: {"-port", "1",
// "-x"} returns an error with port already 1 and the positional list empty.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // With the dashes removed, "---port=1" leaves "-port=1" and "-=1" leaves "=1"; both are
    // refused here, so the name below has at least one character.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Errorf("bad flag syntax: %s", s.c_str());
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // The first '=' splits name from value, so -name=a=b yields "a=b". has_value keeps -name= (an
    // empty value) apart from -name (value in the next argument).
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return ErrHelp();
      return Errorf("flag provided but not defined: -%.*s", static_cast<int>(name.size()),
                    name.data());
    }
    Flag& f = *it->second;
    if (f.is_bool) {
      if (!has_value) value = "true";
      if (auto st = SetFlag(f, value); !st) {
        return Errorf("invalid boolean value %s for -%s: %s", QuoteText(value).c_str(),
                      f.name.c_str(), st.error().c_str());
      }
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return Errorf("flag needs an argument: -%s", f.name.c_str());
      value = args[i++];
    }
    if (auto st = SetFlag(f, value); !st) {
      return Errorf("invalid value %s for flag -%s: %s", QuoteText(value).c_str(), f.name.c_str(),
                    st.error().c_str());
    }
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

void FlagSet::ParseOrExit(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto st = Parse(args);
  if (st) return;
  std::string out;
  if (!st.error().Is(ErrHelp())) out = st.error().message() + "\n";
  out += Usage();
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  std::exit(st.error().Is(ErrHelp()) ? 0 : 2);
}

// Shares SetFlag with Parse, so a list's first Set also replaces its default. A boolean needs its
// text spelled out here, since only Parse supplies "true".
Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    return Errorf("no such flag -%.*s", static_cast<int>(name.size()), name.data());
  }
  if (auto st = SetFlag(*it->second, value); !st) {
    return Errorf("invalid value %s for flag -%.*s: %s", QuoteText(value).c_str(),
                  static_cast<int>(name.size()), name.data(), st.error().c_str());
  }
  return Ok();
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->set;
}

bool FlagSet::Defined(std::string_view name) const { return flags_.find(name) != flags_.end(); }

bool FlagSet::HideDefault(std::string_view name) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return false;
  it->second->hide_default = true;
  return true;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return out + Defaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string type = f->type_name;
    std::string usage = f->usage;
    // A back-quoted word in the help text names the value.
    if (size_t open = usage.find('`'); open != std::string::npos) {
      // Without a closing quote the text is left alone. For "listen `address`" the type becomes
      // "address" and the help "listen address", with the quotes gone; this replaces the recorded
      // type, even the empty one of a boolean.
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        type = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type + usage.substr(close + 1);
      }
    }
    // The length test that follows sees 4 characters for "  -v", which keeps the help on that
    // line; "  -x int" has 8 and moves it to the next.
    if (!type.empty()) line += " " + type;
    // One-letter boolean flags keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (f->def_text != f->zero_text && !f->hide_default) {
      line += " (default " + (f->is_string ? QuoteText(f->def_text) : f->def_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace talvenor::platform::flags
