/*
 * Checks the JSON reader, scanner, scalar decoders, document-tree parser and writer against tables
 * of literal texts and expected results. Most reader tests send a text through one shared helper
 * that calls the getters in turn on a plain struct and returns the reader's final status. The
 * scanner is also compared with Boost.JSON on generated input, and written text is read back by
 * both parsers. Strings are tried at many offsets inside long plain runs, because both decoding
 * and quoting handle such runs several bytes at a time. The tests share no mutable state, so they
 * can run in any order.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace talvenor::platform::json {
namespace {

using std::string_literals::operator""s;

// Target of ReadRecord. The zero defaults matter: a test that presets nothing sees zero or empty
// for a field the text did not set, and a test that presets values sees whether a getter touched
// them.
struct Record {
  std::string s;
  bool b = false;
  int64_t i = 0;
  int32_t i32 = 0;
  uint64_t u = 0;
  uint8_t u8 = 0;
  double d = 0;
  std::string bytes;
  std::vector<std::string> list;
  int64_t nested = 0;
  std::string raw;
};

// Reads every field kind from text; the status of the read.
Status ReadRecord(std::string_view text, Record* rec) {
  // A text that is malformed or not an object ends here, before any getter runs, so rec keeps what
  // the caller put in it.
  auto r = Reader::Parse(text);
  if (!r) return r.error();
  r->String("s", &rec->s);
  r->Bool("b", &rec->b);
  r->Int64("i", &rec->i);
  r->Int32("i32", &rec->i32);
  r->Uint64("u", &rec->u);
  r->Uint8("u8", &rec->u8);
  r->Double("d", &rec->d);
  r->Bytes("by", &rec->bytes);
  r->StringList("l", &rec->list);
  // The callback runs inside the Object call, so capturing rec by reference is enough. For an
  // absent or null "o" it is not called and nested keeps its value.
  r->Object("o", [&](Reader& o) { o.Int64("n", &rec->nested); });
  r->Raw("raw", &rec->raw);
  // The getters return nothing, and the reader keeps only its first failure. One check at the end
  // therefore covers every call above, but fields read before the failure have already been
  // written.
  return r->status();
}

TEST(Reader, DecodesEveryFieldKindAndIgnoresUnknownKeys) {
  Record rec;
  // The integers sit on the limits of their types. "AAEC/w==" is the four bytes 00 01 02 ff, and
  // "extra" shows that unknown keys are ignored inside a nested object as well as at the top.
  auto st = ReadRecord(R"({"s":"h\u00e9\n","b":true,"i":-9223372036854775808,"i32":-7,
      "u":18446744073709551615,"u8":255,"d":-1.5e3,"by":"AAEC/w==","l":["a",null,"c"],
      "o":{"n":42,"extra":[1,{"x":2}]},"raw":{"k" : [1, 2]},"unknown":{"deep":[true]}})",
                       &rec);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(rec.s, "h\xc3\xa9\n");
  EXPECT_TRUE(rec.b);
  EXPECT_EQ(rec.i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(rec.i32, -7);
  EXPECT_EQ(rec.u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(rec.u8, 255);
  EXPECT_EQ(rec.d, -1500.0);
  // The s suffix keeps all four bytes. Compared as a plain C string, the literal would end at its
  // leading zero byte and equal the empty string.
  EXPECT_EQ(rec.bytes, "\x00\x01\x02\xff"s);
  EXPECT_EQ(rec.list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(rec.nested, 42);
  // The space before the colon and the one after the comma must survive, since raw members are
  // copied from the source and not written anew.
  EXPECT_EQ(rec.raw, R"({"k" : [1, 2]})");
}

TEST(Reader, NullOrMissingLeavesEveryFieldAlone) {
  Record preset;
  preset.s = "keep";
  preset.b = true;
  preset.i = 5;
  preset.i32 = 6;
  preset.u = 7;
  preset.u8 = 8;
  preset.d = 9.5;
  preset.bytes = "bb";
  preset.list = {"x"};
  preset.nested = 10;
  preset.raw = "old";
  // The literal null, with or without surrounding spaces, reads as an object without members, so
  // it has to behave just like {}.
  for (const char* text : {"{}", "null", " null ", R"({"other":1})"}) {
    // Each text starts from a new copy of the presets, so a field changed by one round cannot
    // affect the next.
    Record rec = preset;
    auto st = ReadRecord(text, &rec);
    ASSERT_TRUE(st.has_value()) << text << ": " << st.error().message();
    EXPECT_EQ(rec.s, "keep") << text;
    EXPECT_TRUE(rec.b);
    EXPECT_EQ(rec.i, 5);
    EXPECT_EQ(rec.i32, 6);
    EXPECT_EQ(rec.u, 7u);
    EXPECT_EQ(rec.u8, 8);
    EXPECT_EQ(rec.d, 9.5);
    EXPECT_EQ(rec.bytes, "bb");
    EXPECT_EQ(rec.list, std::vector<std::string>{"x"});
    EXPECT_EQ(rec.nested, 10);
    EXPECT_EQ(rec.raw, "old");
  }
  // Explicit nulls: scalars stay, a null list is emptied, a raw member keeps the text "null".
  Record rec = preset;
  auto st = ReadRecord(R"({"s":null,"b":null,"i":null,"i32":null,"u":null,"u8":null,"d":null,
      "by":null,"l":null,"o":null,"raw":null})",
                       &rec);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(rec.s, "keep");
  EXPECT_TRUE(rec.b);
  EXPECT_EQ(rec.i, 5);
  EXPECT_EQ(rec.u8, 8);
  EXPECT_EQ(rec.bytes, "bb");
  EXPECT_TRUE(rec.list.empty());
  EXPECT_EQ(rec.nested, 10);
  EXPECT_EQ(rec.raw, "null");
}

TEST(Reader, WrongTypesAndUnfitNumbersFailNamingTheField) {
  struct Case {
    const char* text;
    const char* error;  // a part of the expected message
  };
  // There are two message forms: a wrong JSON type names only the type, while a number that does
  // not fit also quotes its text. Integers are judged by how they are written, so 1.0 and 1e2 fail
  // although their values are whole, and -0 fails for an unsigned field. The limits are tried one
  // step outside, such as 2147483648 for int32. "AQI" lacks its padding, and "AQ-_" uses the URL
  // alphabet instead of the standard one.
  const std::vector<Case> cases = {
      {R"({"s":1})", R"(cannot unmarshal number into field "s" of type string)"},
      {R"({"s":["x"]})", R"(cannot unmarshal array into field "s" of type string)"},
      {R"({"b":1})", R"(cannot unmarshal number into field "b" of type bool)"},
      {R"({"b":"true"})", R"(cannot unmarshal string into field "b" of type bool)"},
      {R"({"i":"12"})", R"(cannot unmarshal string into field "i" of type int64)"},
      {R"({"i":true})", R"(cannot unmarshal bool into field "i" of type int64)"},
      {R"({"i":1.5})", R"(cannot unmarshal number 1.5 into field "i" of type int64)"},
      {R"({"i":1.0})", R"(number 1.0 into field "i")"},
      {R"({"i":1e2})", R"(number 1e2 into field "i")"},
      {R"({"i":9223372036854775808})", R"(number 9223372036854775808 into field "i")"},
      {R"({"i":-9223372036854775809})", R"(into field "i" of type int64)"},
      {R"({"i32":2147483648})", R"(into field "i32" of type int32)"},
      {R"({"u":-1})", R"(number -1 into field "u" of type uint64)"},
      {R"({"u":-0})", R"(number -0 into field "u")"},
      {R"({"u":18446744073709551616})", R"(into field "u" of type uint64)"},
      {R"({"u8":256})", R"(number 256 into field "u8" of type uint8)"},
      {R"({"d":"1"})", R"(cannot unmarshal string into field "d" of type float64)"},
      {R"({"d":1e400})", R"(number 1e400 into field "d" of type float64)"},
      {R"({"by":12})", R"(cannot unmarshal number into field "by" of type []byte)"},
      {R"({"by":"AQI"})", R"(field "by": illegal base64 data at input byte)"},
      {R"({"by":"AQ-_"})", R"(field "by": illegal base64 data)"},
      {R"({"l":"a"})", R"(cannot unmarshal string into field "l" of type []string)"},
      {R"({"l":["a",1]})", R"(cannot unmarshal number into field "l" of type string)"},
      {R"({"o":[]})", R"(cannot unmarshal array into field "o" of type object)"},
      {R"({"o":{"n":"1"}})", R"(cannot unmarshal string into field "o.n" of type int64)"},
  };
  for (const auto& c : cases) {
    Record rec;
    auto st = ReadRecord(c.text, &rec);
    ASSERT_TRUE(st.has_error()) << c.text;
    // Only a part of the message is compared, so a table row can leave out the wording it does not
    // care about.
    EXPECT_NE(st.error().message().find(c.error), std::string::npos)
        << c.text << " gave: " << st.error().message();
  }
}

TEST(Reader, FirstFailureStopsLaterFields) {
  auto r = Reader::Parse(R"({"a":"x","b":"y"})");
  ASSERT_TRUE(r.has_value());
  int64_t a = 0;
  std::string b;
  // "a" holds a string, so this read fails. The next one asks for a valid string and would succeed
  // on its own; b staying empty shows that it was skipped.
  r->Int64("a", &a);
  r->String("b", &b);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(b, "");
  EXPECT_NE(r->status().error().message().find("\"a\""), std::string::npos);
  // Fail follows the same first-failure rule as the getters, so a caller's own check cannot hide
  // the decoding error that came before it.
  r->Fail(Error("later"));
  EXPECT_NE(r->status().error().message().find("\"a\""), std::string::npos);
}

TEST(Reader, NumbersAtTheEdgesThatFit) {
  struct Case {
    const char* text;
    double d;
  };
  // A double too small to represent becomes zero, whereas one too large fails (1e400 in the table
  // of errors above). The last row is beyond int64 but is an ordinary double.
  for (const Case& c :
       std::vector<Case>{{R"({"d":1e-400})", 0.0},
                         {R"({"d":-0})", -0.0},
                         {R"({"d":1E+2})", 100.0},
                         {R"({"d":12345678901234567890})", 12345678901234567890.0}}) {
    Record rec;
    // The preset differs from every expected value, so the zero results must come from the text
    // and not from an untouched field.
    rec.d = 7;
    auto st = ReadRecord(c.text, &rec);
    ASSERT_TRUE(st.has_value()) << c.text;
    EXPECT_EQ(rec.d, c.d) << c.text;
  }
  // A negative zero is accepted for a signed integer, unlike for the unsigned field above, and the
  // int32 minimum is the last value that still fits.
  Record rec;
  ASSERT_TRUE(ReadRecord(R"({"i":-0,"u":0,"i32":-2147483648})", &rec).has_value());
  EXPECT_EQ(rec.i, 0);
  EXPECT_EQ(rec.i32, std::numeric_limits<int32_t>::min());
}

TEST(Reader, DuplicateKeysLastWinsAndCaseFoldedKeysMatch) {
  struct Case {
    const char* text;
    int64_t ts;
  };
  const std::vector<Case> cases = {
      {R"({"ts":1,"ts":2})", 2},    {R"({"TS":1,"ts":2})", 2}, {R"({"ts":1,"Ts":2})", 2},
      {R"({"tS":3})", 3},           {R"({"t\u0073":4})", 4},   {R"({"ts":5,"ts":null})", 5},
      {R"({"ts":5,"TS":null})", 5}, {R"({"tsx":1,"t":2})", 0},
  };
  for (const auto& c : cases) {
    auto r = Reader::Parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    int64_t ts = 0;
    r->Int64("ts", &ts);
    EXPECT_TRUE(r->ok()) << c.text;
    EXPECT_EQ(ts, c.ts) << c.text;
  }
  // A later null empties a list but leaves a scalar; a raw member keeps the text "null".
  auto lists = Reader::Parse(R"({"l":["a"],"l":null,"m":null,"M":["b"],"r":1,"r":null})");
  ASSERT_TRUE(lists.has_value());
  std::vector<std::string> l = {"x"}, m;
  std::string raw;
  lists->StringList("l", &l);
  lists->StringList("m", &m);
  lists->Raw("r", &raw);
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(m, std::vector<std::string>{"b"});
  EXPECT_EQ(raw, "null");
  // The last "r" is null, yet Has is true because the first occurrence holds 1. Has therefore does
  // not tell whether the value Raw returns is something other than null.
  EXPECT_TRUE(lists->Has("r"));
  EXPECT_FALSE(lists->Has("missing"));
  // The KELVIN SIGN folds to 'k'.
  auto r = Reader::Parse(
      "{\"\xe2\x84\xaa"
      "ey\":\"v\"}");
  ASSERT_TRUE(r.has_value());
  std::string v;
  r->String("key", &v);
  EXPECT_EQ(v, "v");
  // Has folds case in the same way as the getters, and it too needs the whole name: "ke" is only a
  // prefix of the key.
  EXPECT_TRUE(r->Has("KEY"));
  EXPECT_FALSE(r->Has("ke"));
}

TEST(Reader, TopLevelTextMustBeOneObject) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Running out of input and meeting a wrong character give different errors, hence "nul" against
  // "nulx". Grammar comes before type: "[1," is reported as cut short, not as an array where an
  // object was wanted.
  const std::vector<Case> cases = {
      {"[]", "cannot unmarshal array into object"},
      {"\"x\"", "cannot unmarshal string into object"},
      {"1", "cannot unmarshal number into object"},
      {"true", "cannot unmarshal bool into object"},
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":1} x)", "after top-level value"},
      {R"({"a":1}{})", "after top-level value"},
      {R"({"a":1,})", "looking for beginning of object key string"},
      {R"({'a':1})", "looking for beginning of object key string"},
      {R"({"a" 1})", "after object key"},
      {R"({"a":})", "looking for beginning of value"},
      {"[1,", "unexpected end of JSON input"},
      {"nulx", "in literal"},
      {"nul", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = Reader::Parse(c.text);
    ASSERT_TRUE(r.has_error()) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.text << " gave: " << r.error().message();
  }
  // The text is 6 + 100 + 2 = 108 bytes long. A bound of 100 refuses it and a bound of exactly 108
  // accepts it, so the limit is inclusive.
  std::string big = R"({"a":")" + std::string(100, 'x') + R"("})";
  EXPECT_TRUE(Reader::Parse(big, 100).has_error());
  EXPECT_TRUE(Reader::Parse(big, big.size()).has_value());
}

TEST(Validate, Grammar) {
  // The last entry is a string of invalid UTF-8 bytes. Validation accepts it because bad bytes are
  // replaced when the string is decoded, not refused here.
  for (const char* ok :
       {"1", "-0", "0.5e-3", "1E+9", " true ", "null", "\"\"", "\"\\u00e9\\/\"", "[[]]", "[ ]",
        "{ }", R"({"a":[{"b":null},-1.25,"x"]})", "\t[1,\n2]\r\n", "\"\xff\xfe\""}) {
    EXPECT_TRUE(Validate(ok).has_value()) << ok;
  }
  // These cover number forms that other languages allow, raw control bytes and unknown or short
  // escapes in strings, misplaced commas, cut literals, and comments or extra text after a
  // complete value.
  for (const char* bad : {"",          "  ",
                          "01",        "1.",
                          ".5",        "+1",
                          "-",         "1e",
                          "1e+",       "0x10",
                          "NaN",       "Infinity",
                          "1 2",       "\"\x01\"",
                          "\"\\q\"",   "\"\\u12g4\"",
                          "\"\\u12\"", "\"abc",
                          "[1,]",      "[,1]",
                          "{\"a\"}",   R"({"a":1 "b":2})",
                          "truee",     "tru",
                          "[",         "]",
                          "{}}",       "/*c*/1",
                          "[1]//"}) {
    EXPECT_TRUE(Validate(bad).has_error()) << bad;
  }
}

TEST(Validate, NestingIsBoundedWithoutRecursion) {
  // Builds n arrays inside one another, so nested(3) is [[[]]] and the depth equals n.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The bound is inclusive: 10000 levels pass and 10001 fail with an error, not with an exhausted
  // stack.
  EXPECT_TRUE(Validate(nested(kMaxDepth)).has_value());
  auto deep = Validate(nested(kMaxDepth + 1));
  ASSERT_TRUE(deep.has_error());
  EXPECT_NE(deep.error().message().find("exceeded max depth"), std::string::npos);
  // An object member counts the enclosing object too.
  std::string in_object = "{\"a\":" + nested(kMaxDepth) + "}";
  EXPECT_TRUE(ScanObject(in_object).has_error());
  // One object plus 9999 arrays makes exactly 10000 levels, the deepest text that is still
  // accepted.
  EXPECT_TRUE(ScanObject("{\"a\":" + nested(kMaxDepth - 1) + "}").has_value());
}

// The scanner and Boost.JSON must agree on what is JSON. Inputs are random token soups and
// mutations of a valid document; numbers stay short so that both agree on range.
TEST(Validate, AgreesWithBoostOnRandomInput) {
  const std::string valid =
      R"({"a":[1,-2.5e3,"x\"y",true,false,null,{"b":{}},[]],"c":"\u00e9\n","d":0})";
  const std::vector<std::string> tokens = {"{", "}", "[", "]", ",",    ":",   "\"", "\"k\"", "1",
                                           "-", ".", "e", "0", "true", "nul", " ",  "\\",    "x"};
  // The fixed seed makes every run produce the same 20000 texts, so a mismatch can be reproduced.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245 + 12345;
    // The low bits of a generator that wraps at a power of two repeat after short periods.
    // Dropping eight of them keeps the small remainders taken below from falling into a visible
    // pattern.
    return seed >> 8;
  };
  // The options follow the scanner's own rules, which accept invalid UTF-8 in strings and nesting
  // up to kMaxDepth. Otherwise a difference in settings could look like a disagreement about
  // grammar.
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = kMaxDepth;
  int accepted = 0;
  int accepted_mutations = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Even rounds join 0 to 11 tokens, which gives many short and mostly broken texts, the empty
    // one included. Odd rounds make 1 to 3 edits to the valid document, which stays close to real
    // JSON.
    if (i % 2 == 0) {
      size_t n = next() % 12;
      for (size_t k = 0; k < n; ++k) text += tokens[next() % tokens.size()];
    } else {
      text = valid;
      for (int k = 0, edits = 1 + next() % 3; k < edits; ++k) {
        // The remainder needs a text that is not empty. That holds because at most three
        // single-character edits are made to a document far longer than three characters.
        size_t pos = next() % text.size();
        switch (next() % 3) {
          case 0:
            text.erase(pos, 1);
            break;
          case 1:
            // The literal holds exactly 12 characters, so the index 0 to 11 never reaches its
            // terminating zero. The number has to change together with the literal, here and in
            // the replacing branch.
            text.insert(pos, 1, "{}[],:\"0-e. "[next() % 12]);
            break;
          default:
            text[pos] = "{}[],:\"0-e. "[next() % 12];
            break;
        }
      }
    }
    boost::system::error_code ec;
    boost::json::parse(text, ec, {}, opts);
    EXPECT_EQ(Validate(text).has_value(), !ec) << text;
    if (!ec) {
      ++accepted;
      if (i % 2 == 1) ++accepted_mutations;
    }
    // This check goes one way only. A text that scans as an object must be valid JSON, but valid
    // JSON may be an array or a scalar, which ScanObject refuses.
    auto scanned = ScanObject(text);
    if (scanned) {
      EXPECT_FALSE(ec) << text;
      EXPECT_FALSE(text.empty());
    }
  }
  // Both sides of the comparison were exercised.
  EXPECT_GT(accepted, 500);
  EXPECT_LT(accepted, 19500);
  EXPECT_GT(accepted_mutations, 100);
}

TEST(ScanObject, RawSpansAreByteExact) {
  const std::string text =
      " { \"payload\" : {\"a\" : [1, 2 ,3], \"s\":\"}\\\"]\"} ,\n\t\"s\":\"x\\\"}y\", \"n\" "
      ":-1.5e3 "
      ",\"t\":true,\"e\":\"\\u003c\",\"p\\u0061yload\":[ ] } ";
  auto members = ScanObject(text);
  ASSERT_TRUE(members.has_value()) << members.error().message();
  // Keys are expected unescaped and values as written, so "e" keeps its six-character escape. Both
  // "payload" members appear, because scanning does not merge duplicates.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"payload", R"({"a" : [1, 2 ,3], "s":"}\"]"})"},
      {"s", R"("x\"}y")"},
      {"n", "-1.5e3"},
      {"t", "true"},
      {"e", R"("\u003c")"},
      {"payload", "[ ]"},
  };
  ASSERT_EQ(members->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*members)[i].key, want[i].first) << i;
    EXPECT_EQ((*members)[i].value, want[i].second) << i;
  }
  // The reader takes the last duplicate, byte for byte.
  auto r = Reader::Parse(text);
  ASSERT_TRUE(r.has_value());
  std::string raw;
  std::string_view view;
  r->Raw("payload", &raw);
  r->RawView("e", &view);
  EXPECT_EQ(raw, "[ ]");
  EXPECT_EQ(view, R"("\u003c")");
  // Comparing addresses, not just contents, proves that the view points into text itself. That is
  // why the text has to outlive the reader and its views.
  EXPECT_EQ(view.data(), text.data() + text.find(R"("\u003c")"));
}

TEST(Reader, ListsOfRawValuesAndObjects) {
  auto r = Reader::Parse(R"({"v":[ {"n":1}, null ,{"n":3} ],"raw":[1, "a" ,{"b":[]}]})");
  ASSERT_TRUE(r.has_value());
  std::vector<int64_t> ns;
  std::vector<bool> nulls;
  r->ObjectList("v", [&](size_t i, Reader& e) {
    // No element holds -1, so finding -1 in the results shows that the null element was visited as
    // a reader without members and left n alone.
    int64_t n = -1;
    e.Int64("n", &n);
    ns.push_back(n);
    nulls.push_back(e.is_null());
    // ns has just grown, so its size is one more than the zero-based index. This checks both the
    // order of the calls and that none was left out.
    EXPECT_EQ(i + 1, ns.size());
  });
  std::vector<std::string_view> raws;
  r->RawList("raw", &raws);
  ASSERT_TRUE(r->ok()) << r->status().error().message();
  EXPECT_EQ(ns, (std::vector<int64_t>{1, -1, 3}));
  EXPECT_EQ(nulls, (std::vector<bool>{false, true, false}));
  // The views are free of the spaces around the elements, while the spelling inside each one is
  // untouched.
  EXPECT_EQ(raws, (std::vector<std::string_view>{"1", R"("a")", R"({"b":[]})"}));

  auto bad = Reader::Parse(R"({"v":[{"n":1},{"n":"x"}]})");
  ASSERT_TRUE(bad.has_value());
  bad->ObjectList("v", [](size_t, Reader& e) {
    int64_t n;
    e.Int64("n", &n);
  });
  ASSERT_FALSE(bad->ok());
  // A failure inside an element reaches the outer reader with the path "v.n". The path carries no
  // index, so the message does not tell that the second element was at fault.
  EXPECT_NE(bad->status().error().message().find("\"v.n\""), std::string::npos);
  auto scalar = Reader::Parse(R"({"v":[1]})");
  scalar->ObjectList("v", [](size_t, Reader&) {});
  // A null element is accepted as an empty object, but any other non-object, here the number 1,
  // fails the list.
  EXPECT_FALSE(scalar->ok());
}

TEST(Reader, ValueGivesADocumentTree) {
  auto r = Reader::Parse(R"({"v":{"a":[1,"x"]}})");
  ASSERT_TRUE(r.has_value());
  boost::json::value v;
  r->Value("v", &v);
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(v.at("a").at(1).as_string(), "x");
}

TEST(ParseString, UnescapesLikeTheStandardDecoder) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0000")", "\0"s},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      // Lone or mismatched surrogates become U+FFFD; the following escape still counts.
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00x")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      // Invalid UTF-8: each offending byte becomes U+FFFD.
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe2\x82"
       "A\"",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A"},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"null", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseString(c.raw);
    ASSERT_TRUE(got.has_value()) << c.raw;
    EXPECT_EQ(*got, c.want) << c.raw;
  }
  EXPECT_TRUE(ParseString("1").has_error());
  // The decoder expects the value as a Member holds it, without surrounding whitespace, so even
  // one trailing space is refused.
  EXPECT_TRUE(ParseString(R"("a" )").has_error());
  EXPECT_TRUE(ParseString(R"("a)").has_error());
}

TEST(ParseString, EveryKindOfByteAtEveryOffsetOfALongRun) {
  // Plain runs are skipped several bytes at a time, so each byte that needs a look is tried at
  // every position of such a word and at the run's end.
  struct Insert {
    std::string raw;
    std::string want;  // empty: the string is refused
  };
  // The refused rows are two control bytes below 0x20 and a bare quote, which ends the string
  // early and leaves text behind it. 0x7f is not a control byte by JSON's rules and passes
  // unchanged.
  const std::vector<Insert> inserts = {
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\n)", "\n"},
      {R"(\u00e9)", "\xc3\xa9"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\xef\xbf\xbd"},
      {"\x7f", "\x7f"},
      {"\x01", ""},
      {"\x1f", ""},
      {"\"", ""},
  };
  for (const auto& ins : inserts) {
    // Heads of 0 to 17 bytes move the insert across more than two 8-byte words, and the tails of
    // 7, 8 and 9 end just before, on and just after such a boundary.
    for (size_t before = 0; before < 18; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        std::string head(before, 'x'), tail(after, 'y');
        std::string raw = "\"" + head + ins.raw + tail + "\"";
        SCOPED_TRACE(raw);
        auto got = ParseString(raw);
        // An empty want can mark refusal because no accepted insert decodes to nothing. Validate
        // has to give the same verdict as ParseString on every text.
        EXPECT_EQ(Validate(raw).has_value(), !ins.want.empty());
        if (ins.want.empty()) {
          EXPECT_TRUE(got.has_error());
        } else {
          ASSERT_TRUE(got.has_value()) << got.error().message();
          EXPECT_EQ(*got, head + ins.want + tail);
        }
      }
    }
  }
}

TEST(Reader, BytesWithEscapesOrRefusedTextsReadAsBefore) {
  struct Case {
    std::string text;
    std::string want;  // bytes, or the error text when refused is set
    bool refused;
  };
  const std::vector<Case> cases = {
      {R"({"by":"AAEC/w=="})", "\x00\x01\x02\xff"s, false},
      // An escaped solidus and escaped line breaks are still base64 once unescaped.
      {R"({"by":"AAEC\/w=="})", "\x00\x01\x02\xff"s, false},
      {R"({"by":"AAEC\r\n/w=="})", "\x00\x01\x02\xff"s, false},
      {R"({"by":"\u0041\u0041\u0045\u0043"})", "\x00\x01\x02"s, false},
      {R"({"by":"AA*="})", R"(json: field "by": illegal base64 data at input byte 2)", true},
      {R"({"by":"A\/*="})", R"(json: field "by": illegal base64 data at input byte 2)", true},
      {R"({"by":"AAA"})", R"(json: field "by": illegal base64 data at input byte 0)", true},
      {R"({"by":"\u00e9AAA"})", R"(json: field "by": illegal base64 data at input byte 0)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Reader::Parse(c.text);
    ASSERT_TRUE(r.has_value());
    std::string got;
    r->Bytes("by", &got);
    if (c.refused) {
      ASSERT_FALSE(r->ok());
      // Here the whole message is compared, so the wording and the offset are both fixed by this
      // test.
      EXPECT_EQ(r->status().error().message(), c.want);
      EXPECT_EQ(got, "");
    } else {
      ASSERT_TRUE(r->ok()) << r->status().error().message();
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ParseScalars, SameRulesAsTheReader) {
  EXPECT_EQ(ParseInt64("-42").value(), -42);
  // These functions have no earlier value to leave in place, so null gives zero where a Reader
  // getter would keep its output.
  EXPECT_EQ(ParseInt64("null").value(), 0);
  EXPECT_TRUE(ParseInt64("4.0").has_error());
  EXPECT_TRUE(ParseInt64("\"4\"").has_error());
  EXPECT_TRUE(ParseInt64("4 ").has_error());
  EXPECT_EQ(ParseUint64("18446744073709551615").value(), UINT64_MAX);
  EXPECT_TRUE(ParseUint64("-1").has_error());
  EXPECT_EQ(ParseBool("true").value(), true);
  EXPECT_TRUE(ParseBool("1").has_error());
  EXPECT_EQ(ParseDouble("2.5").value(), 2.5);
  EXPECT_TRUE(ParseDouble("1e999").has_error());
  EXPECT_TRUE(IsNull("null"));
  // The quotes make this a string whose content is null, which is different from the literal.
  EXPECT_FALSE(IsNull("\"null\""));
}

TEST(Quote, EscapesLikeTheStandardEncoder) {
  struct Case {
    std::string in;
    std::string html;  // default form
    std::string none;  // without HTML escaping; empty when the same as html
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")", ""},
      {"\"\\", R"("\"\\")", ""},
      {"\n\r\t", R"("\n\r\t")", ""},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")", ""},
      {"\0"s, R"("\u0000")", ""},
      {"\x7f/", "\"\x7f/\"", ""},
      {"<a>&b", R"("\u003ca\u003e\u0026b")", R"("<a>&b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", ""},
      {"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\"", ""},
      {"a\xff"
       "b",
       R"("a\ufffdb")", ""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", ""},
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")", ""},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", ""},
      {"\xc0\xaf", R"("\ufffd\ufffd")", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.html) << c.in;
    EXPECT_EQ(Quote(c.in, Escape::kNone), c.none.empty() ? c.html : c.none) << c.in;
    // What we write reads back as the same text (after invalid bytes were replaced).
    auto back = ParseString(c.html);
    ASSERT_TRUE(back.has_value()) << c.html;
    EXPECT_EQ(ParseString(Quote(*back)).value(), *back);
    // Plain runs are copied in words, so each case also sits at every offset of a long run.
    std::string none = c.none.empty() ? c.html : c.none;
    for (size_t before = 0; before < 18; ++before) {
      for (size_t after : {0, 9}) {
        std::string head(before, 'x'), tail(after, 'y');
        std::string in = head + c.in + tail;
        // The expected text is the case's own result with its two quotes cut off and the plain
        // runs put around it. This works because the characters x and y are never escaped.
        EXPECT_EQ(Quote(in), "\"" + head + c.html.substr(1, c.html.size() - 2) + tail + "\"") << in;
        EXPECT_EQ(Quote(in, Escape::kNone),
                  "\"" + head + none.substr(1, none.size() - 2) + tail + "\"")
            << in;
      }
    }
  }
}

TEST(FormatDouble, PrintsTheStandardEncodersForm) {
  struct Case {
    double v;
    const char* want;
  };
  // The rows meet at the two switches of notation: 1e20 is written out and 1e21 is not, 0.000001
  // is and 1e-7 is not. Large values show the shortest digits that identify the double, filled up
  // with zeros, so 12345678901234567890 prints as 12345678901234567000. Positive exponents carry a
  // plus sign, and small ones get no leading zero.
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2, "-2"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {12345678901234567890.0, "12345678901234567000"},
      {123.456, "123.456"},
      {0.000001234, "0.000001234"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.v), c.want) << c.want;
  // An empty result is not valid JSON, so a caller has to handle it; Writer::Double writes null
  // instead.
  EXPECT_EQ(FormatDouble(std::nan("")), "");
  EXPECT_EQ(FormatDouble(INFINITY), "");
}

TEST(Reader, StrictFormNamesFieldsExactlyAndOnce) {
  // In the strict form "Version" and "version" are two different names, so having both is no
  // duplicate, and asking for "VERSION" finds neither.
  auto r = Reader::ParseStrict(R"({"Version":2,"version":1,"nested":{"a":1}})");
  ASSERT_TRUE(r);
  int64_t version = 0;
  r->Int64("version", &version);
  EXPECT_EQ(version, 1);
  std::string absent = "kept";
  r->String("VERSION", &absent);
  EXPECT_EQ(absent, "kept");
  EXPECT_TRUE(r->ok());

  EXPECT_FALSE(Reader::ParseStrict(R"({"v":1,"v":2})"));
  EXPECT_FALSE(Reader::ParseStrict(R"({"v":1,"\u0076":2})"));
  auto nested = Reader::ParseStrict(R"({"o":{"a":1,"a":2}})");
  // Parsing succeeds because only the outer object's names are checked at this point. The repeated
  // "a" is found when Object opens the nested value, and the failure then shows on the outer
  // reader even though the callback reads nothing.
  ASSERT_TRUE(nested);
  nested->Object("o", [](Reader&) {});
  EXPECT_FALSE(nested->ok());
  // The lenient form keeps its last-wins, case-folding reading.
  auto lenient = Reader::Parse(R"({"v":1,"V":2})");
  ASSERT_TRUE(lenient);
  int64_t v = 0;
  lenient->Int64("v", &v);
  EXPECT_EQ(v, 2);
}

TEST(Writer, MembersInOrderWithOmitEmpty) {
  // Each call returns a reference to the same writer, so the final Text() is the copying form even
  // though the chain starts from a temporary. The copy is made before that temporary is destroyed.
  std::string text = Writer()
                         .String("id", "e1")
                         .StringOmitEmpty("from_device", "")
                         .StringOmitEmpty("to_device", "d2")
                         .Bytes("payload", "\x01\x02")
                         .Int("ts", -1700000000)
                         .IntOmitEmpty("ttl", 0)
                         .UintOmitEmpty("u0", 0)
                         .Uint("max", UINT64_MAX)
                         .BoolOmitEmpty("f", false)
                         .Bool("t", true)
                         .BytesOmitEmpty("b0", "")
                         .RawOmitEmpty("r0", "")
                         .StringListOmitEmpty("l0", {})
                         .StringList("l", {})
                         .RawListOmitEmpty("rl0", {})
                         .DoubleOmitEmpty("d0", 0)
                         .Double("d", 0.5)
                         .Text();
  EXPECT_EQ(text, R"({"id":"e1","to_device":"d2","payload":"AQI=","ts":-1700000000,)"
                  R"("max":18446744073709551615,"t":true,"l":[],"d":0.5})");
  // An empty writer is an empty object.
  EXPECT_EQ(Writer().Text(), "{}");
  // The body starts as a lone opening brace, so a writer counts as empty while that brace is all
  // it holds.
  EXPECT_TRUE(Writer().empty());
}

TEST(Writer, RawNestedAndEscapedMembers) {
  Writer inner;
  inner.Int("n", INT64_MIN).Null("z");
  Writer w;
  // Raw text keeps its own spacing, so the caller decides how it looks. Empty raw text becomes
  // null both as a member and as a list element, because writing nothing would leave broken JSON.
  // Keys go through the same escaping as values.
  w.Raw("payload", "{ \"a\" : [1,  2] }")
      .Raw("empty", "")
      .Object("inner", inner)
      .RawList("items", {"1", R"({"k":"v"})", ""})
      .StringList("tags", {"<b>", "x"})
      .String("k<ey>", "a&b")
      .Double("nan", std::nan(""));
  EXPECT_EQ(w.Text(),
            R"({"payload":{ "a" : [1,  2] },"empty":null,"inner":{"n":-9223372036854775808,)"
            R"("z":null},"items":[1,{"k":"v"},null],"tags":["\u003cb\u003e","x"],)"
            R"("k\u003cey\u003e":"a\u0026b","nan":null})");
  Writer plain(Escape::kNone);
  plain.String("html", "<&>");
  EXPECT_EQ(plain.Text(), R"({"html":"<&>"})");
  // Handing the text over leaves an empty writer that can be used again.
  Writer moved;
  // Reserve only makes room. It adds no member, so the call order does not affect the text.
  moved.Reserve(64).Int("a", 1);
  EXPECT_FALSE(moved.empty());
  // The move selects the form of Text() that gives the buffer away. The writer must then hold a
  // fresh opening brace, or the later calls would build an object without one.
  EXPECT_EQ(std::move(moved).Text(), R"({"a":1})");
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.Text(), "{}");
  moved.Int("b", 2);
  EXPECT_EQ(moved.Text(), R"({"b":2})");
}

TEST(Writer, OutputReadsBackThroughReaderAndBoost) {
  Writer w;
  // The text mixes a line break, U+2028, HTML characters and quotes, which are all written as
  // escapes and must come back as the original bytes.
  w.String("s", "line\n\xe2\x80\xa8<tag>\"q\"")
      .Int("i", -5)
      .Uint("u", 7)
      .Bool("b", true)
      .Bytes("by", "\x00\xff"s)
      .StringList("l", {"a", "b"})
      .Raw("raw", "[1,{\"x\":null}]");
  std::string text = w.Text();
  // Both parsers have to accept the text before the fields are compared, so a fault in the output
  // is not mistaken for one in the reader.
  ASSERT_TRUE(Validate(text).has_value());
  ASSERT_TRUE(Parse(text).has_value());
  Record rec;
  rec.i = 1;
  ASSERT_TRUE(ReadRecord(text, &rec).has_value());
  EXPECT_EQ(rec.s, "line\n\xe2\x80\xa8<tag>\"q\"");
  EXPECT_EQ(rec.i, -5);
  EXPECT_EQ(rec.u, 7u);
  EXPECT_TRUE(rec.b);
  EXPECT_EQ(rec.bytes, "\x00\xff"s);
  EXPECT_EQ(rec.list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rec.raw, "[1,{\"x\":null}]");
}

TEST(Parse, DocumentTreeWithSizeBound) {
  auto v = Parse(R"({"a":[1,2.5,"x",null,true]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->at("a").as_array().size(), 5u);
  // The text is 7 bytes long, so a bound of 6 is the largest one that refuses it.
  EXPECT_TRUE(Parse("{\"a\":1}", 6).has_error());
  EXPECT_TRUE(Parse("{\"a\":1} 2").has_error());
  EXPECT_TRUE(Parse("").has_error());
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Parse(nested(kMaxTreeDepth)).has_value());
  // 1001 levels are still fine for Validate, which allows 10000. The smaller bound applies to
  // trees alone, because they are built and destroyed recursively.
  EXPECT_TRUE(Parse(nested(kMaxTreeDepth + 1)).has_error());
}

TEST(Parse, LoneSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    std::string text;
    std::string want;  // the member "k" as text
  };
  const std::vector<Case> cases = {
      {R"({"k":"\ud800"})", "\xef\xbf\xbd"},
      {R"({"k":"a\udc00b"})",
       "a\xef\xbf\xbd"
       "b"},
      {R"({"k":"\ud83d\ud83d\ude00"})", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"({"k":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      // An escaped backslash before "ud800" is no escape of a surrogate.
      {R"({"k":"\\ud800"})", "\\ud800"},
      {R"({"\ud800":1,"k":"\u00e9\udfff"})", "\xc3\xa9\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(std::string(v->at("k").as_string()), c.want);
    // The reader reads the same text.
    auto r = Reader::Parse(c.text);
    ASSERT_TRUE(r.has_value());
    std::string k;
    r->String("k", &k);
    EXPECT_EQ(k, c.want);
  }
  // The string is never closed, so accepting the lone surrogate must not make a broken text pass.
  EXPECT_TRUE(Parse(R"({"k":"\ud800})").has_error());
}

}  // namespace
}  // namespace talvenor::platform::json
