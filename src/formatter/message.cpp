#include "formatter/message.h"

#include <utility>

#include "formatter/formatter.h"
#include "formatter/util.h"
#include "log/log.h"

namespace zelkova::formatter {

namespace {

struct stateRow {
  std::string_view State;
  std::string_view StateStr;
  std::string_view StateEmoji;
};

constexpr stateRow kStateTable[] = {
    {"ok", "RESOLVED", kGreenHeart},
    {"alerting", "ALERT", kBrokenHeart},
    {"no_data", "NO DATA", kQuestionMark},
};

}  // namespace

alertMessageData newAlertMessageData(const model::AlertData& alert, std::int64_t metricRounding) {
  alertMessageData data{metricRounding, "UNKNOWN", kQuestionMark, alert};
  for (const stateRow& row : kStateTable) {
    if (alert.State == row.State) {
      data.StateStr = row.StateStr;
      data.StateEmoji = row.StateEmoji;
      return data;
    }
  }
  log::Printf("alert received with unknown state: {}", alert.State);
  return data;
}

Result<model::FormattedMessage> GenerateMessage(const model::AlertData& alert,
                                                std::int64_t metricRounding) {
  const alertMessageData data = newAlertMessageData(alert, metricRounding);
  Result<std::string> html = executeHtmlTemplate(data);
  if (!html) return html.error();
  model::FormattedMessage message;
  message.TextBody = htmlMessageToTextMessage(*html);
  message.HtmlBody = std::move(*html);
  return message;
}

Result<model::FormattedMessage> GenerateReply(std::string_view originalHtmlMessage,
                                              const model::AlertData& alert) {
  if (alert.State != "ok") return model::FormattedMessage{};
  Result<std::string> html = executeTextTemplate(originalHtmlMessage);
  if (!html) return html.error();
  model::FormattedMessage message;
  message.TextBody = kResolveReplyText;
  message.HtmlBody = std::move(*html);
  return message;
}

}  // namespace zelkova::formatter
