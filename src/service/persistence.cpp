// The memory of sent events: one entry per room and alert, set after every successful full
// message and removed on the reply and reaction paths. It lives in this process only.

#include <functional>
#include <utility>

#include "service/forwarder.h"

namespace zelkova::service {

std::size_t Forwarder::eventKeyHash::operator()(const eventKey& key) const {
  const std::size_t room = std::hash<std::string_view>{}(key.RoomID);
  const std::size_t alert = std::hash<std::string_view>{}(key.AlertID);
  return room ^ (alert + 0x9e3779b97f4a7c15ULL + (room << 6) + (room >> 2));
}

std::optional<Forwarder::sentMatrixEvent> Forwarder::lookupMatrixEvent(
    std::string_view roomID, std::string_view alertID) const {
  eventKey key{std::string(roomID), std::string(alertID)};
  std::lock_guard lock(mapMutex);
  auto it = alertToSentEventMap.find(key);
  if (it == alertToSentEventMap.end()) {
    return std::nullopt;
  }
  return it->second;
}

void Forwarder::storeMatrixEvent(std::string_view roomID, std::string_view alertID,
                                 std::string eventID, std::string htmlBody) {
  eventKey key{std::string(roomID), std::string(alertID)};
  sentMatrixEvent event{std::move(eventID), std::move(htmlBody)};
  // A replaced entry's strings are freed after the lock is released.
  sentMatrixEvent replaced;
  {
    std::lock_guard lock(mapMutex);
    auto [it, inserted] = alertToSentEventMap.try_emplace(std::move(key), std::move(event));
    if (!inserted) {
      replaced = std::exchange(it->second, std::move(event));
    }
  }
}

void Forwarder::deleteMatrixEvent(std::string_view roomID, std::string_view alertID) {
  eventKey key{std::string(roomID), std::string(alertID)};
  decltype(alertToSentEventMap)::node_type removed;
  {
    std::lock_guard lock(mapMutex);
    auto it = alertToSentEventMap.find(key);
    if (it != alertToSentEventMap.end()) {
      removed = alertToSentEventMap.extract(it);
    }
  }
}

std::optional<std::string> Forwarder::RememberedEventID(std::string_view roomID,
                                                        std::string_view alertID) const {
  std::optional<sentMatrixEvent> event = lookupMatrixEvent(roomID, alertID);
  if (!event) {
    return std::nullopt;
  }
  return std::move(event->EventID);
}

std::size_t Forwarder::RememberedEvents() const {
  std::lock_guard lock(mapMutex);
  return alertToSentEventMap.size();
}

}  // namespace zelkova::service
