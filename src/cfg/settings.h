#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelkova::cfg {

// What to do when an alert resolves: a new message, a reaction or a reply to the earlier one.
enum class ResolveMode { Message, Reaction, Reply };

// The canonical lower-case word: "message", "reaction" or "reply".
std::string_view ToString(ResolveMode mode);

// Lower-cases the text; anything but the three words gives Message together with the error
// "invalid resolve mode '<text as written>'".
struct ResolveModeResult {
  ResolveMode mode;
  Status err;
};
ResolveModeResult ToResolveMode(std::string_view text);

// The validated settings; copied by value, never changed after parsing.
struct AppSettings {
  bool VersionMode = false;
  std::string UserID;
  std::string UserPassword;
  std::string UserToken;
  std::string HomeserverURL;
  std::string ServerHost = "0.0.0.0";
  std::int64_t MetricRounding = 3;
  std::int64_t ServerPort = 6000;
  bool LogPayload = false;
  cfg::ResolveMode ResolveMode = cfg::ResolveMode::Message;
  bool PersistAlertMap = true;
  std::string AuthScheme;
  std::string AuthCredentials;
};

// Reads the command line (argv[1..]) and the environment. Returns only valid settings: it ends
// the process itself after help (status 0), on a malformed command line or environment value and
// on settings that fail validation (status 1).
AppSettings Parse(int argc, const char* const* argv);

}  // namespace zelkova::cfg
