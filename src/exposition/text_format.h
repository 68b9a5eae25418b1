#pragma once

// The Prometheus text exposition format, version 0.0.4.
// Ours, since prometheus-cpp 1.0.1's text serializer is not byte-identical to what we expose.

#include <prometheus/metric_family.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelkova::exposition {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Writes the families sorted by name (families of the same name merged into one), the samples of
// each sorted by their label values, and leaves out families without samples. HELP texts and
// label values are escaped as the format prescribes.
std::string SerializeText(std::vector<prometheus::MetricFamily> families);

// The format's escaping: HELP text (backslash and line feed) and label values (also the quote).
void AppendEscapedHelp(std::string& out, std::string_view help);
void AppendEscapedLabelValue(std::string& out, std::string_view value);
// A sample value: shortest round-trip form, "+Inf", "-Inf" or "NaN".
void AppendValue(std::string& out, double value);

}  // namespace zelkova::exposition
