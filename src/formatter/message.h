#pragma once

// The first steps of rendering an alert message: the state word and symbol for the record.

#include <cstdint>
#include <string_view>

#include "formatter/templates.h"
#include "model/alert.h"

namespace zelkova::formatter {

inline constexpr std::string_view kGreenHeart = "\xF0\x9F\x92\x9A";   // U+1F49A
inline constexpr std::string_view kBrokenHeart = "\xF0\x9F\x92\x94";  // U+1F494
inline constexpr std::string_view kQuestionMark = "\xE2\x9D\x93";     // U+2753

// The data the alert message is rendered from. A state other than "ok", "alerting" and
// "no_data" (compared exactly) is shown as "UNKNOWN" and logged.
alertMessageData newAlertMessageData(const model::AlertData& alert, std::int64_t metricRounding);

}  // namespace zelkova::formatter
