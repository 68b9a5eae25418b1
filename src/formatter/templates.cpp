#include "formatter/templates.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "formatter/util.h"

namespace zelkova::formatter {

namespace {

// fmt 9 writes at most 767 significant digits in fixed notation and silently drops the rest;
// with at most 309 digits before the point, this many decimals stay well inside that.
constexpr int kFmtExactDecimals = 400;

// Text-position escaping of a value that was just appended at start. Rounded values only ever
// hold ASCII digits, letters, '.', '-' and '+', so this is rare (exponents and +Inf).
void escapeTail(std::string& out, std::size_t start) {
  std::string_view tail(out.data() + start, out.size() - start);
  if (tail.find('+') == std::string_view::npos) return;
  std::string raw(tail);
  out.resize(start);
  appendEscapedText(out, raw);
}

}  // namespace

void appendRoundedMetricValue(std::string& out, double rawValue, std::int64_t metricRounding) {
  if (std::isnan(rawValue)) {
    out += "NaN";
    return;
  }
  if (std::isinf(rawValue)) {
    out += rawValue > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (metricRounding < 0) {
    // Shortest round-trip digits, plain for exponents -4..5 and "1.5e+06" style otherwise.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, rawValue, std::chars_format::general);
    out.append(buf, res.ptr);
    return;
  }
  const int decimals = static_cast<int>(std::min(metricRounding, kMaxMetricDecimals));
  if (decimals <= kFmtExactDecimals) {
    fmt::format_to(std::back_inserter(out), "{:.{}f}", rawValue, decimals);
    return;
  }
  // glibc writes the exact value at any precision: sign, up to 309 digits, point, decimals.
  const std::size_t start = out.size();
  const std::size_t room = static_cast<std::size_t>(decimals) + 320;
  out.resize(start + room);
  const int n = std::snprintf(out.data() + start, room, "%.*f", decimals, rawValue);
  out.resize(start + static_cast<std::size_t>(std::max(n, 0)));
}

std::string roundMetricValue(double rawValue, std::int64_t metricRounding) {
  std::string out;
  appendRoundedMetricValue(out, rawValue, metricRounding);
  return out;
}

// The alert message. Every piece follows the previous one directly; the literal tags carry no
// line feed, so any line feed in the body comes from a value.
//
//   {StateEmoji} <b>{StateStr}</b>
//   <p>Rule: <a href="{RuleURL}">{RuleName}</a>[ | {Message}]</p>
//   [<ul>{<li><b>{Metric}</b>: {Value rounded}</li>...}</ul>]
//   [<p>Tags:</p><ul>{<li><b>{key}</b>: {value}</li>... by key}</ul>]
//   [<pre><code>{RawData}</code></pre>]
void alertMessageTemplate(const alertMessageData& data, std::string& out) {
  const model::AlertData& alert = data.Payload;

  appendEscapedText(out, data.StateEmoji);
  out += " <b>";
  appendEscapedText(out, data.StateStr);
  out += "</b>";

  out += "<p>Rule: <a href=\"";
  appendEscapedLink(out, alert.RuleURL);
  out += "\">";
  appendEscapedText(out, alert.RuleName);
  out += "</a>";
  if (!alert.Message.empty()) {
    out += " | ";
    appendEscapedText(out, alert.Message);
  }
  out += "</p>";

  if (!alert.EvalMatches.empty()) {
    out += "<ul>";
    for (const model::EvalMatch& match : alert.EvalMatches) {
      out += "<li><b>";
      appendEscapedText(out, match.Metric);
      out += "</b>: ";
      const std::size_t start = out.size();
      appendRoundedMetricValue(out, match.Value, data.MetricRounding);
      escapeTail(out, start);
      out += "</li>";
    }
    out += "</ul>";
  }

  // std::map orders its keys with char_traits<char>, which compares bytes as unsigned.
  if (!alert.Tags.empty()) {
    out += "<p>Tags:</p><ul>";
    for (const auto& [key, value] : alert.Tags) {
      out += "<li><b>";
      appendEscapedText(out, key);
      out += "</b>: ";
      appendEscapedText(out, value);
      out += "</li>";
    }
    out += "</ul>";
  }

  if (!alert.RawData.empty()) {
    out += "<pre><code>";
    appendEscapedText(out, alert.RawData);
    out += "</code></pre>";
  }
}

// The resolve reply: the earlier message quoted as it was sent, then green heart, space, U+FE0F
// and the bold word.
//
//   <mx-reply><blockquote>{originalHtmlMessage}</blockquote></mx-reply>💚 ️<b>RESOLVED</b>
void resolveReplyTemplate(std::string_view originalHtmlMessage, std::string& out) {
  out += "<mx-reply><blockquote>";
  out += originalHtmlMessage;
  out += "</blockquote></mx-reply>";
  out += "\xF0\x9F\x92\x9A \xEF\xB8\x8F";
  out += "<b>RESOLVED</b>";
}

}  // namespace zelkova::formatter
