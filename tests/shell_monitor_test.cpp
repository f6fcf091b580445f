// dbmon's printer: each event becomes one camonitor-style line, written by
// the printer thread as soon as the event is queued, with nothing else
// (no command, no drain) to bring it out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "../src/shell/console.cpp"
#include "../src/shell/field_text.cpp"
#include "../src/shell/monitor.cpp"
#include "alarm.h"
#include "caeventmask.h"
#include "test_host.h"

namespace kv::test {
namespace {

using kv::shell::Console;
using kv::shell::Monitors;

class MonitorPrinter : public ::testing::Test {
 protected:
  MonitorPrinter() : host_(false, true) {
    host_.loadRecords(R"(record(kvTest, "t") {})");
    host_.init();
  }
  TestHost host_;
};

// Every event arrives while the printer is idle and waiting: a wake-up lost
// between its check and its sleep would leave the line unprinted for good,
// since nothing else comes to wake it.
TEST_F(MonitorPrinter, EachEventIsPrintedWithoutAnyOtherWakeUp) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  Console console(out, stderr);
  std::string seen;
  auto waitFor = [&](const std::string& text, std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  };
  {
    Monitors monitors(console);
    ASSERT_TRUE(monitors.add("t.VAL", DBE_VALUE).ok());
    ASSERT_TRUE(waitFor(" 0 UDF INVALID\n", 0)) << seen;  // the value at dbmon
    for (int i = 1; i <= 300; ++i) {
      const std::size_t from = seen.size();
      host_.putOk("t.VAL", static_cast<double>(i));
      ASSERT_TRUE(waitFor(" " + std::to_string(i) + "\n", from)) << "event " << i << ": " << seen;
    }
  }  // the destructor ends the printer: it must not wait for a wake-up either
  std::fclose(out);
  ::close(fds[0]);
}

// The alarm pair follows the value when either half is set.
TEST(MonitorLine, ShowsTheAlarmWhenStatOrSevrIsSet) {
  const std::vector<std::string> stat = {"NO_ALARM", "READ", "WRITE"};
  const std::vector<std::string> sevr = {"NO_ALARM", "MINOR", "MAJOR"};
  struct Case {
    unsigned short stat, sevr;
    const char* tail;
  };
  const Case cases[] = {
      {0, 0, " 1.5"},
      {2, 0, " 1.5 WRITE NO_ALARM"},
      {0, 1, " 1.5 NO_ALARM MINOR"},
      {1, 2, " 1.5 READ MAJOR"},
  };
  for (const Case& c : cases) {
    EventCopy event;
    event.dbrType = DBR_DOUBLE;
    event.count = 1;
    const double v = 1.5;
    event.data.assign(reinterpret_cast<const unsigned char*>(&v),
                      reinterpret_cast<const unsigned char*>(&v) + sizeof v);
    event.stat = c.stat;
    event.sevr = c.sevr;
    const std::string line = kv::shell::monitorLine("t.VAL", event, {}, stat, sevr);
    EXPECT_EQ(line.substr(line.size() - std::strlen(c.tail)), c.tail)
        << "stat " << c.stat << " sevr " << c.sevr << ": " << line;
  }
}

}  // namespace
}  // namespace kv::test
