/*
 * Checks the flag set and the duration text form through their public functions, mostly with
 * tables of inputs and expected results. ParseArgs gives each row a fresh FlagSet with one flag of
 * each supported type and copies out the status, values, positional arguments and set names.
 * Further tests define their own flags to cover help, the usage text, owned storage and, in child
 * processes, the exit codes of ParseOrExit. The duration tables check parsing alone, then
 * formatting followed by parsing back.
 */
#include "platform/flags/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvenor::platform::flags {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The initial values mostly differ from the defaults that ParseArgs registers, such as port 0
// against 8080 and n 0 against -1, so a definition that failed to store its default would show.
struct Values {
  int port = 0;
  std::string name;
  bool v = false;
  int64_t n = 0;
  unsigned u = 0;
  uint64_t u64 = 0;
  double ratio = 0;
  nanoseconds timeout{};
  std::vector<std::string> peer;
};

struct Parsed {
  Values values;
  Status status;
  std::vector<std::string> args;
  std::vector<std::string> set;  // names reported as set
};

// The flags write straight into p.values through raw pointers, so p has to stay where it is until
// Parse is done. After that only the results matter, and p can be returned.
Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("test");
  Values& v = p.values;
  fs.IntVar(&v.port, "port", 8080, "listen port");
  fs.StringVar(&v.name, "name", "data", "storage name");
  fs.BoolVar(&v.v, "v", false, "verbose");
  fs.Int64Var(&v.n, "n", -1, "count");
  fs.UintVar(&v.u, "u", 3, "small unsigned");
  fs.Uint64Var(&v.u64, "u64", 0, "big unsigned");
  fs.DoubleVar(&v.ratio, "ratio", 0.5, "ratio");
  fs.DurationVar(&v.timeout, "timeout", 10s, "timeout");
  fs.ListVar(&v.peer, "peer", {"default"}, "peer address");
  p.status = fs.Parse(args);
  p.args = fs.Args();
  // The names are asked for in this fixed order, so an expected list must follow it and not the
  // order on the command line.
  for (const char* name : {"port", "name", "v", "n", "u", "u64", "ratio", "timeout", "peer"}) {
    if (fs.IsSet(name)) p.set.push_back(name);
  }
  return p;
}

using Args = std::vector<std::string>;

TEST(FlagSet, DefaultsWithoutArguments) {
  Parsed p = ParseArgs({});
  ASSERT_TRUE(p.status.has_value());
  EXPECT_EQ(p.values.port, 8080);
  EXPECT_EQ(p.values.name, "data");
  EXPECT_FALSE(p.values.v);
  EXPECT_EQ(p.values.n, -1);
  EXPECT_EQ(p.values.u, 3u);
  EXPECT_EQ(p.values.ratio, 0.5);
  EXPECT_EQ(p.values.timeout, 10s);
  EXPECT_EQ(p.values.peer, Args{"default"});
  EXPECT_TRUE(p.set.empty());
  EXPECT_TRUE(p.args.empty());
}

// Rows that must parse. A row lists the arguments, a check on the values, the positional rest and
// the names reported as set; flags not named in a row keep their defaults, which is why some rows
// expect port 8080.
TEST(FlagSet, SyntaxTable) {
  struct Case {
    Args args;
    std::function<void(const Values&)> check;
    Args positional;
    Args set;
  };
  // Repeated scalar flags overwrite, so -v=1 followed by -v=F ends false. In the number rows 0x10
  // is 16, 010 is octal 8, 0b101 is 5, 0o17 is 8 + 7 = 15, and the hexadecimal float 0x1p-2 is 1 /
  // 4 = 0.25. The -n, -u64 and -u rows sit exactly on the limits of their types.
  const std::vector<Case> cases = {
      {{"-port", "1"}, [](const Values& v) { EXPECT_EQ(v.port, 1); }, {}, {"port"}},
      {{"--port=2"}, [](const Values& v) { EXPECT_EQ(v.port, 2); }, {}, {"port"}},
      {{"-port=3"}, [](const Values& v) { EXPECT_EQ(v.port, 3); }, {}, {"port"}},
      {{"--port", "4"}, [](const Values& v) { EXPECT_EQ(v.port, 4); }, {}, {"port"}},
      // Given with its default value still counts as given.
      {{"-port", "8080"}, [](const Values& v) { EXPECT_EQ(v.port, 8080); }, {}, {"port"}},
      {{"-v"}, [](const Values& v) { EXPECT_TRUE(v.v); }, {}, {"v"}},
      {{"-v=false"}, [](const Values& v) { EXPECT_FALSE(v.v); }, {}, {"v"}},
      {{"--v=true"}, [](const Values& v) { EXPECT_TRUE(v.v); }, {}, {"v"}},
      {{"-v=1", "-v=F"}, [](const Values& v) { EXPECT_FALSE(v.v); }, {}, {"v"}},
      {{"--v=T"}, [](const Values& v) { EXPECT_TRUE(v.v); }, {}, {"v"}},
      // A bare boolean never takes the next argument, which then ends the flags.
      {{"-v", "false", "-port", "1"},
       [](const Values& v) {
         EXPECT_TRUE(v.v);
         EXPECT_EQ(v.port, 8080);
       },
       {"false", "-port", "1"},
       {"v"}},
      // The first occurrence replaces the default list, later ones append.
      {{"-peer", "a", "--peer=b", "-peer", "c"},
       [](const Values& v) {
         // The extra parentheses keep the commas inside the braces from being read as separate
         // macro arguments.
         EXPECT_EQ(v.peer, (Args{"a", "b", "c"}));
       },
       {},
       {"peer"}},
      {{"--", "-port", "1"}, [](const Values& v) { EXPECT_EQ(v.port, 8080); }, {"-port", "1"}, {}},
      {{"-port", "5", "--", "--"}, [](const Values& v) { EXPECT_EQ(v.port, 5); }, {"--"}, {"port"}},
      {{"run", "-port", "1"},
       [](const Values& v) { EXPECT_EQ(v.port, 8080); },
       {"run", "-port", "1"},
       {}},
      {{"-", "-v"}, [](const Values& v) { EXPECT_FALSE(v.v); }, {"-", "-v"}, {}},
      {{"-port", "7", "tail", "-v"},
       [](const Values& v) {
         EXPECT_EQ(v.port, 7);
         EXPECT_FALSE(v.v);
       },
       {"tail", "-v"},
       {"port"}},
      // A value flag takes the next argument whatever it looks like.
      {{"-name", "-v"}, [](const Values& v) { EXPECT_EQ(v.name, "-v"); }, {}, {"name"}},
      {{"-name="}, [](const Values& v) { EXPECT_EQ(v.name, ""); }, {}, {"name"}},
      {{"-name=a=b"}, [](const Values& v) { EXPECT_EQ(v.name, "a=b"); }, {}, {"name"}},
      {{"-name", ""}, [](const Values& v) { EXPECT_EQ(v.name, ""); }, {}, {"name"}},
      // Integers take their base from the prefix.
      {{"-port", "0x10"}, [](const Values& v) { EXPECT_EQ(v.port, 16); }, {}, {"port"}},
      {{"-port", "010"}, [](const Values& v) { EXPECT_EQ(v.port, 8); }, {}, {"port"}},
      {{"-port", "0b101"}, [](const Values& v) { EXPECT_EQ(v.port, 5); }, {}, {"port"}},
      {{"-port", "0o17"}, [](const Values& v) { EXPECT_EQ(v.port, 15); }, {}, {"port"}},
      {{"-port", "1_000"}, [](const Values& v) { EXPECT_EQ(v.port, 1000); }, {}, {"port"}},
      {{"-port", "+5"}, [](const Values& v) { EXPECT_EQ(v.port, 5); }, {}, {"port"}},
      {{"-port", "-0"}, [](const Values& v) { EXPECT_EQ(v.port, 0); }, {}, {"port"}},
      {{"-n", "-9223372036854775808"},
       [](const Values& v) { EXPECT_EQ(v.n, INT64_MIN); },
       {},
       {"n"}},
      {{"-u64", "18446744073709551615"},
       [](const Values& v) { EXPECT_EQ(v.u64, UINT64_MAX); },
       {},
       {"u64"}},
      {{"-u", "4294967295"}, [](const Values& v) { EXPECT_EQ(v.u, 4294967295u); }, {}, {"u"}},
      {{"-ratio", "1e3"}, [](const Values& v) { EXPECT_EQ(v.ratio, 1000); }, {}, {"ratio"}},
      {{"-ratio=.25"}, [](const Values& v) { EXPECT_EQ(v.ratio, 0.25); }, {}, {"ratio"}},
      {{"-ratio=-2"}, [](const Values& v) { EXPECT_EQ(v.ratio, -2); }, {}, {"ratio"}},
      {{"-ratio=0x1p-2"}, [](const Values& v) { EXPECT_EQ(v.ratio, 0.25); }, {}, {"ratio"}},
      {{"-timeout", "1h30m"},
       [](const Values& v) { EXPECT_EQ(v.timeout, 90min); },
       {},
       {"timeout"}},
      {{"-timeout=0"}, [](const Values& v) { EXPECT_EQ(v.timeout, 0s); }, {}, {"timeout"}},
      {{"-timeout=-1.5s"}, [](const Values& v) { EXPECT_EQ(v.timeout, -1500ms); }, {}, {"timeout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = ParseArgs(c.args);
    // Leaves the test at once on an unexpected refusal, because the values may then be only partly
    // applied. The error is read only when the assertion fails.
    ASSERT_TRUE(p.status.has_value()) << p.status.error().message();
    c.check(p.values);
    EXPECT_EQ(p.args, c.positional);
    EXPECT_EQ(p.set, c.set);
  }
}

TEST(FlagSet, ErrorTable) {
  struct Case {
    Args args;
    std::string error;
  };
  // Two stages reject large numbers: 2147483648 parses as 64 bits and fails the narrowing to int,
  // while 9223372036854775808 is one past int64_t and fails in the parser. "08" is a parse error
  // because the leading 0 selects octal, which has no digit 8, and "-1" for -u because
  // ParseUnsigned takes no sign. In {"-v", "--name"} the bare boolean succeeds first, then --name
  // finds nothing left to consume.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-port", "1", "-Port", "2"}, "flag provided but not defined: -Port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port", "1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port", "_1"}, "invalid value \"_1\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port", "2147483648"}, "invalid value \"2147483648\" for flag -port: value out of range"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-u", "-1"}, "invalid value \"-1\" for flag -u: parse error"},
      {{"-u", "4294967296"}, "invalid value \"4294967296\" for flag -u: value out of range"},
      {{"-u64", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -u64: value out of range"},
      {{"-ratio", "x"}, "invalid value \"x\" for flag -ratio: parse error"},
      {{"-ratio", "1e999"}, "invalid value \"1e999\" for flag -ratio: value out of range"},
      {{"-timeout", "10"}, "invalid value \"10\" for flag -timeout: parse error"},
      {{"-timeout", "1d"}, "invalid value \"1d\" for flag -timeout: parse error"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-v", "--name"}, "flag needs an argument: -name"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    ASSERT_TRUE(p.status.has_error()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.status.error().message(), c.error);
    // An ordinary refusal must not match the help error, since ParseOrExit would then exit with 0
    // and drop the message.
    EXPECT_FALSE(p.status.error().Is(ErrHelp()));
  }
  for (const Args& help : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"-port", "1", "--h"}}) {
    Parsed p = ParseArgs(help);
    ASSERT_TRUE(p.status.has_error());
    EXPECT_TRUE(p.status.error().Is(ErrHelp())) << ::testing::PrintToString(help);
  }
}

// Defining h takes over only -h: the lookup finds it before the help fallback is reached. The name
// help remains undefined, so -help still returns ErrHelp.
TEST(FlagSet, HelpIsAnOrdinaryFlagWhenDefined) {
  FlagSet fs("x");
  bool* h = fs.Bool("h", false, "my help");
  ASSERT_TRUE(fs.Parse({"-h"}).has_value());
  EXPECT_TRUE(*h);
  EXPECT_TRUE(fs.Parse({"-help"}).error().Is(ErrHelp()));
}

// Definitions are out of order and the output is sorted by name, as the map iterates. Zero
// defaults (port 0, v false, the empty string and list) print nothing, while debug does, since
// true isn't the boolean zero. The unsigned 1000000 prints in full but the float 2e6 as 2e+06, and
// -x takes two lines because its type makes the line longer than 4 characters.
TEST(FlagSet, UsageListsEveryFlagSortedWithDefaults) {
  FlagSet fs("node");
  fs.String("listen", ":8080", "listen `address`");
  fs.Bool("v", false, "verbose");
  fs.Bool("debug", true, "debug logs");
  fs.Int("port", 0, "port");
  fs.Duration("timeout", 10s, "wait\nthen stop");
  fs.List("peer", {}, "peer address (repeatable)");
  fs.Double("ratio", 0.5, "ratio");
  fs.String("empty", "", "empty default");
  fs.Uint64("max", 1000000, "m");
  fs.Double("big", 2e6, "b");
  fs.String("quoted", "a\"b\n", "q");
  fs.Int("x", 3, "one letter with a type");
  EXPECT_EQ(fs.Usage(),
            "Usage of node:\n"
            "  -big float\n"
            "    \tb (default 2e+06)\n"
            "  -debug\n"
            "    \tdebug logs (default true)\n"
            "  -empty string\n"
            "    \tempty default\n"
            "  -listen address\n"
            "    \tlisten address (default \":8080\")\n"
            "  -max uint\n"
            "    \tm (default 1000000)\n"
            "  -peer value\n"
            "    \tpeer address (repeatable)\n"
            "  -port int\n"
            "    \tport\n"
            "  -quoted string\n"
            "    \tq (default \"a\\\"b\\n\")\n"
            "  -ratio float\n"
            "    \tratio (default 0.5)\n"
            "  -timeout duration\n"
            "    \twait\n"
            "    \tthen stop (default 10s)\n"
            "  -v\tverbose\n"
            "  -x int\n"
            "    \tone letter with a type (default 3)\n");
  EXPECT_EQ(FlagSet("").Usage(), "Usage:\n");

  FlagSet secret("gw");
  std::string* key = secret.String("admin-key", "s3cret", "admin key");
  EXPECT_TRUE(secret.HideDefault("admin-key"));
  EXPECT_FALSE(secret.HideDefault("missing"));
  EXPECT_EQ(secret.Defaults(), "  -admin-key string\n    \tadmin key\n");
  EXPECT_EQ(*key, "s3cret");
}

TEST(FlagSet, SetMarksTheFlagAndOwnedStorageWorks) {
  FlagSet fs("x");
  std::string* s = fs.String("s", "d", "");
  auto* list = fs.List("l", {}, "");
  EXPECT_EQ(*s, "d");
  ASSERT_TRUE(fs.Set("s", "v").has_value());
  EXPECT_EQ(*s, "v");
  EXPECT_TRUE(fs.IsSet("s"));
  EXPECT_FALSE(fs.IsSet("l"));
  EXPECT_FALSE(fs.IsSet("missing"));
  EXPECT_TRUE(fs.Set("missing", "1").has_error());
  ASSERT_TRUE(fs.Parse({"-l", "a", "-l", "b", "pos"}).has_value());
  EXPECT_EQ(*list, (Args{"a", "b"}));
  EXPECT_EQ(fs.Args(), Args{"pos"});
  EXPECT_TRUE(fs.Defined("l"));
  EXPECT_FALSE(fs.Defined("h"));
  EXPECT_THROW(fs.String("s", "", ""), std::logic_error);
}

// ParseOrExit ends the process, so each run happens in a child process whose exit code and
// standard error are inspected. The threadsafe style starts the test binary again for the child,
// rather than only forking the current one.
TEST(FlagSet, ParseOrExitCodesAndMessages) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<const char*> argv) {
    FlagSet fs("prog");
    fs.Int("port", 1, "listen port");
    fs.ParseOrExit(static_cast<int>(argv.size()), argv.data());
    // 7 is neither the 0 of help nor the 2 of an error, so it proves that ParseOrExit returned.
    std::exit(7);  // parsed without exiting
  };
  // The expected text is a regular expression, which is why the parentheses around the default are
  // escaped.
  EXPECT_EXIT(run({"prog", "-x"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -x\nUsage of prog:\n  -port int\n    \tlisten port "
              "\\(default 1\\)");
  EXPECT_EXIT(run({"prog", "-port", "z"}), ::testing::ExitedWithCode(2),
              "invalid value \"z\" for flag -port: parse error\nUsage of prog:");
  // The ^ checks that help prints no message ahead of the usage.
  EXPECT_EXIT(run({"prog", "--help"}), ::testing::ExitedWithCode(0), "^Usage of prog:\n  -port");
  EXPECT_EXIT(run({"prog", "-port", "2"}), ::testing::ExitedWithCode(7), "");
}

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  // Units may come in any order: 10.5s4m is 10.5 + 240 = 250.5 seconds. 1h2m3s4ms5us6ns adds 3600
  // + 120 + 3 = 3723 seconds to the small parts. Both UTF-8 forms of the micro sign are accepted.
  // INT64_MIN has its own row because its magnitude is one more than INT64_MAX, so it parses only
  // with the minus sign.
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"+5s", 5'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xc2\xb5s", 12'000},
      {"12\xce\xbcs", 12'000},
      {"13ms", 13'000'000},
      {"15m", 900'000'000'000},
      {"16h", 57'600'000'000'000},
      {"3h30m", 12'600'000'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"39h9m14.425s", 140'954'425'000'000},
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"9223372036854775807ns", INT64_MAX},
      {"9223372036854775.807us", INT64_MAX},
      {"9223372036s854ms775us807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"0.100000000000000000000h", 360'000'000'000},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  // A bare number is refused unless it is zero, and so are spaces, an uppercase unit and a sign or
  // point without digits. The last rows overflow: 3000000h is 1.08e19 nanoseconds against a limit
  // of about 9.22e18.
  for (const char* bad :
       {"", "3", "-", "s", ".", "-.", ".s", "+.s", "1d", "1.5", "\x85\x85", "1s ", " 1s", "1S",
        "9223372036854775808ns", "9223372036854775.808us", "-9223372036854775809ns", "3000000h"}) {
    EXPECT_TRUE(ParseDuration(bad).has_error()) << bad;
  }
}

// Formatting keeps the lower units once a larger one appears, so 60 seconds is "1m0s" and 5400
// seconds "1h30m0s"; below one second the unit shrinks to ms, µs or ns.
TEST(Duration, Format) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xc2\xb5s"},
      {2'200'000, "2.2ms"},
      {3'300'000'000, "3.3s"},
      {-3'300'000'000, "-3.3s"},
      {10'000'000'000, "10s"},
      {60'000'000'000, "1m0s"},
      {245'000'000'000, "4m5s"},
      {245'001'000'000, "4m5.001s"},
      {18'367'001'000'000, "5h6m7.001s"},
      {480'000'000'001, "8m0.000000001s"},
      {5'400'000'000'000, "1h30m0s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text);
    // Reading the text back must give the same count, so formatting may not lose a nanosecond,
    // even at both ends of int64_t.
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->count(), c.ns) << c.text;
  }
}

}  // namespace
}  // namespace talvenor::platform::flags
