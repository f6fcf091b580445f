// dbmon / dbunmon: field subscriptions whose events a printer thread writes
// as camonitor does: "<pv> <YYYY-MM-DD HH:MM:SS.ffffff> <value>", arrays as
// their count and elements, then STAT SEVR when the record is in alarm.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "host.h"
#include "mutex.h"

namespace kv::shell {

// One event as a printed line (without the newline). choices: of a menu
// field; statNames, sevrNames: menuAlarmStat and menuAlarmSevr.
std::string monitorLine(const std::string& pv, const EventCopy& event,
                        const std::vector<std::string>& choices,
                        const std::vector<std::string>& statNames,
                        const std::vector<std::string>& sevrNames);

class Monitors {
 public:
  explicit Monitors(Console& console);
  ~Monitors();  // stop()

  // Subscribes to pv (replacing an earlier monitor of it); the current value
  // is printed first.
  Status add(const std::string& pv, unsigned mask);
  // Prints what is pending, then ends the monitor; false when there is none.
  bool remove(const std::string& pv);
  void removeAll();
  // removeAll() and ends the printer thread.
  void stop();
  // Prints the pending events of every monitor now.
  void drain();
  std::vector<std::string> names();

 private:
  struct Entry {
    std::shared_ptr<Subscription> subscription;
    std::vector<std::string> choices;  // of a menu field
    // Copied when the monitor starts: the printer thread must not read the
    // definitions while a command loads more.
    std::vector<std::string> statNames, sevrNames;
    std::uint64_t dropped = 0;  // drops already reported
  };
  // printerThread: called on the printer thread rather than a command's.
  void drainFrom(bool printerThread);
  void printPending(const std::string& pv, Entry& entry, bool printerThread) REQUIRES(mutex_);
  // Tells the printer there are events (and with stop, to end).
  void wakePrinter(bool stop);
  void printerLoop();

  Console& console_;
  kv::Mutex mutex_;  // also held while events print
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  kv::Mutex wakeMutex_;
  kv::CondVar wake_;
  bool signalled_ GUARDED_BY(wakeMutex_) = false;
  bool stop_ GUARDED_BY(wakeMutex_) = false;
  std::thread printer_;
};

}  // namespace kv::shell
