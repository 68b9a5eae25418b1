#pragma once

// The help screen, derived from the option table.

#include <functional>
#include <optional>
#include <string>

#include "cfg/options.h"

namespace zelkova::cfg {

// Looks up an environment variable; empty when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The column count of the terminal on standard output; empty when there is none.
using TerminalColumns = std::function<std::optional<int>()>;

// The real terminal on standard output (TIOCGWINSZ); empty when it is not a terminal or reports
// no columns.
std::optional<int> stdoutColumns();

// The width the help screen is laid out for: COLUMNS when it holds a whole number above zero
// (digits only), else the terminal's columns, else 80. A huge COLUMNS is capped far beyond any
// line of the screen.
int screenWidth(const EnvLookup& env, const TerminalColumns& terminalColumns);

// The left column of an option's row, e.g. `-h, --help`, `--port=6000`, `--[no-]persistAlertMap`.
// `alignWithShort` adds four spaces before a long-only flag in a section where another option
// has a short form.
std::string flagSpelling(const Option& option, const Variables& variables, bool alignWithShort);

// The whole help screen for that width, every line ended by a line feed.
std::string renderHelp(const Variables& variables, int width);

}  // namespace zelkova::cfg
