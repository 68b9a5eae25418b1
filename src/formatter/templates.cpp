#include "formatter/templates.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "formatter/util.h"

namespace zelkova::formatter {

using namespace std::string_view_literals;

namespace {

// Enough for a sign, the 309 digits of the largest double, the point and the decimals.
constexpr std::size_t kFixedRoom = 320;
constexpr int kStackDecimals = 64;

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
    out += "NaN"sv;
    return;
  }
  if (std::isinf(rawValue)) {
    out += rawValue > 0 ? "+Inf"sv : "-Inf"sv;
    return;
  }
  if (metricRounding < 0) {
    // Shortest round-trip digits, plain for exponents -4..5 and "1.5e+06" style otherwise.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, rawValue, std::chars_format::general);
    out.append(buf, res.ptr);
    return;
  }
  // std::to_chars writes the exact binary value correctly rounded, ties to even, at any
  // precision (fmt 9 silently drops digits beyond 767 significant ones).
  const int decimals = static_cast<int>(std::min(metricRounding, kMaxMetricDecimals));
  if (decimals <= kStackDecimals) {
    char buf[kFixedRoom + kStackDecimals];
    auto res = std::to_chars(buf, buf + sizeof buf, rawValue, std::chars_format::fixed, decimals);
    out.append(buf, res.ptr);
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + kFixedRoom + static_cast<std::size_t>(decimals));
  auto res = std::to_chars(out.data() + start, out.data() + out.size(), rawValue,
                           std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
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
  out += " <b>"sv;
  appendEscapedText(out, data.StateStr);
  out += "</b>"sv;

  out += "<p>Rule: <a href=\""sv;
  appendEscapedLink(out, alert.RuleURL);
  out += "\">"sv;
  appendEscapedText(out, alert.RuleName);
  out += "</a>"sv;
  if (!alert.Message.empty()) {
    out += " | "sv;
    appendEscapedText(out, alert.Message);
  }
  out += "</p>"sv;

  if (!alert.EvalMatches.empty()) {
    out += "<ul>"sv;
    for (const model::EvalMatch& match : alert.EvalMatches) {
      out += "<li><b>"sv;
      appendEscapedText(out, match.Metric);
      out += "</b>: "sv;
      const std::size_t start = out.size();
      appendRoundedMetricValue(out, match.Value, data.MetricRounding);
      escapeTail(out, start);
      out += "</li>"sv;
    }
    out += "</ul>"sv;
  }

  // std::map orders its keys with char_traits<char>, which compares bytes as unsigned.
  if (!alert.Tags.empty()) {
    out += "<p>Tags:</p><ul>"sv;
    for (const auto& [key, value] : alert.Tags) {
      out += "<li><b>"sv;
      appendEscapedText(out, key);
      out += "</b>: "sv;
      appendEscapedText(out, value);
      out += "</li>"sv;
    }
    out += "</ul>"sv;
  }

  if (!alert.RawData.empty()) {
    out += "<pre><code>"sv;
    appendEscapedText(out, alert.RawData);
    out += "</code></pre>"sv;
  }
}

// The resolve reply: the earlier message quoted as it was sent, then green heart, space, U+FE0F
// and the bold word.
//
//   <mx-reply><blockquote>{originalHtmlMessage}</blockquote></mx-reply>💚 ️<b>RESOLVED</b>
void resolveReplyTemplate(std::string_view originalHtmlMessage, std::string& out) {
  out += "<mx-reply><blockquote>"sv;
  out += originalHtmlMessage;
  out += "</blockquote></mx-reply>"sv;
  out += "\xF0\x9F\x92\x9A \xEF\xB8\x8F"sv;
  out += "<b>RESOLVED</b>"sv;
}

}  // namespace zelkova::formatter
