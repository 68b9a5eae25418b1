#include "model/event_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkova::model {
namespace {

static_assert(IsEventID("$a") && !IsEventID("$"));

TEST(EventIDTest, DollarAndAtLeastOneByteAndAtMost255Bytes) {
  struct Case {
    std::string name;
    std::string text;
    bool isEventID;
  };
  const std::vector<Case> cases = {
      {"a homeserver's usual form", "$Rqnc-F-dvnEYJTyHq_iKxU2bZ1CI92-kuZq3a5lr5Zg", true},
      {"the older form with a server name", "$143273582443PhrSn:example.org", true},
      {"one byte after the dollar", "$a", true},
      {"any byte after the dollar", std::string("$\0\xFF", 3), true},
      {"255 bytes", "$" + std::string(254, 'A'), true},
      {"empty", "", false},
      {"the dollar alone", "$", false},
      {"no dollar", "Rqnc-F-dvnEYJTyHq_iKxU2bZ1CI92", false},
      {"a dollar later on", "A$bc", false},
      {"a room ID", "!abc:example.org", false},
      {"a blank first", " $abc", false},
      {"256 bytes", "$" + std::string(255, 'A'), false},
      {"1,000,001 bytes", "$" + std::string(1'000'000, 'A'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsEventID(c.text), c.isEventID);
  }
}

}  // namespace
}  // namespace zelkova::model
