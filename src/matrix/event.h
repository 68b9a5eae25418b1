#pragma once

// The content of a room event as the writers send it, and its JSON text.

#include <string>
#include <string_view>

#include "model/alert.h"

namespace zelkova::matrix {

// Every event the writers send is a message, a relation to another event, or both. Its members
// come in this order: the message's ("msgtype", "body", "format", and "formatted_body" when the
// HTML body is not empty), then "m.new_content", then "m.relates_to". The views and the message
// must stay alive while the content is in use.
struct EventContent {
  // The message; none for a reaction.
  const model::FormattedMessage* message = nullptr;
  std::string_view msgtype = {};
  // Comes before each body (an edit's fallback, "* "); whole characters.
  std::string_view prefix = {};
  // The message once more without the prefix, as "m.new_content" (an edit).
  bool newContent = false;
  // "m.relates_to" with this "rel_type" when not empty, with "event_id" and "key" when they are
  // not empty.
  std::string_view relType = {};
  std::string_view eventID = {};
  std::string_view key = {};
};

// Appends the content's JSON text to `out`: texts with invalid UTF-8 replaced, and escaped, as
// json_writer.h writes them.
void WriteEventContent(std::string& out, const EventContent& content);

}  // namespace zelkova::matrix
