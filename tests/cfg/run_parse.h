#pragma once

// Runs the parser's core on an argument list and a made-up environment, capturing what it writes.

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cfg/parse.h"

namespace zelkova::cfg::testing {

struct ParseRun {
  std::string out, err;
  int status = 0;
  std::optional<AppSettings> settings;
  Cli options;
};

inline ParseRun runParse(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         std::optional<int> terminalColumns = std::nullopt) {
  std::ostringstream out, err;
  ParseRun run;
  const EnvLookup lookup = [&env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const ParseOutcome outcome = parseWith(
      args, lookup, out, err, [terminalColumns] { return terminalColumns; }, run.options);
  run.out = out.str();
  run.err = err.str();
  run.status = outcome.settings ? 0 : outcome.exitStatus;
  run.settings = outcome.settings;
  return run;
}

}  // namespace zelkova::cfg::testing
