#pragma once

// Turns alert records into Matrix events: per room and alert, a full message, a reply to or a
// reaction on the earlier message, and the memory of the events sent.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "cfg/settings.h"
#include "matrix/matrix.h"
#include "model/alert.h"

namespace zelkova::service {

// The rendering steps the forwarder relies on. The default is the formatter; a test may swap one
// step to see how the forwarder handles a rendering error, which the real formatter never gives.
struct Renderer {
  std::function<Result<model::FormattedMessage>(const model::AlertData&, std::int64_t)> Message;
  std::function<Result<model::FormattedMessage>(std::string_view, const model::AlertData&)> Reply;
  std::function<std::string(const model::AlertData&)> Reaction;
};

// The formatter's GenerateMessage, GenerateReply and GenerateReaction.
Renderer FormatterRenderer();

class Forwarder {
 public:
  Forwarder(cfg::AppSettings appSettings, matrix::WriterPtr writer);
  Forwarder(cfg::AppSettings appSettings, matrix::WriterPtr writer, Renderer renderer);
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Every room in order, and within it every alert in order; the first error ends the loop and is
  // the result. Safe for concurrent calls.
  Status ForwardEvents(const std::vector<std::string>& roomIds,
                       const std::vector<model::AlertData>& alerts);

  // A look into the memory of sent events, for tests and measurements: the event remembered for
  // the alert in the room, and the number of entries.
  std::optional<std::string> RememberedEventID(std::string_view roomID,
                                               std::string_view alertID) const;
  std::size_t RememberedEvents() const;

 private:
  // The event that carried the last full message for one alert in one room.
  struct sentMatrixEvent {
    std::string EventID;
    std::string SentFormattedBody;  // the HTML body exactly as it was sent
  };

  // Each room resolves its own message: the memory is keyed by room and alert identifier, so a
  // resolution in one room never refers to an event that lives in another.
  struct eventKey {
    std::string RoomID;
    std::string AlertID;
    bool operator==(const eventKey&) const = default;
  };
  struct eventKeyHash {
    std::size_t operator()(const eventKey& key) const;
  };

  Status forwardSingleEvent(std::string_view roomID, const model::AlertData& alert);
  Status sendAlertMessage(std::string_view roomID, const model::AlertData& alert);
  Status sendResolvedReply(std::string_view roomID, const sentMatrixEvent& sentEvent,
                           const model::AlertData& alert);
  Status sendResolvedReaction(std::string_view roomID, std::string_view eventID,
                              const model::AlertData& alert);

  // The map operations; each holds the lock for itself alone.
  std::optional<sentMatrixEvent> lookupMatrixEvent(std::string_view roomID,
                                                   std::string_view alertID) const;
  void storeMatrixEvent(std::string_view roomID, std::string_view alertID,
                        std::string eventID, std::string htmlBody);
  void deleteMatrixEvent(std::string_view roomID, std::string_view alertID);

  // Fixed at construction and read without the lock.
  const cfg::AppSettings AppSettings;
  const matrix::WriterPtr MatrixWriter;
  const Renderer renderer;

  std::unordered_map<eventKey, sentMatrixEvent, eventKeyHash>
      alertToSentEventMap;  // guarded by mapMutex
  // Copy of the setting; the memory lives in this process only, whatever it says.
  [[maybe_unused]] const bool alertMapPersistenceEnabled;
  mutable std::mutex mapMutex;  // guards alertToSentEventMap, one map operation at a time
};

// Held by value by the server: the result is built in place.
Forwarder NewForwarder(cfg::AppSettings appSettings, matrix::WriterPtr writer);

}  // namespace zelkova::service
