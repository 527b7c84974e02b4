#include "platform/json/canonical.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvenor::platform::json {
namespace {

struct Vector {
  const char* in;
  const char* want;
};

// Produced by Node.js: JSON.parse, "sig_b64" deleted, keys sorted by their UTF-8 bytes,
// JSON.stringify for every leaf, then the escapes the form adds to JSON.stringify's
// ('<', '>', '&', U+2028, U+2029).
const std::vector<Vector> kNodeVectors = {
    {R"J({"post_id":"p1","channel_id":"c1","author_pub_key":"k","version":1,"text":"hello","created_at_ms":1700000000123,"signed_by_pub_key":"k","signed_at_ms":1700000000456,"sig_b64":"AAAA"})J",
     R"J({"author_pub_key":"k","channel_id":"c1","created_at_ms":1700000000123,"post_id":"p1","signed_at_ms":1700000000456,"signed_by_pub_key":"k","text":"hello","version":1})J"},
    {R"J({ "b" : 1 ,
 "a" : [ 3 , 2 , {"z":null,"y":true,"x":false} ] ,	"sig_b64":"x"})J",
     R"J({"a":[3,2,{"x":false,"y":true,"z":null}],"b":1})J"},
    {R"J({"text":"<b>&amp;</b> \u2028 line \u2029 para"})J",
     R"J({"text":"\u003cb\u003e\u0026amp;\u003c/b\u003e \u2028 line \u2029 para"})J"},
    {R"J({"text":"quote \" backslash \\ slash \/ tab\t nl\n cr\r bs\b ff\f nul\u0000 us\u001f del\u007f"})J",
     R"J({"text":"quote \" backslash \\ slash / tab\t nl\n cr\r bs\b ff\f nul\u0000 us\u001f del"})J"},
    {R"J({"text":"caf\u00e9 na\u00efve été 日本 😀 \ud83d\ude00"})J",
     R"J({"text":"café naïve été 日本 😀 😀"})J"},
    {R"J({"é":1,"z":2,"Z":3,"a":4,"日":5,"aa":6,"":7,"😀":8,"￿":9})J",
     R"J({"":7,"Z":3,"a":4,"aa":6,"z":2,"é":1,"日":5,"￿":9,"😀":8})J"},
    {R"J({"n":[0,1,-1,1.5,0.1,1e2,1E2,1e20,1e21,1e-6,1e-7,123456789012345678901,12345678901234567890,9007199254740993,1.2345678901234568e20,-1.25e-10,5e-324,1.7976931348623157e308,0.000001234,100.0,2.50]})J",
     R"J({"n":[0,1,-1,1.5,0.1,100,100,100000000000000000000,1e+21,0.000001,1e-7,123456789012345680000,12345678901234567000,9007199254740992,123456789012345680000,-1.25e-10,5e-324,1.7976931348623157e+308,0.000001234,100,2.5]})J"},
    {R"J({"nested":{"b":{"d":[{"f":1,"e":2}],"c":"x"},"a":[]},"empty":{},"arr":[[],[[]],{}]})J",
     R"J({"arr":[[],[[]],{}],"empty":{},"nested":{"a":[],"b":{"c":"x","d":[{"e":2,"f":1}]}}})J"},
    {R"J({"attachment_json":"{\"b\":1,\"a\":2}","deleted":true,"edited_at_ms":0})J",
     R"J({"attachment_json":"{\"b\":1,\"a\":2}","deleted":true,"edited_at_ms":0})J"},
    {R"J({"SIG_B64":"kept","sig_b64":"dropped","Sig_b64":"kept too"})J",
     R"J({"SIG_B64":"kept","Sig_b64":"kept too"})J"},
};

TEST(CanonicalForm, MatchesNodeVectors) {
  for (const Vector& v : kNodeVectors) {
    auto got = CanonicalForm(v.in, "sig_b64");
    ASSERT_TRUE(got) << v.in << ": " << got.error().message();
    EXPECT_EQ(*got, v.want) << v.in;
  }
}

// Where the form departs from what JavaScript would print: the decoder of the signed text reads
// invalid UTF-8 and lone surrogate escapes as U+FFFD, and -0 keeps its sign as a float64 does.
TEST(CanonicalForm, ReadsLikeTheDecoderWhereJavaScriptDiffers) {
  const std::vector<Vector> cases = {
      {"{\"t\":\"a\xff"
       "b\"}",
       "{\"t\":\"a\xef\xbf\xbd"
       "b\"}"},
      {"{\"t\":\"\xe6\x97\"}", "{\"t\":\"\xef\xbf\xbd\xef\xbf\xbd\"}"},
      {R"({"t":"\ud800x"})", "{\"t\":\"\xef\xbf\xbdx\"}"},
      {R"({"n":-0.0})", R"({"n":-0})"},
      {R"({"omit":1})", R"({})"},
  };
  for (const Vector& c : cases) {
    auto got = CanonicalForm(c.in, "omit");
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(CanonicalForm, RefusesWhatTwoReadersCouldReadDifferently) {
  const std::vector<std::string> refused = {
      R"({"a":1,"a":2})",
      R"({"x":{"a":1,"a":1}})",
      R"({"x":[{"b":1,"b":2}]})",
      R"({"\u0061":1,"a":2})",
      R"({"n":1e400})",
      R"([1,2])",
      R"(null)",
      R"({"a":1)",
      R"({"a":1} x)",
      "{\"deep\":" + std::string(kMaxCanonicalDepth, '[') + std::string(kMaxCanonicalDepth, ']') +
          "}",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(CanonicalForm(text, "sig_b64")) << text.substr(0, 40);
  }
  // The bound itself is accepted.
  std::string deep = "{\"deep\":" + std::string(kMaxCanonicalDepth - 1, '[') +
                     std::string(kMaxCanonicalDepth - 1, ']') + "}";
  EXPECT_TRUE(CanonicalForm(deep, "sig_b64"));
}

}  // namespace
}  // namespace talvenor::platform::json
