/*
 * Checks that JSON objects are decoded into structs through constant tables, each entry of which
 * ties a key to a member or skips it. The decode helper runs a Decoder over the text with the
 * record table, which passes list elements on to the item table, and returns the filled record or
 * the error. The tests compare whole records, exact error messages and the decoder's count of list
 * elements.
 */
#include "json/fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelkova::json {
namespace {

// A record with a field of every kind, and one nested record type for its list.
struct Item {
  std::string Name;
  int64_t Count = 0;
  bool operator==(const Item&) const = default;
};
struct Record {
  std::string Text;
  int64_t Number = 0;
  double Value = 0;
  std::map<std::string, std::string> Tags;
  std::string Summary;
  std::vector<Item> Items;
  bool operator==(const Record&) const = default;
};

// Declared before the record table, which takes it as the element table of its list.
constexpr Fields kItemFields{
    json::Text("name", &Item::Name),
    json::Int64("count", &Item::Count),
};
// StringMapValue takes one key out of an object of strings, so "other" beside "summary" leaves no
// trace. The two Skip entries name no member: their values are checked and dropped.
constexpr Fields kRecordFields{
    json::Text("text", &Record::Text),
    json::Int64("number", &Record::Number),
    json::Float64("value", &Record::Value),
    json::StringMap("tags", &Record::Tags),
    json::StringMapValue("annotations", "summary", &Record::Summary),
    json::List("items", &Record::Items, kItemFields),
    json::SkipText("note"),
    json::SkipStringMap("labels"),
};

Result<Record> decode(std::string_view body) {
  Record r;
  Decoder d(body);
  // A Status that tests true holds an error, so a partly filled record is never returned.
  Status err = kRecordFields.Document(d, r);
  if (err) return *err;
  return r;
}

TEST(FieldsTest, EachFieldDecodesItsKindIntoItsPlace) {
  // Keys match whatever their case, as "TEXT" and "Number" show. A null in the map becomes an
  // empty string, and a null in the list still adds a default Item, so three items come out.
  Result<Record> r = decode(R"({"TEXT":"a","Number":-7,"value":2.5,"tags":{"k":"v","n":null},
      "annotations":{"summary":"s","other":"o"},"items":[{"name":"x","count":1},null,{}],
      "note":"skipped","labels":{"l":"skipped"},"unknown":[1,{"2":3}]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Record want{"a", -7, 2.5, {{"k", "v"}, {"n", ""}}, "s", {{"x", 1}, {}, {}}};
  EXPECT_EQ(*r, want);
}

TEST(FieldsTest, ErrorsNameTheFieldsOfTheTables) {
  struct Case {
    std::string body, want;
  };
  // Offsets count from 0 to the start of the offending value: in the items case the string "3"
  // begins at byte 22, after the 10 bytes of {"items":[ and the 12 of {},{"Count":.
  const Case cases[] = {
      // The path spells each key as its table does.
      {R"({"text":1})", "json: wrong type for text at byte offset 8: expected a string, got 1"},
      {R"({"items":[{},{"Count":"3"}]})",
       "json: wrong type for items[1].count at byte offset 22: expected an integer in the signed "
       "64-bit range, got a string"},
      {R"({"annotations":{"summary":5}})",
       "json: wrong type for annotations[\"summary\"] at byte offset 26: expected a string, got 5"},
      // Skipped values are still checked for their kind.
      {R"({"note":[]})",
       "json: wrong type for note at byte offset 8: expected a string, got an array"},
      {R"({"labels":{"l":{}}})",
       "json: wrong type for labels[\"l\"] at byte offset 15: expected a string, got an object"},
      {R"([])",
       "json: wrong type for the top-level value at byte offset 0: expected an object, got an "
       "array"},
  };
  for (const Case& c : cases) {
    Result<Record> r = decode(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.want) << c.body;
  }
}

TEST(FieldsTest, CountsTheElementsOfEveryList) {
  Record r;
  Decoder d(R"({"items":[{},{}],"items":[{}],"unknown":[1,2,3]})");
  ASSERT_FALSE(kRecordFields.Document(d, r));
  // Both lists of "items", not the skipped one; the last list wins.
  EXPECT_EQ(d.ListElements(), 3u);
  EXPECT_EQ(r.Items.size(), 1u);
}

}  // namespace
}  // namespace zelkova::json
