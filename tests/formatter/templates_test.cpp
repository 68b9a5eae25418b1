#include "formatter/templates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace zelkova::formatter {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

struct RoundCase {
  double value;
  std::int64_t rounding;
  std::string want;
};

TEST(RoundMetricValueTest, FixedPointWithTheGivenDecimals) {
  const RoundCase cases[] = {
      {93.456789, 3, "93.457"},
      {0.125, 2, "0.12"},  // exact tie: to even
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.15, 1, "0.1"},  // the double just below 0.15
      {93.456789, 0, "93"},
      {7, 0, "7"},
      {7, 3, "7.000"},
      {-1.5, 1, "-1.5"},
      {-0.0, 3, "-0.000"},
      {-0.0, 0, "-0"},
      {-0.0004, 3, "-0.000"},
      {0.1, 20, "0.10000000000000000555"},
      {1e22, 2, "10000000000000000000000.00"},
      {1e23, 0, "99999999999999991611392"},
      {5e-324, 3, "0.000"},
      {kInf, 3, "+Inf"},
      {-kInf, 3, "-Inf"},
      {kInf, 0, "+Inf"},
      {kNaN, 3, "NaN"},
      {-kNaN, 0, "NaN"},
  };
  for (const RoundCase& c : cases)
    EXPECT_EQ(roundMetricValue(c.value, c.rounding), c.want) << c.value << " @" << c.rounding;
}

TEST(RoundMetricValueTest, NegativeRoundingGivesTheShortestForm) {
  const RoundCase cases[] = {
      {123456, -1, "123456"},
      {1234567, -1, "1.234567e+06"},
      {1000000, -1, "1e+06"},
      {999999.5, -1, "999999.5"},
      {100, -1, "100"},
      {123.45, -1, "123.45"},
      {0.0001, -1, "0.0001"},
      {0.00012, -1, "0.00012"},
      {0.00001, -1, "1e-05"},
      {-0.000012345, -1, "-1.2345e-05"},
      {1e100, -1, "1e+100"},
      {1e21, -1, "1e+21"},
      {3.0, -1, "3"},
      {0.5, -1, "0.5"},
      {0.1, -1, "0.1"},
      {93.456789, -1, "93.456789"},
      {0.0, -1, "0"},
      {-0.0, -1, "-0"},
      {5e-324, -1, "5e-324"},
      {1.7976931348623157e308, -1, "1.7976931348623157e+308"},
      {-2.2250738585072014e-308, -7, "-2.2250738585072014e-308"},
      {42, kMin64, "42"},
      {kInf, -1, "+Inf"},
      {-kInf, -1, "-Inf"},
      {kNaN, -1, "NaN"},
  };
  for (const RoundCase& c : cases)
    EXPECT_EQ(roundMetricValue(c.value, c.rounding), c.want) << c.value << " @" << c.rounding;
}

std::string printfFixed(double value, int decimals) {
  std::string out(static_cast<std::size_t>(decimals) + 400, '\0');
  int n = std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// glibc's printf writes the exact binary value at any precision; the digits must agree with it,
// including where a double has hundreds of significant digits.
TEST(RoundMetricValueTest, AgreesWithPrintfOnTheExactDigits) {
  const double values[] = {5e-324,
                           -7.0376712321940191e+307,
                           1.7976931348623157e308,
                           1518.832366943359375,
                           35.879154205322265625,
                           0.1,
                           -0.0,
                           1e-300};
  for (double v : values) {
    for (int decimals : {0, 1, 17, 100, 460, 767, 800, 1074, 1100}) {
      EXPECT_EQ(roundMetricValue(v, decimals), printfFixed(v, decimals)) << v << " @" << decimals;
    }
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (i % 2 == 0)
      v = static_cast<double>(rng() % 100000000) / static_cast<double>(1u << (rng() % 24));
    if (!std::isfinite(v)) continue;
    const int decimals = static_cast<int>(rng() % (i % 10 == 0 ? 1100 : 12));
    ASSERT_EQ(roundMetricValue(v, decimals), printfFixed(v, decimals)) << v << " @" << decimals;
  }
}

TEST(RoundMetricValueTest, AbsurdRoundingIsBounded) {
  const std::string big = roundMetricValue(1.5, std::numeric_limits<std::int64_t>::max());
  ASSERT_EQ(big.size(), 2 + static_cast<std::size_t>(kMaxMetricDecimals));
  EXPECT_EQ(big.substr(0, 5), "1.500");
  EXPECT_EQ(big.find_first_not_of('0', 3), std::string::npos);
  EXPECT_EQ(roundMetricValue(1.5, kMaxMetricDecimals), big);
}

TEST(TemplatesTest, ResolveReplyQuotesTheEarlierBodyUnchanged) {
  std::string out;
  resolveReplyTemplate("<b>a &amp; b</b>", out);
  EXPECT_EQ(out,
            "<mx-reply><blockquote><b>a &amp; b</b></blockquote></mx-reply>"
            "\xF0\x9F\x92\x9A\x20\xEF\xB8\x8F<b>RESOLVED</b>");
}

}  // namespace
}  // namespace zelkova::formatter
