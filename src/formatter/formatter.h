#pragma once

// Renders alert records as chat messages: an HTML body and a plain-text body derived from it, the
// short "resolved" reply that quotes an earlier message, and the reaction key.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "model/alert.h"

namespace zelkova::formatter {

Result<model::FormattedMessage> GenerateMessage(const model::AlertData& alert,
                                                std::int64_t metricRounding);
// For state "ok" the reply around the earlier HTML body; an empty message for any other state.
Result<model::FormattedMessage> GenerateReply(std::string_view originalHtmlMessage,
                                              const model::AlertData& alert);
// "✅" for state "ok", else empty.
std::string GenerateReaction(const model::AlertData& alert);

}  // namespace zelkova::formatter
