#include "matrix/event.h"

#include "matrix/json_writer.h"

namespace zelkova::matrix {

namespace {

constexpr std::string_view kHtmlFormat = "org.matrix.custom.html";

// The message's members, each body behind `prefix`; "formatted_body" is left out when the HTML
// body is empty.
void writeMessage(JsonObjectWriter& w, const model::FormattedMessage& message,
                  std::string_view msgtype, std::string_view prefix) {
  w.String("msgtype", msgtype)
      .String("body", message.TextBody, prefix)
      .String("format", kHtmlFormat);
  if (!message.HtmlBody.empty()) w.String("formatted_body", message.HtmlBody, prefix);
}

}  // namespace

void WriteEventContent(std::string& out, const EventContent& content) {
  JsonObjectWriter w(out);
  if (content.message != nullptr) {
    writeMessage(w, *content.message, content.msgtype, content.prefix);
    if (content.newContent) {
      writeMessage(w.Open("m.new_content"), *content.message, content.msgtype, {});
      w.Close();
    }
  }
  if (!content.relType.empty()) {
    w.Open("m.relates_to").String("rel_type", content.relType);
    if (!content.eventID.empty()) w.String("event_id", content.eventID);
    if (!content.key.empty()) w.String("key", content.key);
    w.Close();
  }
  w.End();
}

}  // namespace zelkova::matrix
