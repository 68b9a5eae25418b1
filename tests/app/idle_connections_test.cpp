// Idle kept-alive connections against the whole program: 10,000 clients that each had one ordinary
// request answered and then stay open cost the process little each, and once they close the memory
// goes back. Needs 10,100 open files; with a lower hard limit it says so and exits 77 (skipped).

#include <dirent.h>
#include <poll.h>

#include <cstdio>
#include <thread>

#include "app/edge_support.h"
#include "support/sanitizers.h"

namespace zelkova::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kConnections = 10000;
constexpr rlim_t kOpenFiles = 10100;

// The descriptors the process holds open.
int openFiles(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return n;
}

// A request with a head of about 1 KiB, as a browser's; the connection stays open. Not a scrape:
// each scrape lists the process's open descriptors, so 10,000 of them beside 10,000 connections
// would take minutes of the kernel's time.
std::string request() {
  return "GET /favicon.ico HTTP/1.1\r\nHost: zelkova\r\nUser-Agent: " + std::string(900, 'u') +
         "\r\nAccept: */*\r\n\r\n";
}

class IdleConnectionsTest : public ::testing::Test {};

TEST_F(IdleConnectionsTest, TenThousandIdleConnectionsCostLittleEachAndGiveTheirMemoryBack) {
  Instance z;
  std::string why;
  ASSERT_TRUE(z.Start({}, why)) << why;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(z.Ordinary(), 200u);
  std::this_thread::sleep_for(1s);
  const double baseline = rssMiB(z.zel->pid());

  // At most 500 connections wait for their answer at once, so that the listener's queue never
  // overflows into retried handshakes.
  Crowd crowd(z.port);
  const std::string bytes = request();
  const auto start = std::chrono::steady_clock::now();
  std::size_t answered = 0;
  std::vector<bool> counted;
  auto countAnswers = [&] {
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      if (!counted[i] && wholeAnswer(crowd.peers()[i])) {
        counted[i] = true;
        ++answered;
      }
    }
  };
  while (crowd.size() < kConnections) {
    while (crowd.size() < kConnections && crowd.size() < answered + 500) {
      ASSERT_TRUE(crowd.Open(bytes)) << "connection " << crowd.size() << ": " << errno;
      counted.push_back(false);
    }
    crowd.Pump(10ms);
    countAnswers();
    ASSERT_LT(std::chrono::steady_clock::now() - start, 20s) << answered << " answered";
  }
  ASSERT_TRUE(crowd.PumpUntil(
      [&] {
        countAnswers();
        return answered == kConnections;
      },
      10s))
      << answered << " of " << kConnections << " answered";
  const auto opened = std::chrono::steady_clock::now() - start;

  int closed = 0, notOk = 0;
  for (const auto& p : crowd.peers()) {
    closed += p.closed ? 1 : 0;
    notOk += statusOf(p.in) == 404 ? 0 : 1;
  }
  EXPECT_EQ(notOk, 0);
  EXPECT_EQ(closed, 0) << "closed by the server after their answer";

  // Idle now, as kept-alive connections are between requests: what is left after a few seconds
  // is what each of them holds.
  crowd.Pump(3s);
  double held = 0;
  const double bound = baseline + kConnections * 16.0 / 1024;
  const bool small = Eventually([&] { return (held = rssMiB(z.zel->pid())) < bound; }, 5s);
  const int files = openFiles(z.zel->pid());
  crowd.Pump(0ms);
  int closedIdle = 0;
  for (const auto& p : crowd.peers()) closedIdle += p.closed ? 1 : 0;
  std::printf(
      "baseline %.1f MiB, %d idle connections %.1f MiB (%.1f KiB each) after %.1f s; %d "
      "open files\n",
      baseline, kConnections, held, (held - baseline) * 1024 / kConnections,
      std::chrono::duration<double>(opened).count(), files);
  RecordProperty("KiB per connection", std::to_string((held - baseline) * 1024 / kConnections));
  EXPECT_GE(files, kConnections) << "the process does not hold every connection";
  EXPECT_EQ(closedIdle, 0) << "closed while idle";
  if (!kSanitized) {
    EXPECT_TRUE(small) << held << " MiB with " << kConnections << " idle connections, " << baseline
                       << " MiB before";
  }

  crowd.CloseAll();
  double now = 0;
  const bool back = Eventually([&] { return (now = rssMiB(z.zel->pid())) <= baseline + 32; }, 30s);
  std::printf("after the close %.1f MiB\n", now);
  if (!kSanitized) {
    EXPECT_TRUE(back) << "resident memory " << now << " MiB, " << baseline << " MiB before, with "
                      << openFiles(z.zel->pid()) << " open files";
  }
  ASSERT_TRUE(z.Alive()) << z.zel->Stderr();
  EXPECT_EQ(z.Ordinary(), 200u);
}

}  // namespace
}  // namespace zelkova::testing

int main(int argc, char** argv) {
  if (!zelkova::testing::raiseOpenFiles(zelkova::testing::kOpenFiles)) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    std::printf(
        "skipped: the hard limit of open files is %llu, below the %llu that 10,000 "
        "connections need\n",
        static_cast<unsigned long long>(limit.rlim_max),
        static_cast<unsigned long long>(zelkova::testing::kOpenFiles));
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
