#include "formatter/formatter.h"

namespace zelkova::formatter {

std::string GenerateReaction(const model::AlertData& alert) {
  if (alert.State == "ok") return "\xE2\x9C\x85";  // U+2705 WHITE HEAVY CHECK MARK
  return "";
}

}  // namespace zelkova::formatter
