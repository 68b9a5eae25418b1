#pragma once

#include <string>
#include <vector>

#include "cfg/options.h"

namespace zelkova::cfg {

struct Validation {
  bool valid = true;
  std::vector<std::string> messages;  // warnings and errors, in rule order
};

// Checks the parsed options. Every rule runs, each failed one adds its message; only errors
// make the settings invalid. In version mode nothing is checked.
Validation validateFlags(const Cli& options);

}  // namespace zelkova::cfg
