#include "cfg/help.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "cfg/text.h"

namespace zelkova::cfg {
namespace {

constexpr int kDefaultWidth = 80;
constexpr int kMaxWidth = 1 << 20;
constexpr std::size_t kIndent = 2;
constexpr std::size_t kColumnGap = 4;

// Collects the screen's lines; trailing blanks are dropped from each.
class Screen {
 public:
  void line(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    lines_.push_back(std::move(text));
  }
  void wrapped(std::string_view text, std::string_view indent, int width) {
    for (auto& l : wrapText(text, width)) line(std::string(indent) + l);
  }
  std::string str() const {
    std::string out;
    for (const auto& l : lines_) out += l + '\n';
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

std::string rightColumn(const Option& option, const Variables& variables) {
  std::string help = interpolate(option.help, variables);
  if (!option.envVar.empty()) {
    if (!help.empty()) help += ' ';
    help += "($" + std::string(option.envVar) + ")";
  }
  return help;
}

// One section's rows, laid out in two columns under the section's two-space indent.
void writeRows(Screen& screen, const std::vector<const Option*>& options,
               const Variables& variables, int width) {
  const bool anyShort = std::any_of(options.begin(), options.end(),
                                    [](const Option* o) { return o->shortName != '\0'; });
  struct Row {
    std::string left, right;
  };
  std::vector<Row> rows;
  for (const Option* o : options)
    rows.push_back({flagSpelling(*o, variables, anyShort), rightColumn(*o, variables)});

  // Entries as long as the limit or longer stand alone and do not widen the column.
  const std::size_t limit = std::max<std::size_t>(30, static_cast<std::size_t>(width) * 375 / 1000);
  std::size_t leftWidth = 0;
  for (const auto& r : rows) {
    if (const auto w = textWidth(r.left); w < limit) leftWidth = std::max(leftWidth, w);
  }
  // The help column keeps to the screen: the section's indent counts against it too.
  int helpWidth = width - static_cast<int>(kIndent + leftWidth + kColumnGap);
  std::size_t helpIndent = kIndent + leftWidth + kColumnGap;
  bool stacked = false;
  if (helpWidth < 1) {
    // The help column would start past the screen's edge: every entry stands alone and its
    // help follows, indented by the column gap only.
    stacked = true;
    helpIndent = kIndent + kColumnGap;
    helpWidth = width - static_cast<int>(helpIndent);
  }
  const std::string indent(kIndent, ' ');
  const std::string continuation(helpIndent, ' ');
  for (const auto& r : rows) {
    auto help = wrapText(r.right, helpWidth);
    std::size_t next = 0;
    const auto w = textWidth(r.left);
    std::string line = indent + r.left;
    if (!stacked && w < limit) {
      line += std::string(leftWidth - w + kColumnGap, ' ');
      if (!help.empty()) line += help[next++];
    }
    screen.line(std::move(line));
    for (; next < help.size(); ++next) screen.line(continuation + help[next]);
  }
}

}  // namespace

std::optional<int> stdoutColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return static_cast<int>(size.ws_col);
}

int screenWidth(const EnvLookup& env, const TerminalColumns& terminalColumns) {
  if (const auto columns = env("COLUMNS"); columns && !columns->empty()) {
    long long value = 0;
    bool digits = true;
    for (char c : *columns) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      value = std::min<long long>(value * 10 + (c - '0'), kMaxWidth);
    }
    if (digits && value > 0) return static_cast<int>(value);
  }
  if (terminalColumns) {
    if (const auto columns = terminalColumns(); columns && *columns > 0) {
      return std::min(*columns, kMaxWidth);
    }
  }
  return kDefaultWidth;
}

std::string flagSpelling(const Option& option, const Variables& variables, bool alignWithShort) {
  std::string out;
  if (option.shortName != '\0') {
    out = std::string("-") + option.shortName + ", ";
  } else if (alignWithShort) {
    out = "    ";
  }
  out += option.negatable ? "--[no-]" : "--";
  out += option.name;
  const auto defaultValue = interpolate(option.defaultValue, variables);
  switch (option.type()) {
    case ValueType::Bool:
      break;
    case ValueType::Text:
      out += '=';
      out += defaultValue.empty() ? std::string("STRING") : quote(defaultValue);
      break;
    case ValueType::Int:
      out += '=';
      out += defaultValue.empty() ? std::string("INT") : defaultValue;
      break;
  }
  return out;
}

std::string renderHelp(const Variables& variables, int width) {
  Screen screen;
  screen.line("Usage: " + std::string(kAppName));
  screen.line("");
  screen.wrapped(kAppDescription, "", width);

  // The ungrouped flags come first, then each group in the order of its first option.
  struct Section {
    std::string_view key;
    std::vector<const Option*> options;
  };
  std::vector<Section> sections{{"", {}}};
  for (const auto& o : optionTable()) {
    auto it = std::find_if(sections.begin(), sections.end(),
                           [&](const Section& s) { return s.key == o.group; });
    if (it == sections.end()) it = sections.insert(sections.end(), {o.group, {}});
    it->options.push_back(&o);
  }

  const auto groups = groupTable();
  for (const auto& s : sections) {
    if (s.options.empty()) continue;
    Group group{s.key, "Flags:", ""};
    if (!s.key.empty()) {
      const auto g = std::find_if(groups.begin(), groups.end(),
                                  [&](const Group& x) { return x.key == s.key; });
      group = g != groups.end() ? *g : Group{s.key, s.key, ""};
    }
    screen.line("");
    screen.wrapped(group.title, "", width);
    if (!group.description.empty()) {
      screen.wrapped(group.description, std::string(kIndent, ' '),
                     width - static_cast<int>(kIndent));
      screen.line("");
    }
    writeRows(screen, s.options, variables, width);
  }
  return screen.str();
}

}  // namespace zelkova::cfg
