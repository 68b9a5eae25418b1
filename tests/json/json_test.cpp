/*
 * Pins down the exact behaviour of the JSON decoder and of the memory charge it can run under. A
 * body goes through decode(), which wires one Decoder to a Record with a field of each supported
 * kind, and the tables compare either the whole record or the whole error message, byte offset
 * included. The later tests run the same decode() under budgets of growing size and compare it
 * with a run that has no charge. The last two tests leave the decoder out and drive MemoryBudget,
 * MemoryLease and MemoryCharge directly.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

// Cases spell out only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelkova::json {
namespace {

// A small record with one field of every kind the payloads use.
struct Item {
  std::string S;
  int64_t I = 0;
  // Lets the tests compare whole records, so a field that a body should have left alone is checked
  // too.
  bool operator==(const Item&) const = default;
};
struct Record {
  std::string S;
  int64_t I = 0;
  double F = 0;
  std::map<std::string, std::string> M;
  std::vector<std::string> L;
  std::vector<Item> O;
  bool operator==(const Record&) const = default;
};

// A key's position here is the number that the callback in decode() receives: "m" is 3 and reaches
// StringMap. Reordering the list without the switch would decode values into the wrong fields.
constexpr Keys kRecordKeys{"s", "i", "f", "m", "l", "o"};
constexpr Keys kItemKeys{"s", "i"};

// Without a charge the decode runs with no memory limit. With one, an ok result is not enough: the
// caller must also ask the charge whether it refused.
Result<Record> decode(std::string_view body, MemoryCharge* charge = nullptr) {
  Record r;
  Decoder d(body, charge);
  // The callback runs for a known key and must read that key's value into the record. Errors do
  // not travel through the callbacks: they collect in the decoder and come out of Document.
  Status err = d.Document(kRecordKeys, [&](int field) {
    switch (field) {
      case 0:
        return d.Text(r.S);
      case 1:
        return d.Int64(r.I);
      case 2:
        return d.Float64(r.F);
      case 3:
        return d.StringMap(r.M);
      case 4:
        return d.List(r.L, [&](std::string& s) { d.Text(s); });
      case 5:
        return d.List(r.O, [&](Item& item) {
          // The result of Struct goes nowhere, yet a wrong type inside an item is still reported
          // with its full path, such as o[1].i, because the decoder itself keeps the error.
          d.Struct(kItemKeys, [&](int f) { return f == 0 ? d.Text(item.S) : d.Int64(item.I); });
        });
    }
  });
  // A Status is true when it holds an error. The partly filled record is dropped then.
  if (err) return *err;
  return r;
}

// A body that decodes by mistake yields "(no error)", so the comparison fails with readable text
// instead of reading an error that is not there.
std::string errorOf(std::string_view body) {
  auto r = decode(body);
  return r.ok() ? "(no error)" : r.error().message();
}

TEST(JsonDecoderTest, SyntaxErrorsSayWhatAndAtWhichByte) {
  struct Case {
    std::string body, want;
  };
  // Offsets count bytes from 0 and point at the offending byte. Input that ends too early is
  // reported at the body's length: {"s":"abc is 9 bytes long, so the offset is 9.
  const std::string p = "json: syntax error at byte offset ";
  // Some errors follow from where a token ends. In {"x":01} the 0 is already a complete number, so
  // the 1 at byte 6 is reported as following a finished pair, not as a bad number. A byte order
  // mark is not skipped but rejected at byte 0.
  const Case cases[] = {
      {"", p + "0: unexpected end of input"},
      {" \r\n\t", p + "4: unexpected end of input"},
      {"{", p + "1: unexpected end of input"},
      {R"({"s":"abc)", p + "9: unexpected end of input"},
      {R"({"s":"a"} x)", p + "10: unexpected 'x' after top-level value"},
      {R"({} {})", p + "3: unexpected '{' after top-level value"},
      {R"({"s" "a"})", p + "5: unexpected '\"' after object key"},
      {R"({"s":"a",})", p + "9: unexpected '}' looking for beginning of object key string"},
      {R"({'s':1})", p + "1: unexpected '\\'' looking for beginning of object key string"},
      {R"({"s":"a" "i":1})", p + "9: unexpected '\"' after object key:value pair"},
      {R"({"l":["a",]})", p + "10: unexpected ']' looking for beginning of value"},
      {R"({"x":[1 2]})", p + "8: unexpected '2' after array element"},
      {"{\"s\":\"a\nb\"}", p + "7: unexpected byte 0x0A in string literal"},
      {R"({"s":"\x"})", p + "7: unexpected 'x' in string escape code"},
      {R"({"s":"\u12G4"})", p + "10: unexpected 'G' in \\u hexadecimal character escape"},
      {R"({"x":tru})", p + "8: unexpected '}' in literal true"},
      {R"({"x":nul})", p + "8: unexpected '}' in literal null"},
      {R"({"x":-})", p + "6: unexpected '}' in numeric literal"},
      {R"({"x":1.})", p + "7: unexpected '}' after decimal point in numeric literal"},
      {R"({"x":1e+})", p + "8: unexpected '}' in exponent of numeric literal"},
      {R"({"x":01})", p + "6: unexpected '1' after object key:value pair"},
      {R"({"x":+1})", p + "5: unexpected '+' looking for beginning of value"},
      {R"({"x":{"a" 1}})", p + "10: unexpected '1' after object key"},
      {R"({"x":[{"a":[}]})", p + "12: unexpected '}' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", p + "0: unexpected byte 0xEF looking for beginning of value"},
      {"nul", p + "3: unexpected end of input"},
      // A syntax error anywhere wins over a wrong type before it.
      {R"({"i":"x", "s": [1,})", p + "18: unexpected '}' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.body), c.want) << c.body;
}

TEST(JsonDecoderTest, WrongTypesNameTheFieldTheOffsetAndTheExpectedType) {
  struct Case {
    std::string body, want;
  };
  // The offset that follows is where the value starts, not its key: in {"i":1.0} the key is at
  // byte 1 and the value at byte 5.
  const std::string p = "json: wrong type for ";
  // An integer field goes by how the number is written: 1.0 and 1e3 are refused although their
  // values are whole. The two long numbers in the table lie just one outside the 64-bit range at
  // either end.
  const std::string integer = "expected an integer in the signed 64-bit range, got ";
  // Paths use the key as the key list spells it, so "I" in the body is reported as i. List indexes
  // count null elements, which are no error: in ["a",null,7] the 7 is l[2]. A number is quoted as
  // written but cut after 40 characters, and quotes and control characters in map keys are
  // escaped.
  const Case cases[] = {
      {"[]", p + "the top-level value at byte offset 0: expected an object, got an array"},
      {R"( "x")", p + "the top-level value at byte offset 1: expected an object, got a string"},
      {"12.5", p + "the top-level value at byte offset 0: expected an object, got 12.5"},
      {"true", p + "the top-level value at byte offset 0: expected an object, got true"},
      {R"({"i":1.0})", p + "i at byte offset 5: " + integer + "1.0"},
      {R"({"i":1e3})", p + "i at byte offset 5: " + integer + "1e3"},
      {R"({"i":9223372036854775808})",
       p + "i at byte offset 5: " + integer + "9223372036854775808"},
      {R"({"i":-9223372036854775809})",
       p + "i at byte offset 5: " + integer + "-9223372036854775809"},
      {R"({"i":"1"})", p + "i at byte offset 5: " + integer + "a string"},
      {R"({"i":false})", p + "i at byte offset 5: " + integer + "false"},
      {R"({"f":1e400})",
       p + "f at byte offset 5: expected a number in the 64-bit floating-point range, got 1e400"},
      {R"({"f":-1e400})",
       p + "f at byte offset 5: expected a number in the 64-bit floating-point range, got -1e400"},
      {R"({"s":{"a":[1]}})", p + "s at byte offset 5: expected a string, got an object"},
      {R"({"s":12345678901234567890123456789012345678901234567890})",
       p + "s at byte offset 5: expected a string, got "
           "1234567890123456789012345678901234567890..."},
      {R"({"m":["a"]})",
       p + "m at byte offset 5: expected an object with string values, got an array"},
      {R"({"m":{"a":"x","team":5}})",
       p + "m[\"team\"] at byte offset 21: expected a string, got 5"},
      {R"({"m":{"say \"hi\"\n":[]}})",
       p + "m[\"say \\\"hi\\\"\\u000a\"] at byte offset 21: expected a string, got an array"},
      {R"({"l":"a"})", p + "l at byte offset 5: expected an array, got a string"},
      {R"({"l":["a",null,7]})", p + "l[2] at byte offset 15: expected a string, got 7"},
      {R"({"o":[{"s":"a"},4]})", p + "o[1] at byte offset 16: expected an object, got 4"},
      {R"({"o":[{},{"I":0.5}]})", p + "o[1].i at byte offset 14: " + integer + "0.5"},
      // The first wrong type in the body is the one reported.
      {R"({"s":1,"i":"x"})", p + "s at byte offset 5: expected a string, got 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.body), c.want) << c.body;
}

TEST(JsonDecoderTest, LongMapKeysAreCutShortInErrors) {
  // The key is longer than the 64 characters an error shows. It fills bytes 7 to 106, its closing
  // quote and the colon take 107 and 108, and so the value is at 109.
  std::string key(100, 'k');
  EXPECT_EQ(errorOf(R"({"m":{")" + key + R"(":1}})"),
            "json: wrong type for m[\"" + std::string(64, 'k') +
                "...\"] at byte offset 109: expected a string, got 1");
}

TEST(JsonDecoderTest, AcceptsValuesWithinTheRules) {
  struct Case {
    std::string body;
    Record want;
  };
  // Where a key repeats, its later value replaces the earlier one whole: the second "m" leaves
  // only j, and the maps are not merged. Range checks apply to known fields only, so 1e400 passes
  // under an unknown key but is an error for "f".
  const Case cases[] = {
      {"null", {}},
      {" \n{}\r\n ", {}},
      {R"({"i":9223372036854775807})", {.I = INT64_MAX}},
      {R"({"i":-9223372036854775808})", {.I = INT64_MIN}},
      {R"({"i":-0})", {}},
      {R"({"f":-1.5e3})", {.F = -1500}},
      {R"({"f":5})", {.F = 5}},
      {R"({"f":1.7976931348623157e308})", {.F = std::numeric_limits<double>::max()}},
      {R"({"f":1e-400})", {}},  // too small to represent: zero
      {R"({"f":4.9e-324})", {.F = std::numeric_limits<double>::denorm_min()}},
      // Keys match in any letter case, also when escaped; unknown keys are skipped whatever
      // they hold; the last of two equal keys wins.
      {R"({"S":"a","I":2,"F":0.5,"M":{"K":"V"},"L":["x"],"O":[{"S":"y","i":3}]})",
       {"a", 2, 0.5, {{"K", "V"}}, {"x"}, {{"y", 3}}}},
      {R"({"\u0053":"escaped"})", {.S = "escaped"}},
      {R"({"ss":1,"":2,"zzz":{"a":[1,{"b":null},"\ud800"],"c":1e400,"d":-0.0E-7},"s":"x"})",
       {.S = "x"}},
      {R"({"s":"a","S":"b","m":{"k":"1"},"m":{"j":"2"},"l":["1"],"l":["2"]})",
       {.S = "b", .M = {{"j", "2"}}, .L = {"2"}}},
      // null leaves a field empty; in a map it is the empty text; in a list an empty element.
      {R"({"s":"a","s":null,"i":1,"i":null,"m":{"a":null},"l":[null],"o":[null]})",
       {.M = {{"a", ""}}, .L = {""}, .O = {Item{}}}},
      {R"({"s":null,"f":null,"m":null,"l":null,"o":null})", {}},
  };
  for (const auto& c : cases) {
    auto got = decode(c.body);
    // Stops here on failure, since the next line reads the record, which exists only on success.
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.body;
  }
  // 0.0 and -0.0 compare equal, so the table above cannot see the sign. A negative number too
  // small to represent must still become negative zero.
  EXPECT_TRUE(std::signbit(decode(R"({"f":-1e-400})")->F));
}

TEST(JsonDecoderTest, StringsBecomeValidUtf8) {
  struct Case {
    std::string literal, want;
  };
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", bad},
      {"a\xE2\x82", "a" + bad + bad},  // cut short before the quote
      {"\xE2\x82z", bad + bad + "z"},
      {"\xED\xA0\x80", bad + bad + bad},            // a surrogate written as UTF-8
      {"\xC0\x80", bad + bad},                      // overlong
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // above U+10FFFF
      {"\x80x\xBF", bad + "x" + bad},
      {"\x7F", "\x7F"},
      {R"(\u00e9\n\t\"\\\/\b\f\r)", "\xC3\xA9\n\t\"\\/\b\f\r"},
      {R"(\u0000)", std::string(1, '\0')},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\ud800)", bad},
      {R"(\udc00)", bad},
      {R"(\ud800x)", bad + "x"},
      {R"(\ud800\ud83d\ude00)", bad + "\xF0\x9F\x98\x80"},
      {R"(\ude00\ud83d)", bad + bad},
      {R"(\ud800\u0041)", bad + "A"},
      {"\xFF"
       R"(\n)"
       "\xC3\xA9",
       bad + "\n\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // The literal goes between the quotes unchanged, so the decoder sees both the raw bytes and
    // the backslash escapes.
    auto got = decode("{\"s\":\"" + c.literal + "\"}");
    ASSERT_TRUE(got.ok()) << c.literal << ": " << got.error().message();
    EXPECT_EQ(got->S, c.want) << c.literal;
    // Map keys and values follow the same rules.
    auto inMap = decode("{\"m\":{\"" + c.literal + "\":\"" + c.literal + "\"}}");
    ASSERT_TRUE(inMap.ok()) << c.literal;
    // The extra parentheses keep the commas of the template arguments and braces from splitting
    // the macro's arguments.
    EXPECT_EQ(inMap->M, (std::map<std::string, std::string>{{c.want, c.want}})) << c.literal;
  }
}

// Repeats `open`, then `close`, `levels` times each. `open` must not be empty, because its last
// character is read.
std::string nested(int levels, std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  // An object opener ends with a colon and needs a value at the innermost level: two levels of
  // {"a": give {"a":{"a":1}}. Innermost arrays may stay empty.
  if (open.back() == ':') s += "1";
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(JsonDecoderTest, NestingIsBoundedWithoutUsingTheStack) {
  // The top-level object is the first level.
  EXPECT_TRUE(decode(R"({"x":)" + nested(kMaxDepth - 1, "[", "]") + "}").ok());
  EXPECT_TRUE(decode(R"({"x":)" + nested(kMaxDepth - 1, R"({"a":)", "}") + "}").ok());
  // The outer object is level 1 and takes 5 bytes with its key, so the n-th bracket is level n + 1
  // at byte n + 4. The 10000th is the first one too deep, at byte 10004.
  EXPECT_EQ(errorOf(R"({"x":)" + nested(kMaxDepth, "[", "]") + "}"),
            "json: too deeply nested at byte offset 10004: more than 10000 nested arrays and "
            "objects");
  // Far deeper than any stack would take, in skipped and in typed places.
  EXPECT_EQ(errorOf(R"({"x":)" + nested(1000000, "[", "]") + "}"),
            "json: too deeply nested at byte offset 10004: more than 10000 nested arrays and "
            "objects");
  // Here a level takes 5 bytes, so the n-th inner object starts at byte 5n and the 10000th at
  // 50000. The value is also of the wrong type for "s", but the depth error wins.
  EXPECT_EQ(errorOf(R"({"s":)" + nested(1000000, R"({"a":)", "}") + "}"),
            "json: too deeply nested at byte offset 50000: more than 10000 nested arrays and "
            "objects");
  // Within the depth bound, the wrong type is what gets reported.
  EXPECT_EQ(errorOf(R"({"s":)" + nested(100, "[", "]") + "}"),
            "json: wrong type for s at byte offset 5: expected a string, got an array");
}

// Under a charge, a body either decodes to exactly what it gives without one, or the charge is
// refused; a syntax error is the same whatever the budget, and a wrong type whenever it fits.
TEST(JsonDecoderTest, AChargeEitherKeepsEverythingOrRefuses) {
  const std::string longText(300, 'x');
  // The mix matters: bodies that decode, two with a wrong type before or after a long text, and
  // two that break off or hold a bad escape after a long text has been read.
  const std::string bodies[] = {
      R"({"s":"a text that is longer than what fits in the string itself"})",
      R"({"s":"escapes \n\t\u00e9\ud83d\ude00 and more text, so that the buffer grows"})",
      "{\"s\":\"" + std::string(200, '\xFF') + "\"}",
      R"({"s":"x\u0041)" + longText + R"("})",
      R"({"m":{"k1":"v1","k2":")" + longText + R"(","k\u0033":"v3"},"l":["a","b",")" + longText +
          R"(",null],"o":[{"s":")" + longText + R"(","i":1},{},null],"i":7,"f":2.5})",
      R"({"m":{"a":"b"},"m":{")" + longText + R"(":")" + longText + R"("}})",
      R"({"s":1,"m":{"a":")" + longText + R"("}})",
      R"({"l":[")" + longText + R"(",1]})",
      R"({"l":["a",")" + longText + R"(")",
      R"({"m":{")" + longText + R"(":"\q"}})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // The run without a charge is the reference for the runs below.
    const Result<Record> want = decode(body);
    const bool syntax = !want.ok() && want.error().message().starts_with("json: syntax error");
    bool keptAll = false;
    // The budgets are 0, 8, 24, 56 and so on, roughly doubling up to 65528, the last one not above
    // 64 KiB. Small ones refuse early in a body, larger ones later or not at all.
    for (std::uint64_t limit = 0; limit <= std::uint64_t{1} << 16; limit = 2 * limit + 8) {
      MemoryBudget budget(limit);
      MemoryLease lease(&budget);
      Result<Record> got(Error(""));
      bool refused;
      {
        // The charge lives only in this block, so Refused() is read before it ends, while the
        // record is compared after it is gone.
        MemoryCharge charge(lease);
        got = decode(body, &charge);
        refused = charge.Refused();
      }
      // A syntax error must come out the same even when the charge refused; any other outcome is
      // comparable only if nothing was refused.
      if (syntax || !refused) {
        ASSERT_EQ(got.ok(), want.ok()) << limit;
        if (want.ok()) {
          EXPECT_EQ(*got, *want) << limit;
        } else {
          EXPECT_EQ(got.error(), want.error()) << limit;
        }
      } else {
        // A refusal is not an error of the decode, so the result is ok even for a body whose first
        // value has the wrong type. Only Refused() tells that the record may be incomplete.
        EXPECT_TRUE(got.ok()) << limit << ": a refusal comes before a wrong type";
      }
      // Overwritten in each round, so after the loop it tells about the largest budget.
      keptAll = !refused;
    }
    EXPECT_TRUE(keptAll) << "refused even at 64 KiB";
  }
}

TEST(MemoryChargeTest, ARefusalSaysWhetherTheBodyCouldEverFit) {
  struct Case {
    std::string name;
    // All in bytes: what another lease of the same budget holds, what the request holds for its
    // body, and what decoding then asks for.
    std::uint64_t limit, othersHold, body, decoded;
    ErrorKind kind;
    std::string text;
  };
  // The kind depends on whether body and decoded size would fit with nobody else there: 3000 +
  // 1500 is over 4096, so TooLarge, while 500 + 1000 fits alone and fails only beside the 3000
  // held by others, so Overloaded. Sizes in the text are rounded up to a tenth: 3000 bytes is 2.93
  // KiB and reads 3 KiB. A body of 0 bytes is not mentioned.
  const Case cases[] = {
      {"alone over the limit", 4096, 0, 1000, 10000, ErrorKind::TooLarge,
       "webhook holds 3 alerts, which would take 9.8 KiB decoded beside its body of 1000 bytes, "
       "over the limit of 4 KiB"},
      {"body and records together over it", 4096, 0, 3000, 1500, ErrorKind::TooLarge,
       "webhook holds 3 alerts, which would take 1.5 KiB decoded beside its body of 3 KiB, over "
       "the limit of 4 KiB"},
      {"over it whatever others hold", std::uint64_t{256} << 20, std::uint64_t{100} << 20, 0,
       std::uint64_t{3} << 30, ErrorKind::TooLarge,
       "webhook holds 3 alerts, which would take 3 GiB decoded, over the limit of 256 MiB"},
      {"fits alone, not beside others", 4096, 3000, 500, 1000, ErrorKind::Overloaded,
       "webhook holds 3 alerts, which would take 1000 bytes decoded beside its body of 500 bytes; "
       "that does not fit in the limit of 4 KiB beside what other requests hold now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget(c.limit);
    MemoryLease others(&budget), request(&budget);
    ASSERT_TRUE(others.Grow(c.othersHold));
    ASSERT_TRUE(request.Grow(c.body));
    MemoryCharge charge(request);
    EXPECT_FALSE(charge.Add(c.decoded));
    EXPECT_TRUE(charge.Refused());
    // A refused Add takes nothing from the budget: the lease still holds just the body.
    EXPECT_EQ(request.Held(), c.body);
    const Error refusal = charge.Refusal("3 alerts");
    EXPECT_EQ(refusal.message(), c.text);
    EXPECT_EQ(refusal.kind(), c.kind);
    // Once refused, nothing more is kept, but it still counts.
    EXPECT_FALSE(charge.Add(1));
    // Bytes() counts what was asked for, not what was granted, which is how a refusal can name the
    // full decoded size.
    EXPECT_EQ(charge.Bytes(), c.decoded + 1);
  }
}

TEST(MemoryChargeTest, TakesTheLeaseInStepsAndToTheLastByte) {
  MemoryBudget budget(100000);
  MemoryLease lease(&budget);
  MemoryCharge charge(lease);
  EXPECT_TRUE(charge.Add(10));
  EXPECT_GT(lease.Held(), 10u);  // a step ahead
  const std::uint64_t step = lease.Held();
  // Brings the total to exactly what the first step took, so the lease must not grow.
  EXPECT_TRUE(charge.Add(step - 10));
  EXPECT_EQ(lease.Held(), step);
  // Near the limit, a step no longer fits, but what is needed does.
  EXPECT_TRUE(charge.Add(budget.Limit() - step));
  EXPECT_EQ(budget.InUse(), budget.Limit());
  // The budget is now used up to its last byte, so a single further byte is refused.
  EXPECT_FALSE(charge.Add(1));
}

}  // namespace
}  // namespace zelkova::json
