// kvioc killed with SIGKILL at random moments while it saves, and started
// again each time: every start restores a complete earlier save, never a mix
// of two and never nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"

namespace {

using kv::test::ScratchDir;

constexpr int kElements = 2000;
// Under the sanitizers every kvioc start costs seconds, so fewer rounds keep
// the test inside its time limit on a small machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRounds = 4;
#else
constexpr int kRounds = 12;
#endif

// kvioc on a start-up script, its standard input a pipe and its standard
// output read by a thread; standard error goes to a file.
class Kvioc {
 public:
  Kvioc(const std::string& dir, const std::string& errFile) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    const std::string program = std::string(KV_BIN_DIR) + "/kvioc";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (!std::freopen(errFile.c_str(), "w", stderr)) ::_exit(127);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(program.c_str(), program.c_str(), "st.cmd", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toIoc_ = in[1];
    fromIoc_ = out[0];
    reader_ = std::thread([this] {
      char buffer[65536];
      for (;;) {
        ssize_t n = ::read(fromIoc_, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        out_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~Kvioc() { kill(); }

  bool send(const std::string& text) {
    return toIoc_ >= 0 &&
           ::write(toIoc_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Waits up to 60 s (a sanitizer build's start on a loaded machine) for a
  // line "marker" and the line after it; returns that line.
  // With endMarker: the lines between the two instead (a long array's
  // value wraps over lines).
  std::string lineAfter(const std::string& marker, const std::string& endMarker = "") {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t at = out_.find("\n" + marker + "\n");
        if (at != std::string::npos) {
          std::size_t start = at + marker.size() + 2;
          std::size_t end = endMarker.empty() ? out_.find('\n', start)
                                              : out_.find("\n" + endMarker + "\n", start);
          if (end != std::string::npos) return out_.substr(start, end - start);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(toIoc_);
    if (reader_.joinable()) reader_.join();
    ::close(fromIoc_);
  }

 private:
  pid_t pid_ = -1;
  int toIoc_ = -1, fromIoc_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string out_;
};

// The numbers of a dbgf answer of the array.
std::vector<double> numbers(const std::string& line) {
  std::vector<double> out;
  std::istringstream words(line.substr(line.find(':') + 1));
  std::string w;
  while (words >> w) {
    char* end = nullptr;
    double v = std::strtod(w.c_str(), &end);
    if (end != w.c_str() && *end == '\0') out.push_back(v);
  }
  return out;
}

std::string arrayOf(long value) {
  std::string line = "dbpf k.A";
  for (int i = 0; i < kElements; ++i) line += " " + std::to_string(value);
  return line + "\n";
}

TEST(AutosaveKill, EveryRestartRestoresACompleteEarlierSave) {
  ScratchDir dir;
  dir.write("k.db",
            "record(kelVox, \"k\") { field(NOA, \"" + std::to_string(kElements) + "\") }\n");
  dir.write("k.req", "k.A\n");
  dir.write("st.cmd", std::string("dlload ") + KV_LIB_DIR +
                          "/libkelVox.so\n"
                          "dbLoadDatabase(\"" KV_DBD_DIR
                          "/base.dbd\")\n"
                          "dbLoadDatabase(\"kelVoxRecord.dbd\", \"" KV_SOURCE_DIR
                          "/src/rec:" KV_DBD_DIR
                          "\")\n"
                          "dbLoadRecords(\"k.db\")\n"
                          "set_requestfile_path(\".\")\n"
                          "set_savefile_path(\".\")\n"
                          "save_restoreSet_NumSeqFiles(2)\n"
                          "save_restoreSet_SeqPeriodInSeconds(0)\n"
                          "save_restoreSet_DatedBackupFiles(0)\n"
                          "set_pass1_restoreFile(\"k.sav\")\n"
                          "iocInit\n"
                          "create_monitor_set(\"k.req\", 0.01, \"\")\n");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  long sent = 0;
  double restoredBefore = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(sent) + " written");
    const std::string err = dir.path() + "/err" + std::to_string(round);
    Kvioc ioc(dir.path(), err);
    ASSERT_TRUE(ioc.send("echo restored\ndbgf k.A\necho read\n"));
    std::vector<double> restored = numbers(ioc.lineAfter("dbgf k.A", "echo read"));
    ASSERT_EQ(restored.size(), static_cast<std::size_t>(kElements)) << "nothing restored";
    for (double v : restored) ASSERT_EQ(v, restored[0]) << "a mix of two saves";
    EXPECT_GE(restored[0], restoredBefore) << "an older save than the last start restored";
    EXPECT_LE(restored[0], static_cast<double>(sent)) << "a value never written";
    restoredBefore = restored[0];

    const int writes = 5 + static_cast<int>(random() % 40);
    std::string stream;
    for (int i = 0; i < writes; ++i) stream += arrayOf(++sent);
    ASSERT_TRUE(ioc.send(stream));
    if (round == 0) {
      // The first run saves something before it dies.
      ASSERT_TRUE(ioc.send("echo first\n"));
      ASSERT_FALSE(ioc.lineAfter("echo first").empty());
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (::access((dir.path() + "/k.sav").c_str(), F_OK) != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no save file";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));  // a random moment
    ioc.kill();
  }
  EXPECT_GT(restoredBefore, 0) << "no save reached a later start";
}

}  // namespace
