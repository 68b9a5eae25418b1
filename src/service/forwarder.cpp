#include "service/forwarder.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "formatter/formatter.h"
#include "log/log.h"

namespace zelkova::service {

namespace {

// The line of each forwarding, formatted on the thread's stack: the usual identifiers fit the
// buffer's own room, so only the log's copy of the line is allocated. Called from a coroutine, the
// buffer stays out of its frame.
void logForwarding(std::string_view alertID, std::string_view roomID) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "alert received ({}) - forwarding to room: {}", alertID,
                 roomID);
  log::Print(std::string_view(line.data(), line.size()));
}

}  // namespace

Forwarder::Forwarder(cfg::AppSettings appSettings, matrix::WriterPtr writer,
                     std::size_t sentEventsBudget, store::Store* sentEvents,
                     const formatter::Template* messageTemplate)
    : AppSettings(std::move(appSettings)),
      MatrixWriter(std::move(writer)),
      sentEventsBudget(sentEventsBudget),
      sentEvents(sentEvents),
      messageTemplate(messageTemplate),
      alertMapPersistenceEnabled(AppSettings.PersistAlertMap) {}

Forwarder NewForwarder(cfg::AppSettings appSettings, matrix::WriterPtr writer,
                       store::Store* sentEvents, const formatter::Template* messageTemplate) {
  return Forwarder(std::move(appSettings), std::move(writer), kDefaultSentEventsBudget, sentEvents,
                   messageTemplate);
}

model::FormattedMessage Forwarder::renderMessage(const model::AlertData& alert, templateInput in,
                                                 std::size_t maxBodyBytes) const {
  if (messageTemplate != nullptr && in.alert != nullptr && in.webhook != nullptr) {
    return formatter::RenderTemplate(*messageTemplate, alert, *in.alert, *in.webhook, maxBodyBytes);
  }
  return formatter::GenerateMessage(alert, AppSettings.MetricRounding, maxBodyBytes);
}

boost::asio::awaitable<Status> Forwarder::ForwardEvents(const std::vector<std::string>& roomIds,
                                                        const std::vector<model::AlertData>& alerts,
                                                        const model::WebhookFields* fields) {
  if (alerts.empty()) co_return Status{};
  // The template's fields, one per record; a webhook without them renders the built-in message.
  const bool templated =
      messageTemplate != nullptr && fields != nullptr && fields->alerts.size() == alerts.size();
  for (const std::string& room : roomIds) {
    // A room alias (#name:server) is looked up once per room of the webhook; the events go to,
    // and the memory keys on, the room ID it names, so an alias and its ID share one memory.
    std::string resolved;
    if (room.starts_with('#')) {
      Result<std::string> roomID = co_await MatrixWriter->ResolveRoom(room);
      if (!roomID) co_return roomID.error();
      resolved = std::move(roomID).value();
    }
    const std::string& roomID = resolved.empty() ? room : resolved;
    for (std::size_t i = 0; i < alerts.size(); ++i) {
      templateInput in;
      if (templated) in = {&fields->alerts[i], fields};
      if (Status err = co_await forwardSingleEvent(roomID, alerts[i], in)) {
        co_return err;
      }
    }
  }
  co_return Status{};
}

boost::asio::awaitable<Status> Forwarder::forwardSingleEvent(std::string_view roomID,
                                                             const model::AlertData& alert,
                                                             templateInput in) {
  logForwarding(alert.Id, roomID);

  const cfg::ResolveMode mode = AppSettings.ResolveMode;
  const bool resolved = alert.State == "ok";
  // Only a resolution in the reply, reaction or edit mode reads the memory. A copy: the entry may
  // be replaced or removed by another request while this one sends.
  std::optional<sentMatrixEvent> entry;
  if (resolved && mode != cfg::ResolveMode::Message) {
    if (sentEvents != nullptr) {
      entry = co_await recallStored(roomID, alert.Id);
    } else {
      entry = lookupMatrixEvent(roomID, alert.Id);
    }
  }

  if (!entry) co_return co_await sendAlertMessage(roomID, alert, in);
  switch (mode) {
    case cfg::ResolveMode::Reaction:
      co_return co_await sendResolvedReaction(roomID, entry->EventID, alert);
    case cfg::ResolveMode::Edit:
      co_return co_await sendResolvedEdit(roomID, entry->EventID, alert, in);
    case cfg::ResolveMode::Reply:
    case cfg::ResolveMode::Message:  // never has an entry
      break;
  }
  co_return co_await sendResolvedReply(roomID, *entry, alert);
}

boost::asio::awaitable<Status> Forwarder::sendAlertMessage(std::string_view roomID,
                                                           const model::AlertData& alert,
                                                           templateInput in) {
  model::FormattedMessage message = renderMessage(alert, in, formatter::kMaxBodyBytes);
  Result<std::string> eventID = co_await MatrixWriter->Send(roomID, message);
  if (!eventID) {
    // The older entry, if any, still names a message that is in the room.
    co_return eventID.error();
  }
  // In "message" mode nothing ever reads an entry, so none is kept. An edit replaces the message
  // with the new rendering and never reads the old one, so in "edit" mode the entry keeps no HTML
  // body: it costs only its identifiers and the bookkeeping.
  switch (AppSettings.ResolveMode) {
    case cfg::ResolveMode::Message:
      co_return Status{};
    case cfg::ResolveMode::Edit:
      message.HtmlBody.clear();
      break;
    case cfg::ResolveMode::Reaction:
      // A store keeps only what a resolution reads: a reaction reads no body.
      if (sentEvents != nullptr) message.HtmlBody.clear();
      break;
    case cfg::ResolveMode::Reply:
      break;
  }
  if (sentEvents != nullptr) {
    // Kept before the webhook is answered; a store that fails loses no alert, only this entry. An
    // answer without an event ID names nothing to resolve on.
    if (!eventID->empty()) co_await rememberStored(roomID, alert.Id, *eventID, message.HtmlBody);
  } else {
    storeMatrixEvent(roomID, alert.Id, std::move(eventID).value(), std::move(message.HtmlBody));
  }
  co_return Status{};
}

boost::asio::awaitable<Status> Forwarder::sendResolvedReply(std::string_view roomID,
                                                            const sentMatrixEvent& sentEvent,
                                                            const model::AlertData& alert) {
  const model::FormattedMessage reply =
      formatter::GenerateReply(sentEvent.SentFormattedBody, alert);
  // Removed before sending, and not restored when the reply fails: a repeated resolution then
  // arrives as a full message instead of a second reply.
  if (sentEvents != nullptr) {
    co_await forgetStored(roomID, alert.Id);
  } else {
    deleteMatrixEvent(roomID, alert.Id);
  }
  co_return (co_await MatrixWriter->Reply(roomID, sentEvent.EventID, reply)).status();
}

boost::asio::awaitable<Status> Forwarder::sendResolvedReaction(std::string_view roomID,
                                                               std::string_view eventID,
                                                               const model::AlertData& alert) {
  const std::string reaction = formatter::GenerateReaction(alert);
  if (sentEvents != nullptr) {
    co_await forgetStored(roomID, alert.Id);
  } else {
    deleteMatrixEvent(roomID, alert.Id);
  }
  co_return (co_await MatrixWriter->React(roomID, eventID, reaction)).status();
}

boost::asio::awaitable<Status> Forwarder::sendResolvedEdit(std::string_view roomID,
                                                           std::string_view eventID,
                                                           const model::AlertData& alert,
                                                           templateInput in) {
  // The message that "message" mode would send, within what an edit leaves for it: the event
  // carries it twice.
  const model::FormattedMessage message = renderMessage(alert, in, formatter::kMaxEditBodyBytes);
  // Removed before sending and not restored when the edit fails, as for a reply.
  if (sentEvents != nullptr) {
    co_await forgetStored(roomID, alert.Id);
  } else {
    deleteMatrixEvent(roomID, alert.Id);
  }
  co_return (co_await MatrixWriter->Edit(roomID, eventID, message)).status();
}

}  // namespace zelkova::service
