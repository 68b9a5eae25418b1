#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/sanitizers.h"

#ifndef ZEL_LOG_CHILD
#error "ZEL_LOG_CHILD must name the log's scenario program"
#endif

namespace zelkova::log {
namespace {

using namespace std::chrono_literals;

TEST(LogTest, LineHasLocalTimeStampOneLineFeedAndEscapedControlsAndInvalidUtf8) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string stamp = "2026/12/20 01:02:03 ";
  struct Case {
    std::string message, want;
  };
  const Case cases[] = {
      {"ready", "ready\n"},
      {"", "\n"},
      // The message's own final line feed ends the line; it is not doubled.
      {"server error: x\n", "server error: x\n"},
      {"\n", "\n"},
      // Every other line feed is text: one message, one line.
      {"two\nlines", "two\\nlines\n"},
      {"x\n\n", "x\\n\n"},
      {"forwarding to room: !a\n2026/12/20 01:02:03 forged",
       "forwarding to room: !a\\n2026/12/20 01:02:03 forged\n"},
      {"crlf\r\n", "crlf\\r\n"},
      {"tab\there", "tab\\there\n"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m\n"},
      {std::string("nul\0end", 7), "nul\\x00end\n"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f\n"},
      // Printable ASCII, backslashes and UTF-8 stay byte for byte.
      {" ~!\"\\x41 \\n", " ~!\"\\x41 \\n\n"},
      {"Gr\xc3\xbc\xc3\x9f\x65 \xe2\x9c\x85 \xc2\xa0\xc2\xbf",
       "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x9c\x85 \xc2\xa0\xc2\xbf\n"},
      {"\xf0\x9f\x98\x80 \xef\xbb\xbf \xef\xbf\xbd \xf4\x8f\xbf\xbf",
       "\xf0\x9f\x98\x80 \xef\xbb\xbf \xef\xbf\xbd \xf4\x8f\xbf\xbf\n"},
      // C1 controls, NEL among them, as \u escapes.
      {"a\xc2\x80"
       "b\xc2\x85"
       "c\xc2\x9f"
       "d",
       "a\\u0080b\\u0085c\\u009fd\n"},
      // The line and paragraph separators.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u2028b\\u2029c\n"},
      // The bidirectional controls; their neighbours stay as they are.
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u202a\\u202b\\u202c\\u202d\\u202e\n"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069\n"},
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\n"},
      // Bytes that are not UTF-8, each as \xHH: bytes that never occur, overlong forms,
      // surrogates, code points beyond U+10FFFF, truncated sequences, stray continuation bytes.
      {"C\xff"
       "D\xfe",
       "C\\xffD\\xfe\n"},
      {"\xc0\xaf \xc1\xbf \xe0\x80\xaf \xf0\x80\x80\xaf",
       "\\xc0\\xaf \\xc1\\xbf \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf\n"},
      {"\xed\xa0\x80 \xed\xbf\xbf", "\\xed\\xa0\\x80 \\xed\\xbf\\xbf\n"},
      {"\xf4\x90\x80\x80 \xf5\x80\x80\x80", "\\xf4\\x90\\x80\\x80 \\xf5\\x80\\x80\\x80\n"},
      {"\xe2\x82x \xf0\x9f\x98\xc3\xa9 a\xc3", "\\xe2\\x82x \\xf0\\x9f\\x98\xc3\xa9 a\\xc3\n"},
      {"\x80\xbf\xc3\xa9\xa9", "\\x80\\xbf\xc3\xa9\\xa9\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(1797728523, c.message), stamp + c.want) << c.message;
  }
}

TEST(LogTest, PrintWritesTheEscapedLine) {
  testing::LogCapture capture;
  Print("alert received (fp\n1) - forwarding to room: !r\r:x");
  Printf("{}: {}", "failed", "M_FORBIDDEN\tno\n");
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"alert received (fp\\n1) - forwarding to room: !r\\r:x",
                                      "failed: M_FORBIDDEN\\tno"}));
}

TEST(LogTest, ConcurrentLinesNeverInterleave) {
  testing::LogCapture capture;
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string body(500, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Print(body);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), 500u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_TRUE(std::regex_search(capture.Raw(), stamp));
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A pipe that nobody reads, already full: every blocking write to it waits until it is read.
struct StalledPipe {
  StalledPipe() {
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    std::string chunk(4096, 'x');
    for (ssize_t n; (n = ::write(fds[1], chunk.data(), chunk.size())) > 0;) filled += n;
    for (ssize_t n; (n = ::write(fds[1], "x", 1)) > 0;) filled += n;
    // Writers block, as they would on a real standard stream.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) & ~O_NONBLOCK);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
  }
  ~StalledPipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;

  // Everything the pipe holds, up to the end of its writers.
  std::string ReadAll() {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    return got;
  }

  int fds[2] = {-1, -1};
  size_t filled = 0;
};

struct StalledRun {
  bool returned = false;  // `print` returned while nobody read the log
  std::vector<std::string> lines;
};

// Logs into a full pipe that nobody reads until `print` has returned (or a generous time has
// passed); then the pipe is read, and once the queue is written one more line is logged, "after".
// Gives the messages that arrived, the pipe's own filling left out.
StalledRun PrintIntoAStalledPipe(const std::function<void()>& print) {
  StalledPipe pipe;
  const int previous = SetOutputFd(pipe.fds[1]);
  std::atomic<bool> done{false};
  std::thread printer([&] {
    print();
    done = true;
  });
  StalledRun run;
  run.returned = Eventually([&] { return done.load(); }, 20s);
  std::string got;
  std::thread reader([&] { got = pipe.ReadAll(); });
  printer.join();
  EXPECT_TRUE(Flush(20s));
  Print("after");
  SetOutputFd(previous);  // once "after" is written
  ::close(pipe.fds[1]);
  pipe.fds[1] = -1;
  reader.join();
  EXPECT_GE(got.size(), pipe.filled);
  EXPECT_EQ(got.find_first_not_of('x'), pipe.filled);
  run.lines = testing::LogMessages(std::string_view(got).substr(pipe.filled));
  return run;
}

TEST(LogTest, PrintNeverWaitsForAStalledStandardErrorAndCountsTheLinesItDrops) {
  constexpr int kLines = 3000;
  const std::string body(1000, 'a');
  StalledRun run = PrintIntoAStalledPipe([&] {
    for (int i = 0; i < kLines; ++i) Print(body);
  });
  EXPECT_TRUE(run.returned) << "Print waited for the pipe";
  ASSERT_GE(run.lines.size(), 3u);
  // The lines taken until the queue was full, in order and whole; then the count of the others,
  // just before the next line that got through.
  const size_t taken = run.lines.size() - 2;
  for (size_t i = 0; i < taken; ++i) ASSERT_EQ(run.lines[i], body) << i;
  EXPECT_EQ(run.lines.back(), "after");
  std::smatch m;
  const std::string& notice = run.lines[taken];
  ASSERT_TRUE(std::regex_match(
      notice, m,
      std::regex(R"(log: (\d{1,3}(?:,\d{3})*) lines dropped: standard error is not being read)")))
      << notice;
  std::string digits = m[1];
  std::erase(digits, ',');
  EXPECT_EQ(std::stoul(digits) + taken, static_cast<size_t>(kLines)) << notice;
  EXPECT_GT(std::stoul(digits), 999u) << "the count has its thousands separated";
}

TEST(LogTest, OneDroppedLineIsToldInTheSingular) {
  // A line larger than the queue is taken only when the queue is empty; here another waits.
  StalledRun run = PrintIntoAStalledPipe([] {
    Print("first");
    Print(std::string(8 << 20, 'b'));
  });
  EXPECT_TRUE(run.returned) << "Print waited for the pipe";
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                "first", "log: 1 line dropped: standard error is not being read", "after"}));
}

// What thread `t` logs as its line `i`, and how the log writes it: lines of three lengths, some
// with text that is escaped, so that a line cut short or run into another shows.
struct ThreadLine {
  std::string message, written;
};

ThreadLine LineOfThread(int t, int i, size_t longBody) {
  const std::string head = "thread " + std::to_string(t) + " line " + std::to_string(i) + " ";
  switch (i % 3) {
    case 0: {
      const std::string body(longBody, static_cast<char>('a' + t));
      return {head + body, head + body};
    }
    case 1:
      return {head + "tab\there \xe2\x80\xae new\nline\n", head + "tab\\there \\u202e new\\nline"};
    default:
      return {head, head};
  }
}

struct ThreadTally {
  std::vector<int> taken;  // per thread: its lines that arrived
  uint64_t dropped = 0;    // the lines that the notices count
  int notices = 0;
};

// Checks that each message is a whole line of one of the threads, or a notice of dropped lines
// just before one (or at the end), and that every thread's lines arrived in the order it logged
// them.
ThreadTally TallyThreadLines(const std::vector<std::string>& messages, int threads,
                             size_t longBody) {
  ThreadTally tally;
  tally.taken.assign(threads, 0);
  std::vector<int> last(threads, -1);
  const std::regex notice(
      R"(log: (\d{1,3}(?:,\d{3})*) lines? dropped: standard error is not being read)");
  for (size_t n = 0; n < messages.size(); ++n) {
    const std::string& m = messages[n];
    std::smatch match;
    if (std::regex_match(m, match, notice)) {
      std::string digits = match[1];
      std::erase(digits, ',');
      tally.dropped += std::stoull(digits);
      ++tally.notices;
      // The last notice may come with the line logged after the threads, which is not here.
      EXPECT_TRUE(n + 1 == messages.size() || messages[n + 1].starts_with("thread ")) << n;
      continue;
    }
    int t = -1, i = -1;
    if (std::sscanf(m.c_str(), "thread %d line %d ", &t, &i) != 2 || t < 0 || t >= threads) {
      ADD_FAILURE() << "not a line of the threads: " << m.substr(0, 80);
      continue;
    }
    EXPECT_EQ(m, LineOfThread(t, i, longBody).written) << n;
    EXPECT_GT(i, last[t]) << "thread " << t << " out of order at " << n;
    last[t] = i;
    ++tally.taken[t];
  }
  return tally;
}

TEST(LogTest, ManyThreadsLogAtOnceAndEachThreadsLinesArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    bool stalled;     // nobody reads the log until the threads are done: most lines are dropped
    int lines;        // per thread
    size_t longBody;  // of every third line
  };
  // Read, the lines stay well below the queue's bound, so that none is dropped.
  const Case cases[] = {{"read", false, 300, 300}, {"stalled", true, 400, 2000}};
  constexpr int kThreads = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logAll = [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < c.lines; ++i) Print(LineOfThread(t, i, c.longBody).message);
        });
      }
      for (auto& th : threads) th.join();
    };
    std::vector<std::string> messages;
    if (c.stalled) {
      StalledRun run = PrintIntoAStalledPipe(logAll);
      EXPECT_TRUE(run.returned) << "Print waited for the pipe";
      ASSERT_FALSE(run.lines.empty());
      EXPECT_EQ(run.lines.back(), "after");
      run.lines.pop_back();
      messages = std::move(run.lines);
    } else {
      testing::LogCapture capture;
      logAll();
      messages = capture.Lines();
    }
    const ThreadTally tally = TallyThreadLines(messages, kThreads, c.longBody);
    uint64_t taken = 0;
    for (int t = 0; t < kThreads; ++t) {
      if (!c.stalled) {
        EXPECT_EQ(tally.taken[t], c.lines) << "thread " << t;
      }
      taken += tally.taken[t];
    }
    EXPECT_EQ(taken + tally.dropped, static_cast<uint64_t>(kThreads * c.lines));
    if (c.stalled) {
      EXPECT_GT(tally.dropped, 0u);
    } else {
      EXPECT_EQ(tally.notices, 0);
    }
  }
}

// A socket that keeps the bounds of each write: what it reads is one write at a time. It starts
// full, so that the first write to it waits until the reader begins.
struct StalledRecords {
  StalledRecords() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::send(fds[1], chunk.data(), chunk.size(), 0) > 0) ++filler;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) & ~O_NONBLOCK);
  }
  ~StalledRecords() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  StalledRecords(const StalledRecords&) = delete;
  StalledRecords& operator=(const StalledRecords&) = delete;

  // The writes that follow the socket's own filling, up to the end of its writer.
  std::vector<std::string> ReadWrites() {
    std::vector<std::string> writes;
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = ::recv(fds[0], buf.data(), buf.size(), MSG_TRUNC)) > 0;) {
      EXPECT_LE(static_cast<size_t>(n), buf.size());
      writes.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    EXPECT_GE(writes.size(), filler);
    writes.erase(writes.begin(), writes.begin() + std::min(filler, writes.size()));
    return writes;
  }

  int fds[2] = {-1, -1};
  size_t filler = 0;
};

TEST(LogTest, ABurstOfLinesGoesOutInOneWrite) {
  // The writer takes the first lines it finds, and waits to write them until the socket is read;
  // the rest of the burst is queued meanwhile and taken in one go. So the burst takes one write, or
  // two when the writer took its first lines before the burst was all queued, whenever the
  // threads run.
  constexpr int kLines = 1000;  // within the buffers that one write takes (IOV_MAX)
  StalledRecords socket;
  const int previous = SetOutputFd(socket.fds[1]);
  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i) {
    want.push_back("burst line " + std::to_string(i));
    Print(want.back());
  }
  std::vector<std::string> writes;
  std::thread reader([&] { writes = socket.ReadWrites(); });
  EXPECT_TRUE(Flush(20s));
  SetOutputFd(previous);
  ::shutdown(socket.fds[1], SHUT_WR);
  reader.join();
  std::string got;
  for (const auto& w : writes) got += w;
  EXPECT_EQ(testing::LogMessages(got), want);
  EXPECT_GE(writes.size(), 1u);
  EXPECT_LE(writes.size(), 2u);
}

// What a child process's standard stream is: a pipe that the test reads, or a full one that
// nobody reads.
enum class Stream { Read, Stalled };

struct Ended {
  std::optional<int> status;  // empty: still running after the limit, then killed
  std::string out, err;       // what arrived on the streams that the test read
  std::chrono::milliseconds took{0};
};

// Runs the scenario program with `args` and the given standard output and error; kills it when it
// has not ended within `limit`.
Ended RunChild(const std::vector<std::string>& args, Stream out, Stream err,
               std::chrono::milliseconds limit = 20s) {
  struct Target {
    Target(Stream stream, std::string* into) : stream(stream), into(into) {}
    Stream stream;
    std::string* into;
    int fds[2] = {-1, -1};
    std::optional<StalledPipe> stalled;
    std::thread reader;
  };
  Ended ended;
  Target targets[2] = {{out, &ended.out}, {err, &ended.err}};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 2; ++i) {
    Target& t = targets[i];
    if (t.stream == Stream::Read) {
      EXPECT_EQ(::pipe2(t.fds, O_CLOEXEC), 0);
    } else {
      t.stalled.emplace();
      t.fds[1] = t.stalled->fds[1];
    }
    posix_spawn_file_actions_adddup2(&actions, t.fds[1], i + 1);
  }
  std::vector<std::string> argStore{ZEL_LOG_CHILD};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // ThreadSanitizer's runtime waits a second of its own at every exit unless told not to; the
  // times measured here are the log's.
  std::string tsanOptions = "TSAN_OPTIONS=atexit_sleep_ms=0";
  if (const char* given = std::getenv("TSAN_OPTIONS")) tsanOptions += std::string(":") + given;
  char* envp[] = {testing::kThreadSanitizer ? tsanOptions.data() : nullptr, nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  for (Target& t : targets) {
    if (t.stream != Stream::Read) continue;
    ::close(t.fds[1]);
    t.reader = std::thread([&t] {
      char buf[65536];
      for (ssize_t n; (n = ::read(t.fds[0], buf, sizeof buf)) > 0;) t.into->append(buf, n);
      ::close(t.fds[0]);
    });
  }
  int status = 0;
  bool exited = false;
  while (!(exited = ::waitpid(pid, &status, WNOHANG) == pid)) {
    if (std::chrono::steady_clock::now() - start >= limit) break;
    std::this_thread::sleep_for(1ms);
  }
  ended.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (exited) {
    ended.status = status;
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  for (Target& t : targets) {
    if (t.reader.joinable()) t.reader.join();
  }
  return ended;
}

void ExpectExit(const Ended& ended, int code) {
  ASSERT_TRUE(ended.status) << "the process did not end; its log: " << ended.err;
  ASSERT_TRUE(WIFEXITED(*ended.status)) << "status " << *ended.status << "; its log: " << ended.err;
  EXPECT_EQ(WEXITSTATUS(*ended.status), code) << ended.err;
}

TEST(LogTest, FatalWritesWhatIsQueuedThenItsLineAndExitsWithOne) {
  Ended ended = RunChild({"fatal-after-output"}, Stream::Read, Stream::Read);
  ExpectExit(ended, 1);
  EXPECT_EQ(ended.out, std::string(1 << 20, 'p') + "\npending\n");
  EXPECT_NE(testing::StripLogStamp(ended.err), ended.err) << "no time stamp: " << ended.err;
  // Nothing else runs: no atexit handler.
  EXPECT_EQ(testing::LogMessages(ended.err),
            (std::vector<std::string>{"shutting down ...",
                                      "matrix client logout failed: boom\\nforged"}));
}

TEST(LogTest, NoLineFollowsTheFatalOne) {
  Ended ended = RunChild({"fatal-among-others"}, Stream::Read, Stream::Read);
  ExpectExit(ended, 1);
  ASSERT_TRUE(ended.err.ends_with(" server error: boom\n"))
      << ended.err.substr(ended.err.size() > 200 ? ended.err.size() - 200 : 0);
}

TEST(LogTest, ReturningFromMainWritesWhatIsQueued) {
  struct Case {
    std::string scenario, out;
  };
  const Case cases[] = {
      {"exit-with-output", "\nbody\n"},
      // Larger than the payload queue holds: taken all the same while nothing else waits.
      {"exit-with-large-payload", std::string(32 << 20, 'p') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Ended ended = RunChild({c.scenario}, Stream::Read, Stream::Read);
    ExpectExit(ended, 0);
    EXPECT_TRUE(ended.out == c.out) << ended.out.size() << " bytes";
    EXPECT_EQ(testing::LogMessages(ended.err).back(), "done");
  }
}

// A fatal exit and the return from main each wait a second at most for what is queued, whichever
// stream nobody reads.
TEST(LogTest, TheEndWaitsASecondAtMostForStreamsThatNobodyReads) {
  struct Ending {
    const char* scenario;
    int status;
    std::vector<std::string> lines;  // when standard error is read
  };
  const Ending endings[] = {
      {"fatal-after-output",
       1,
       {"shutting down ...", "matrix client logout failed: boom\\nforged"}},
      {"exit-with-output", 0, {"one", "done"}},
  };
  struct Streams {
    const char* name;
    Stream out, err;
  };
  const Streams streams[] = {
      {"standard output", Stream::Stalled, Stream::Read},
      {"standard error", Stream::Read, Stream::Stalled},
      {"both", Stream::Stalled, Stream::Stalled},
  };
  for (const auto& e : endings) {
    for (const auto& c : streams) {
      SCOPED_TRACE(std::string(e.scenario) + ", stalled " + c.name);
      Ended ended = RunChild({e.scenario}, c.out, c.err);
      ExpectExit(ended, e.status);
      EXPECT_LT(ended.took, 2s);
      if (c.err == Stream::Read) {
        EXPECT_EQ(testing::LogMessages(ended.err), e.lines);
      }
    }
  }
}

TEST(LogTest, DroppedPayloadsAreCountedBeforeTheNextLogLine) {
  struct Case {
    std::string count, notice;
  };
  const Case cases[] = {
      {"1", "log: 1 payload dropped: standard output is not being read"},
      {"3", "log: 3 payloads dropped: standard output is not being read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    Ended ended = RunChild({"payload-drops", c.count}, Stream::Stalled, Stream::Read);
    ExpectExit(ended, 0);
    EXPECT_EQ(testing::LogMessages(ended.err),
              (std::vector<std::string>{c.notice, "next", "done"}));
  }
}

TEST(LogTest, WritersLeaveSignalsToTheThreadsThatWaitForThem) {
  Ended ended = RunChild({"interrupt"}, Stream::Read, Stream::Read);
  ExpectExit(ended, 0);
  EXPECT_EQ(testing::LogMessages(ended.err),
            (std::vector<std::string>{"started", "other threads that take SIGINT: 0",
                                      "signal 2 taken by sigwait"}));
  EXPECT_EQ(ended.out, "body\n");
}

TEST(LogTest, AForkedChildLogsThroughWritersOfItsOwn) {
  if (testing::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer starts no threads in a child forked from a threaded process";
  }
  Ended ended = RunChild({"fork"}, Stream::Read, Stream::Read);
  ExpectExit(ended, 0);
  EXPECT_EQ(testing::LogMessages(ended.err),
            (std::vector<std::string>{"parent", "child", "child ended with 0"}));
  EXPECT_EQ(ended.out, "parent's body\nchild's body\n");
}

}  // namespace
}  // namespace zelkova::log
