#include "vesk-adm-cli/coreconf/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "vesk-adm-cli/coreconf/json_number.h"

namespace coreconf::json {
namespace {

namespace fs = std::filesystem;

// The text a valid input is written back as.
std::string Rewrite(const std::string& text) {
  auto doc = Parse(text);
  if (!doc) return "<invalid>";
  return Encode(doc->root());
}

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path CorpusDir(const char* sub) {
  fs::path p = fs::path(VESK_CORPUS_DIR) / "json" / sub;
  if (!fs::is_directory(p)) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") ADD_FAILURE() << "conformance corpus missing: " << p;
  }
  return p;
}

// The file's text without the line end some corpus files carry.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

const std::string kFffd = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------------------
// The conformance suite: y_ accepted, n_ refused, i_ as decided below; for accepted files
// the written-back text where it is pinned down, and the round trip for all of them.

TEST(JsonCorpus, ParsingFiles) {
  const fs::path dir = CorpusDir("test_parsing");
  if (!fs::is_directory(dir)) GTEST_SKIP() << "corpus not present: " << dir;

  const std::set<std::string> refusedI = {
      "i_string_UTF-16LE_with_BOM.json", "i_string_utf16BE_no_BOM.json", "i_string_utf16LE_no_BOM.json",
      "i_structure_UTF-8_BOM_empty_object.json"};
  // Written-back texts; "=" stands for the file's own text (a kept number literal).
  const std::map<std::string, std::string> written = {
      {"i_number_double_huge_neg_exp.json", "[123.456e-789]"},
      {"i_number_huge_exp.json", "="},
      {"i_number_neg_int_huge_exp.json", "[-1e+9999]"},
      {"i_number_pos_double_huge_exp.json", "[1.5e+9999]"},
      {"i_number_real_neg_overflow.json", "[-123123e100000]"},
      {"i_number_real_pos_overflow.json", "[123123e100000]"},
      {"i_number_real_underflow.json", "[123e-10000000]"},
      {"i_number_too_big_neg_int.json", "[-123123123123123123123123123123]"},
      {"i_number_too_big_pos_int.json", "[100000000000000000000]"},
      {"i_number_very_big_negative_int.json", "[-237462374673276894279832749832423479823246327846]"},
      {"i_object_key_lone_2nd_surrogate.json", "{\"" + kFffd + "\":0}"},
      {"i_string_1st_surrogate_but_2nd_missing.json", "[\"" + kFffd + "\"]"},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", "[\"" + kFffd + "\xE1\x88\xB4\"]"},
      {"i_string_UTF-8_invalid_sequence.json", "[\"\xE6\x97\xA5\xD1\x88" + kFffd + "\"]"},
      {"i_string_UTF8_surrogate_U+D800.json", "[\"" + kFffd + kFffd + kFffd + "\"]"},
      {"i_string_incomplete_surrogate_and_escape_valid.json", "[\"" + kFffd + "\\n\"]"},
      {"i_string_incomplete_surrogate_pair.json", "[\"" + kFffd + "a\"]"},
      {"i_string_incomplete_surrogates_escape_valid.json", "[\"" + kFffd + kFffd + "\\n\"]"},
      {"i_string_invalid_lonely_surrogate.json", "[\"" + kFffd + "\"]"},
      {"i_string_invalid_surrogate.json", "[\"" + kFffd + "abc\"]"},
      {"i_string_invalid_utf-8.json", "[\"" + kFffd + "\"]"},
      {"i_string_inverted_surrogates_U+1D11E.json", "[\"" + kFffd + kFffd + "\"]"},
      {"i_string_iso_latin_1.json", "[\"" + kFffd + "\"]"},
      {"i_string_lone_second_surrogate.json", "[\"" + kFffd + "\"]"},
      {"i_string_lone_utf8_continuation_byte.json", "[\"" + kFffd + "\"]"},
      {"i_string_not_in_unicode_range.json", "[\"" + kFffd + kFffd + kFffd + kFffd + "\"]"},
      {"i_string_overlong_sequence_2_bytes.json", "[\"" + kFffd + kFffd + "\"]"},
      {"i_string_overlong_sequence_6_bytes.json", "[\"" + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd + "\"]"},
      {"i_string_overlong_sequence_6_bytes_null.json",
       "[\"" + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd + "\"]"},
      {"i_string_truncated-utf-8.json", "[\"" + kFffd + kFffd + "\"]"},
      {"i_structure_500_nested_arrays.json", "="},
      {"y_object_duplicated_key.json", "{\"a\":\"c\"}"},
      {"y_object_duplicated_key_and_value.json", "{\"a\":\"b\"}"},
      {"y_number_minus_zero.json", "[-0]"},
      {"y_number_negative_zero.json", "[-0]"},
      {"y_number_real_capital_e.json", "[1e+22]"},
      {"y_number_double_close_to_zero.json", "[-1e-78]"},
      {"y_number.json", "[1.23e+67]"},
      {"y_number_int_with_exp.json", "[200]"},
      {"y_number_real_capital_e_neg_exp.json", "[0.01]"},
      {"y_string_allowed_escapes.json", "[\"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\"]"},
      {"y_string_unescaped_char_delete.json", "[\"\x7F\"]"},
      {"y_string_with_del_character.json", "[\"a\x7F" "a\"]"},
      {"y_string_u+2028_line_sep.json", "[\"\\u2028\"]"},
      {"y_string_u+2029_par_sep.json", "[\"\\u2029\"]"},
      {"y_string_null_escape.json", "[\"\\u0000\"]"},
      {"y_object_escaped_null_in_key.json", "{\"foo\\u0000bar\":42}"},
  };

  int seen[3] = {0, 0, 0};
  size_t checkedTexts = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = ReadBytes(entry.path());
    SCOPED_TRACE(name);
    bool expect;
    switch (name[0]) {
      case 'y': expect = true, ++seen[0]; break;
      case 'n': expect = false, ++seen[1]; break;
      case 'i': expect = !refusedI.count(name), ++seen[2]; break;
      default: continue;
    }
    EXPECT_EQ(Valid(text), expect);
    auto doc = Parse(text);
    ASSERT_EQ(doc.has_value(), expect);
    if (!doc) continue;
    const std::string out = Encode(doc->root());
    if (auto it = written.find(name); it != written.end()) {
      EXPECT_EQ(out, it->second == "=" ? Trimmed(text) : it->second);
      ++checkedTexts;
    }
    // Round trip: the written text reads back to the same tree and writes the same again.
    auto again = Parse(out);
    ASSERT_TRUE(again.has_value()) << out;
    EXPECT_TRUE(again->root() == doc->root());
    EXPECT_EQ(Encode(again->root()), out);
  }
  EXPECT_EQ(seen[0], 95);
  EXPECT_EQ(seen[1], 188);
  EXPECT_EQ(seen[2], 35);
  EXPECT_EQ(checkedTexts, written.size());  // every pinned file was found
}

TEST(JsonCorpus, TransformFiles) {
  const fs::path dir = CorpusDir("test_transform");
  if (!fs::is_directory(dir)) GTEST_SKIP() << "corpus not present: " << dir;
  const std::string nfc = "\xC3\xA9", nfd = "e\xCC\x81";
  const std::map<std::string, std::string> written = {
      {"number_-9223372036854775808.json", "[-9223372036854775808]"},
      {"number_-9223372036854775809.json", "[-9223372036854775809]"},
      {"number_1.0.json", "[1]"},
      {"number_1.000000000000000005.json", "[1.000000000000000005]"},
      {"number_1000000000000000.json", "[1000000000000000]"},
      {"number_10000000000000000999.json", "[10000000000000000999]"},
      {"number_1e-999.json", "[1E-999]"},
      {"number_1e6.json", "[1000000]"},
      {"number_9223372036854775807.json", "[9223372036854775807]"},
      {"number_9223372036854775808.json", "[9223372036854775808]"},
      {"object_key_nfc_nfd.json", "{\"" + nfd + "\":\"NFD\",\"" + nfc + "\":\"NFC\"}"},
      {"object_key_nfd_nfc.json", "{\"" + nfd + "\":\"NFD\",\"" + nfc + "\":\"NFC\"}"},
      {"object_same_key_different_values.json", "{\"a\":2}"},
      {"object_same_key_same_value.json", "{\"a\":1}"},
      {"object_same_key_unclear_values.json", "{\"a\":-0}"},
      {"string_1_escaped_invalid_codepoint.json", "[\"" + kFffd + "\"]"},
      {"string_1_invalid_codepoint.json", "[\"" + kFffd + kFffd + kFffd + "\"]"},
      {"string_2_escaped_invalid_codepoints.json", "[\"" + kFffd + kFffd + "\"]"},
      {"string_2_invalid_codepoints.json", "[\"" + std::string(kFffd) + kFffd + kFffd + kFffd + kFffd + kFffd + "\"]"},
      {"string_3_escaped_invalid_codepoints.json", "[\"" + kFffd + kFffd + kFffd + "\"]"},
      {"string_3_invalid_codepoints.json",
       "[\"" + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd + "\"]"},
      {"string_with_escaped_NULL.json", "[\"A\\u0000B\"]"},
  };
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(name);
    auto it = written.find(name);
    ASSERT_NE(it, written.end()) << "no expectation for this file";
    EXPECT_EQ(Rewrite(ReadBytes(entry.path())), it->second);
    ++n;
  }
  EXPECT_EQ(n, written.size());
}

// ---------------------------------------------------------------------------------------
// Numbers: held value and written text.

TEST(JsonNumbers, WrittenForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // The double's shortest form, plain from 1e-6 up to below 1e21.
      {"0", "0"}, {"-0", "-0"}, {"-0.0", "-0"}, {"0e10", "0"}, {"1.0", "1"}, {"1.50", "1.5"}, {"100", "100"},
      {"1e2", "100"}, {"0.000001", "0.000001"}, {"1e-6", "0.000001"}, {"0.0000001", "1e-7"}, {"1e-7", "1e-7"},
      {"1E-7", "1e-7"}, {"1.5e-10", "1.5e-10"}, {"123456789012345", "123456789012345"},
      {"999999999999999900000", "999999999999999900000"}, {"1E+21", "1e+21"}, {"1e21", "1e+21"},
      {"1e300", "1e+300"}, {"-1.5e300", "-1.5e+300"}, {"0.1", "0.1"}, {"-12.25", "-12.25"},
      {"9007199254740993e0", "9007199254740993e0"}, {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"}, {"123.456e2", "12345.6"}, {"0.00123", "0.00123"}, {"12e-1", "1.2"},
      {"4503599627370496.5", "4503599627370496.5"},
      // The literal is kept when the double would change it.
      {"12345678901234567891", "12345678901234567891"}, {"9007199254740993", "9007199254740993"},
      {"1e400", "1e400"}, {"-1e400", "-1e400"}, {"1E400", "1E400"}, {"1e-400", "1e-400"}, {"-1e-999", "-1e-999"},
      {"0.10000000000000000001", "0.10000000000000000001"}, {"2e-324", "2e-324"},
      {"1.7976931348623159e308", "1.7976931348623159e308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Rewrite(std::string("[") + c.in + "]"), std::string("[") + c.out + "]");
  }
}

TEST(JsonNumbers, HeldValue) {
  struct Case {
    const char* in;
    Type type;
    double value;
    bool literalKept;
  };
  const Case cases[] = {
      {"1.0", Type::kNumber, 1.0, false},
      {"12345678901234567891", Type::kNumber, 12345678901234567891.0, true},
      {"1e400", Type::kNull, 0, true},
      {"-123123e100000", Type::kNull, 0, true},
      {"123e-10000000", Type::kNumber, 0.0, true},
      {"-1e-999", Type::kNumber, -0.0, true},
      {"-0", Type::kNumber, -0.0, false},
      {"9223372036854775808", Type::kNumber, 9223372036854775808.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto doc = Parse(c.in);
    ASSERT_TRUE(doc);
    const Value v = doc->root();
    EXPECT_EQ(v.type(), c.type);
    EXPECT_EQ(!v.literal().empty(), c.literalKept);
    if (c.type == Type::kNumber) {
      EXPECT_EQ(v.number(), c.value);
      EXPECT_EQ(std::signbit(v.number()), std::signbit(c.value));
    }
  }
}

// A normalised decimal as a case expects it.
struct WantDecimal {
  const char* digits;
  int64_t exp;
};

void ExpectDecimal(const Decimal& d, const WantDecimal& want) {
  EXPECT_EQ(d.digits, want.digits);
  EXPECT_EQ(d.exp, want.exp);
}

TEST(JsonNumbers, ShortestDigitsAndExponent) {
  const std::pair<double, WantDecimal> cases[] = {
      {0.0, {"", 0}}, {-0.0, {"", 0}}, {1.0, {"1", 0}}, {100, {"1", 2}}, {1e21, {"1", 21}}, {1e20, {"1", 20}},
      {1e-7, {"1", -7}}, {0.000001, {"1", -6}}, {1.5e300, {"15", 300}}, {-1.5e300, {"15", 300}},
      {123.456, {"123456", 2}}, {-12.25, {"1225", 1}}, {0.1, {"1", -1}}, {5e-324, {"5", -324}},
      {1.7976931348623157e308, {"17976931348623157", 308}}, {9007199254740993.0, {"9007199254740992", 15}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    ExpectDecimal(Shortest(in), want);
  }
}

TEST(JsonNumbers, NormalisedText) {
  const std::pair<const char*, WantDecimal> cases[] = {
      {"0", {"", 0}}, {"-0.0", {"", 0}}, {"0e10", {"", 0}}, {"0.000e-5", {"", 0}}, {"1.50", {"15", 0}},
      {"100", {"1", 2}}, {"10.05", {"1005", 1}}, {"0.00123", {"123", -3}}, {"-12.25", {"1225", 1}},
      {"123.456e2", {"123456", 4}}, {"12e-1", {"12", 0}}, {"1E+21", {"1", 21}}, {"-1e-999", {"1", -999}},
      {"9007199254740993", {"9007199254740993", 15}},
      // Exponents stop growing far beyond any double's.
      {"1e99999999999999999999", {"1", int64_t{1} << 40}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    ExpectDecimal(Normalise(in), want);
  }
}

TEST(JsonNumbers, FormatNumber) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0.0, "0"}, {-0.0, "-0"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {1.5e300, "1.5e+300"}, {0.000001, "0.000001"},
      {123.456, "123.456"}, {1e20, "100000000000000000000"}, {std::nan(""), "null"},
      // Plain from 1e-6 up to below 1e21: the double just below 1e-6 is in exponent form.
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(FormatNumber(c.in), c.out);
  }
}

// ---------------------------------------------------------------------------------------
// Texts: decoding and the escape table.

TEST(JsonStrings, Escapes) {
  struct Case {
    std::string in;   // the JSON text of a string
    std::string out;  // as written back
  };
  const Case cases[] = {
      {R"("x\/y")", R"("x/y")"},
      {R"("<>&")", R"("\u003c\u003e\u0026")"},
      {R"("\u003c")", R"("\u003c")"},
      {R"("\u00e9")", "\"\xC3\xA9\""},
      {R"("\u00E9")", "\"\xC3\xA9\""},
      {R"("\ud834\udd1e")", "\"\xF0\x9D\x84\x9E\""},
      {R"("\"\\\b\f\n\r\t")", R"("\"\\\u0008\u000c\n\r\t")"},
      {R"("\u0001\u001f\u007f")", "\"\\u0001\\u001f\x7F\""},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {R"("\u2028")", R"("\u2028")"},
      {"\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
      {"\"a\xFF" "b\"", "\"a" + kFffd + "b\""},
      {R"("\udc00\ud800")", "\"" + kFffd + kFffd + "\""},
      {R"("\ud800\ud800\udc00")", "\"" + kFffd + "\xF0\x90\x80\x80\""},
      {"\"\"", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Rewrite(c.in), c.out);
  }
}

TEST(JsonStrings, DecodedValue) {
  auto doc = Parse(R"(["a\u0000b", "\u00e9", "plain"])");
  ASSERT_TRUE(doc);
  const Value root = doc->root();
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root.element(0).string(), std::string("a\0b", 3));
  EXPECT_EQ(root.element(1).string(), "\xC3\xA9");
  EXPECT_EQ(root.element(2).string(), "plain");
}

// ---------------------------------------------------------------------------------------
// Syntax at the edges of the text, and structure.

TEST(JsonSyntax, WholeText) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"{}", true}, {" \t\r\n{} \t\r\n", true}, {"[]", true}, {"0", true}, {"\"\"", true}, {"null", true},
      {"", false}, {" ", false}, {"\xEF\xBB\xBF{}", false}, {"{}x", false}, {"{} {}", false}, {"{\f}", false},
      {"{,}", false}, {"[1,]", false}, {"{\"a\":1,}", false}, {"{\"a\" 1}", false}, {"{\"a\"}", false},
      {"{1:1}", false}, {"[01]", false}, {"[1.]", false}, {"[.5]", false}, {"[+1]", false}, {"[1e]", false},
      {"[1e+]", false}, {"[-]", false}, {"[\"a\nb\"]", false}, {"[\"\\x\"]", false}, {"[\"\\u12\"]", false},
      {"[\"abc", false}, {"[", false}, {"]", false}, {"[true", false}, {"[tru]", false}, {"nul", false},
      {std::string("[\"a\0b\"]", 7), false}, {std::string("[0]\0", 4), false}, {"{\"a\":[1,{\"b\":null}]}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Valid(c.text), c.valid);
    EXPECT_EQ(Parse(c.text).has_value(), c.valid);
  }
}

TEST(JsonObjects, ByteOrderAndLaterDuplicateWins) {
  EXPECT_EQ(Rewrite(R"({ "b" : 1.0, "a" : "x\/y" })"), R"({"a":"x/y","b":1})");
  EXPECT_EQ(Rewrite(R"({"b":{"z":1,"y":[{"d":1,"c":2}]},"B":0,"a":1,"a":{"q":2},"":3})"),
            R"({"":3,"B":0,"a":{"q":2},"b":{"y":[{"c":2,"d":1}],"z":1}})");
  // Byte order of UTF-8, not of UTF-16 code units: U+FF61 sorts before U+1F600.
  EXPECT_EQ(Rewrite("{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBD\xA1\":2,\"z\":3}"),
            "{\"z\":3,\"\xEF\xBD\xA1\":2,\"\xF0\x9F\x98\x80\":1}");
  // A duplicate name met through different spellings is the same name.
  EXPECT_EQ(Rewrite(R"({"\u0061":1,"a":2,"b":3,"\u0062":4})"), R"({"a":2,"b":4})");
}

TEST(JsonObjects, FindAndErase) {
  auto doc = Parse(R"({"users":{"alice":{},"bob":{"x":1},"Carol":2,"":3},"other":true})");
  ASSERT_TRUE(doc);
  std::optional<Value> users = doc->root().Find("users");
  ASSERT_TRUE(users);
  EXPECT_EQ(users->size(), 4u);
  EXPECT_FALSE(users->Find("carol"));  // names are compared byte for byte
  EXPECT_FALSE(users->Erase("carol"));
  EXPECT_FALSE(users->Erase("ALICE"));
  EXPECT_TRUE(users->Erase("bob"));
  EXPECT_FALSE(users->Erase("bob"));
  EXPECT_TRUE(users->Erase(""));
  EXPECT_EQ(Encode(doc->root()), R"({"other":true,"users":{"Carol":2,"alice":{}}})");
  EXPECT_FALSE(doc->root().Find("nothing"));
  EXPECT_FALSE(users->Find("alice")->Find("x"));  // no members in an empty object
  EXPECT_TRUE(users->Erase("Carol"));
  EXPECT_TRUE(users->Erase("alice"));
  EXPECT_FALSE(users->Erase("alice"));
  EXPECT_EQ(Encode(doc->root()), R"({"other":true,"users":{}})");
}

TEST(JsonTree, Equality) {
  auto eq = [](const char* a, const char* b) { return Parse(a)->root() == Parse(b)->root(); };
  EXPECT_TRUE(eq(R"({"a":[1,"x",null,true]})", R"( { "a" : [ 1.0 , "x" , null , true ] } )"));
  EXPECT_FALSE(eq("[0]", "[-0]"));
  EXPECT_FALSE(eq("[1e400]", "[null]"));
  EXPECT_FALSE(eq("[1e400]", "[1E400]"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"b":1})"));
  EXPECT_FALSE(eq("[[1]]", "[[1,2]]"));
  EXPECT_FALSE(eq("[true]", "[false]"));
}

TEST(JsonTree, DeepNestingNeedsNoStack) {
  // Far deeper than a recursive reader or writer could go on a thread's stack.
  const size_t depth = 200000;
  std::string text = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(Rewrite(text), text);
  std::string objects;
  for (size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "null" + std::string(depth, '}');
  auto doc = Parse(objects);
  ASSERT_TRUE(doc);
  EXPECT_EQ(Encode(doc->root()), objects);
  EXPECT_TRUE(doc->root() == Parse(objects)->root());
  EXPECT_FALSE(Valid(std::string(depth, '[') + std::string(depth - 1, ']')));
}

TEST(JsonTree, EncodeToSinkInPiecesAndStops) {
  std::string big = "[";
  for (int i = 0; i < 50000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]";
  auto doc = Parse(big);
  ASSERT_TRUE(doc);
  std::string joined;
  int pieces = 0;
  EXPECT_TRUE(EncodeTo(doc->root(), [&](std::string_view s) {
    joined += s;
    ++pieces;
    return true;
  }));
  EXPECT_EQ(joined, big);
  EXPECT_GT(pieces, 1);
  int calls = 0;
  EXPECT_FALSE(EncodeTo(doc->root(), [&](std::string_view) { return ++calls, false; }));
  EXPECT_EQ(calls, 1);
}

TEST(JsonTree, DocumentSurvivesMoves) {
  // Short texts must not point into a moved-from string's inline buffer.
  std::optional<Document> a = Parse(R"({"k":"v","n":12345678901234567891})");
  ASSERT_TRUE(a);
  Document b = std::move(*a);
  a.reset();
  std::vector<Document> docs;
  docs.push_back(std::move(b));
  for (int i = 0; i < 10; ++i) docs.push_back(*Parse("[1]"));
  EXPECT_EQ(Encode(docs[0].root()), R"({"k":"v","n":12345678901234567891})");
}

}  // namespace
}  // namespace coreconf::json
