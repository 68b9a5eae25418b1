#include "matrix/event.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/json_text.h"
#include "matrix/json_writer.h"

namespace zelkova::matrix {
namespace {

namespace json = boost::json;
using model::FormattedMessage;

// The contents as boost::json objects, the way the writers built them before they were written
// in one pass; boost::json::serialize of these is what every event body must stay.
json::string prefixedText(std::string_view prefix, std::string_view text) {
  return JsonText(std::string(prefix) + std::string(text));
}

json::object messageObject(const FormattedMessage& body, std::string_view msgtype,
                           std::string_view prefix = {}) {
  json::object content{
      {"msgtype", msgtype},
      {"body", prefixedText(prefix, body.TextBody)},
      {"format", "org.matrix.custom.html"},
  };
  if (!body.HtmlBody.empty()) content["formatted_body"] = prefixedText(prefix, body.HtmlBody);
  return content;
}

json::object relationObject(std::string_view relType, std::string_view eventID,
                            std::string_view key = {}) {
  json::object rel{{"rel_type", relType}};
  if (!eventID.empty()) rel["event_id"] = JsonText(eventID);
  if (!key.empty()) rel["key"] = JsonText(key);
  return rel;
}

std::string written(const EventContent& content) {
  std::string out = "kept";  // what the buffer held before stays in front
  WriteEventContent(out, content);
  EXPECT_EQ(out.substr(0, 4), "kept");
  return out.substr(4);
}

// Texts that need every kind of care: each control byte, quotes and backslashes, bytes that are
// no UTF-8, characters beyond ASCII that pass as they are, and long runs.
std::vector<std::string> hostileTexts() {
  std::vector<std::string> texts = {
      "",
      "plain text",
      "\"quoted\" and back\\slashed \\\" \\\\",
      "slash / and <b>html</b> & 'apostrophes'",
      "caf\xC3\xA9 \xE2\x80\xA8 line and paragraph \xE2\x80\xA9 separators, \xF0\x9F\x94\xA5",
      "\x7F delete stays",
      "bad \xFF byte, lone \x80 continuation, cut \xE2\x82 sequence, overlong \xC0\xAF",
      "surrogate \xED\xA0\x80 and beyond \xF4\x90\x80\x80, truncated at the end \xF0\x9F",
      std::string("nul \0 inside", 12),
      std::string(5000, 'x') + "\n" + std::string(3000, '\xE2') + "\"end\"",
  };
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  texts.push_back(controls);
  std::string everyByte;
  for (int c = 0; c < 0x100; ++c) everyByte += static_cast<char>(c);
  texts.push_back(everyByte);
  return texts;
}

TEST(EventContentTest, WritesWhatSerializingTheObjectsWrote) {
  const std::vector<std::string> texts = hostileTexts();
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    const std::string& other = texts[(i + 1) % texts.size()];
    for (std::string_view msgtype : {"m.text", "m.notice"}) {
      for (const FormattedMessage& body :
           {FormattedMessage{text, other}, FormattedMessage{text, ""}}) {
        SCOPED_TRACE(testing::Message()
                     << "text " << i << ", " << msgtype << ", html " << !body.HtmlBody.empty());
        // A message.
        EXPECT_EQ(written({.message = &body, .msgtype = msgtype}),
                  json::serialize(messageObject(body, msgtype)));
        // A reply: the message and a reference.
        json::object reply = messageObject(body, msgtype);
        reply["m.relates_to"] = relationObject("m.reference", other);
        EXPECT_EQ(
            written(
                {.message = &body, .msgtype = msgtype, .relType = "m.reference", .eventID = other}),
            json::serialize(reply));
        // An edit: the fallback behind "* ", the new content, the replaced event.
        json::object edit = messageObject(body, msgtype, "* ");
        edit["m.new_content"] = messageObject(body, msgtype);
        edit["m.relates_to"] = relationObject("m.replace", other);
        EXPECT_EQ(written({.message = &body,
                           .msgtype = msgtype,
                           .prefix = "* ",
                           .newContent = true,
                           .relType = "m.replace",
                           .eventID = other}),
                  json::serialize(edit));
      }
    }
    // A reaction: only the annotation, its event ID and key each left out when empty.
    for (std::string_view eventID : {std::string_view(other), std::string_view()}) {
      json::object reaction{{"m.relates_to", relationObject("m.annotation", eventID, text)}};
      EXPECT_EQ(written({.relType = "m.annotation", .eventID = eventID, .key = text}),
                json::serialize(reaction))
          << "text " << i;
    }
  }
}

TEST(JsonWriterTest, EscapesEachByteAsSerializeDoes) {
  for (int c = 0; c < 0x100; ++c) {
    const std::string text(1, static_cast<char>(c));
    std::string out;
    AppendJsonString(out, text);
    EXPECT_EQ(out, json::serialize(JsonText(text))) << "byte " << c;
  }
  std::string out;
  JsonObjectWriter(out)
      .String("a", "1")
      .Open("b")
      .String("c", "2", "x")
      .Close()
      .Open("d")
      .Close()
      .End();
  EXPECT_EQ(out, R"({"a":"1","b":{"c":"x2"},"d":{}})");
}

}  // namespace
}  // namespace zelkova::matrix
