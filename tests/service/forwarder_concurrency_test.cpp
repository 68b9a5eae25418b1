// Many requests on one forwarder at once, each thread an event loop of its own as the server's
// loops are: the memory of sent events stays consistent and within its budget, and every reply or
// reaction refers to a message that was posted in the same room.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/forwarder.h"
#include "support/event_loop.h"
#include "support/log_capture.h"

namespace zelkova::service {
namespace {

// Thread-safe and lock-light, so that the threads meet in the forwarder rather than in the writer.
class RecordingWriter : public matrix::Writer {
 public:
  struct Sent {
    std::string room;
    std::string html;
  };
  struct Resolution {
    std::string room;
    std::string eventID;
  };

  Awaitable<Result<std::string>> Send(std::string_view roomID,
                                      const matrix::FormattedMessage& body) override {
    std::string id = "$";
    id += std::to_string(next_.fetch_add(1) + 1);
    std::lock_guard lock(mu_);
    sent_[id] = {std::string(roomID), body.HtmlBody};
    co_return id;
  }
  Awaitable<Result<std::string>> Reply(std::string_view roomID, std::string_view eventID,
                                       const matrix::FormattedMessage&) override {
    co_return resolve(roomID, eventID);
  }
  Awaitable<Result<std::string>> React(std::string_view roomID, std::string_view eventID,
                                       std::string_view) override {
    co_return resolve(roomID, eventID);
  }

  std::map<std::string, Sent> SentEvents() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<Resolution> Resolutions() {
    std::lock_guard lock(mu_);
    return resolutions_;
  }

 private:
  Result<std::string> resolve(std::string_view roomID, std::string_view eventID) {
    std::lock_guard lock(mu_);
    resolutions_.push_back({std::string(roomID), std::string(eventID)});
    std::string id = "$r";
    id += std::to_string(resolutions_.size());
    return id;
  }

  std::atomic<int> next_{0};
  std::mutex mu_;
  std::map<std::string, Sent> sent_;
  std::vector<Resolution> resolutions_;
};

model::AlertData Alert(const std::string& id, const std::string& state) {
  model::AlertData alert;
  alert.Id = id;
  alert.State = state;
  alert.RuleName = id;  // lets the check below tell which alert a sent event belongs to
  return alert;
}

Status Forward(Forwarder& forwarder, const std::vector<std::string>& rooms,
               const std::vector<model::AlertData>& alerts) {
  return testing::RunToEnd(forwarder.ForwardEvents(rooms, alerts));
}

TEST(ForwarderConcurrencyTest, ConcurrentRequestsKeepEveryRoomsMemoryConsistent) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  const std::vector<std::string> rooms = {"!a:x", "!b:x", "!c:x"};
  testing::LogCapture logs;

  for (cfg::ResolveMode mode : {cfg::ResolveMode::Reaction, cfg::ResolveMode::Reply}) {
    auto writer = std::make_shared<RecordingWriter>();
    cfg::AppSettings settings;
    settings.ResolveMode = mode;
    Forwarder forwarder = NewForwarder(settings, writer);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string own = "own-" + std::to_string(t);
        const std::string shared = "shared-" + std::to_string(t % 2);
        for (int i = 0; i < kRounds; ++i) {
          if (Forward(forwarder, rooms, {Alert(own, "alerting"), Alert(shared, "alerting")}) ||
              Forward(forwarder, rooms, {Alert(own, "ok"), Alert(shared, "ok")})) {
            failures.fetch_add(1);
          }
        }
      });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures.load(), 0);
    const auto sent = writer->SentEvents();
    int ownResolutions = 0;
    for (const auto& r : writer->Resolutions()) {
      auto it = sent.find(r.eventID);
      ASSERT_NE(it, sent.end()) << r.eventID << " was never sent";
      EXPECT_EQ(it->second.room, r.room) << "resolution in " << r.room << " refers to " << r.eventID
                                         << " from " << it->second.room;
      if (it->second.html.find("own-") != std::string::npos) ++ownResolutions;
    }
    // Only its own thread touches an "own" alert, so each of its resolutions finds its entry.
    EXPECT_EQ(ownResolutions, kThreads * kRounds * static_cast<int>(rooms.size()));
    for (int t = 0; t < kThreads; ++t) {
      for (const auto& room : rooms) {
        EXPECT_EQ(forwarder.RememberedEventID(room, "own-" + std::to_string(t)), std::nullopt);
      }
    }
    EXPECT_LE(forwarder.RememberedEvents(), 2 * rooms.size());
  }
}

// With room for a few entries only, the threads push each other's entries out while they resolve
// theirs: every resolution still refers to a message of its own room, and the budget holds.
TEST(ForwarderConcurrencyTest, ConcurrentRequestsOnAFullBudgetStayConsistent) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  const std::vector<std::string> rooms = {"!a:x", "!b:x", "!c:x"};
  testing::LogCapture logs;

  for (cfg::ResolveMode mode : {cfg::ResolveMode::Reaction, cfg::ResolveMode::Reply}) {
    cfg::AppSettings settings;
    settings.ResolveMode = mode;
    std::size_t entry = 0;
    {
      Forwarder probe = NewForwarder(settings, std::make_shared<RecordingWriter>());
      ASSERT_EQ(Forward(probe, {rooms[0]}, {Alert("shared-0", "alerting")}), std::nullopt);
      entry = probe.RememberedBytes();
    }
    const std::size_t budget = 4 * entry;
    auto writer = std::make_shared<RecordingWriter>();
    Forwarder forwarder(settings, writer, FormatterRenderer(), budget);

    std::atomic<int> failures{0};
    std::atomic<bool> overBudget{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string own = "own-" + std::to_string(t);
        const std::string shared = "shared-" + std::to_string(t % 2);
        for (int i = 0; i < kRounds; ++i) {
          if (Forward(forwarder, rooms, {Alert(own, "alerting"), Alert(shared, "alerting")}) ||
              Forward(forwarder, rooms, {Alert(own, "ok"), Alert(shared, "ok")})) {
            failures.fetch_add(1);
          }
          if (forwarder.RememberedBytes() > budget) overBudget = true;
        }
      });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(overBudget.load());
    const auto sent = writer->SentEvents();
    const auto resolutions = writer->Resolutions();
    EXPECT_FALSE(resolutions.empty());
    for (const auto& r : resolutions) {
      auto it = sent.find(r.eventID);
      ASSERT_NE(it, sent.end()) << r.eventID << " was never sent";
      EXPECT_EQ(it->second.room, r.room) << "resolution in " << r.room << " refers to " << r.eventID
                                         << " from " << it->second.room;
    }
    EXPECT_LE(forwarder.RememberedBytes(), budget);
    EXPECT_LE(forwarder.RememberedEvents(), 4u);
  }
}

}  // namespace
}  // namespace zelkova::service
