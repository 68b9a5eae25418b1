#pragma once

// The testable core of Parse: the arguments, the environment, the output streams and the
// terminal come in as parameters, and the exit status comes back instead of ending the process.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cfg/help.h"
#include "cfg/options.h"
#include "cfg/settings.h"

namespace zelkova::cfg {

struct ParseOutcome {
  std::optional<AppSettings> settings;  // set when start-up goes on
  int exitStatus = 0;  // when settings is empty: the status to end the process with
};

// Reads `args` (the arguments after the program name) and the environment into `options`,
// validates them and writes help, messages and errors to `out` and `err` exactly as the process
// shows them.
ParseOutcome parseWith(const std::vector<std::string>& args, const EnvLookup& env,
                       std::ostream& out, std::ostream& err, const TerminalColumns& terminalColumns,
                       Cli& options);

}  // namespace zelkova::cfg
