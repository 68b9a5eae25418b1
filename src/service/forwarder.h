#pragma once

// Turns alert records into Matrix events: per room and alert, a full message, a reply to or a
// reaction on the earlier message, and the memory of the events sent.

#include <string>
#include <vector>

#include "base/result.h"
#include "cfg/settings.h"
#include "matrix/matrix.h"
#include "model/alert.h"

namespace zelkova::service {

class Forwarder {
 public:
  Forwarder(cfg::AppSettings appSettings, matrix::WriterPtr writer);
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Every room in order, and within it every alert in order; the first error ends the loop and is
  // the result. Safe for concurrent calls.
  Status ForwardEvents(const std::vector<std::string>& roomIds,
                       const std::vector<model::AlertData>& alerts);

 private:
  // (filled in by the forwarder's implementation)
};

// Held by value by the server: the result is built in place.
Forwarder NewForwarder(cfg::AppSettings appSettings, matrix::WriterPtr writer);

}  // namespace zelkova::service
