#include "exposition/encoding.h"

#include <gtest/gtest.h>

#include "exposition/exposition_test_util.h"

namespace zelkova::exposition {
namespace {

TEST(EncodingTest, AcceptsGzipOnlyWithAPositiveQuality) {
  struct Case {
    const char* header;
    bool gzip;
  };
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, br", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip ; Q=0.5", true},
      {"gzip;q=1.000", true},
      {"gzip;q=1.5", false},     // malformed: counts for nothing
      {"gzip;q=0.0001", false},  // more than three decimals
      {"gzip;q=abc, *", true},   // the malformed element is skipped, "*" remains
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},  // naming gzip outweighs "*"
      {"gzip;q=0, *;q=1", false},
      {"deflate;q=1, gzip;q=0.2", true},
      {"br;q=1.0, identity;q=0.5, *;q=0.1", true},
      {" , ,gzip", true},
      {"gzipped", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GzipAccepted(c.header), c.gzip) << "Accept-Encoding: " << c.header;
  }
}

TEST(EncodingTest, GzipRoundTrips) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "zel_alerts{state=\"s" + std::to_string(i) + "\"} 1\n";
  std::optional<std::string> compressed = Gzip(text);
  ASSERT_TRUE(compressed);
  ASSERT_GE(compressed->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*compressed)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*compressed)[1]), 0x8b);
  EXPECT_LT(compressed->size(), text.size() / 4);
  EXPECT_EQ(testing::Gunzip(*compressed), text);
  EXPECT_EQ(testing::Gunzip(Gzip("").value()), "");
}

}  // namespace
}  // namespace zelkova::exposition
