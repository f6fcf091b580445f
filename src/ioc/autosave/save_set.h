// A save set: the PVs of one request file and the save file they go to,
// written when the set's rule says so (a monitor set when any PV changed, at
// most once per period; a periodic set every period; a triggered set when
// its trigger PV changes; a manual set on manual_save only).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "mutex.h"
#include "saved_pv.h"

namespace kv::autosave {

using Clock = std::chrono::steady_clock;
using Report = std::function<void(const std::string& line)>;

enum class SetKind { kMonitor, kPeriodic, kTriggered, kManual };
const char* setKindName(SetKind kind);

struct SetConfig {
  SetKind kind = SetKind::kMonitor;
  std::string requestFile;
  std::string macros;
  double period = 0;      // seconds (monitor, periodic)
  std::string triggerPv;  // triggered
};

// Where and how a save writes, copied from the settings at each save.
struct SaveOptions {
  std::string dir;
  int numSeqFiles = 0;
  double seqPeriod = 60;
};

class SaveSet {
 public:
  explicit SaveSet(SetConfig config);
  ~SaveSet();

  // After iocInit: reads the request file, resolves its PVs and subscribes
  // to them; wake is called (from the posting thread) when one changes.
  // What cannot be read or resolved is reported and left out.
  void start(const std::vector<std::string>& requestPath, const Report& report,
             std::function<void()> wake);
  void stop();  // cancels the subscriptions

  // The save thread asks: is a save due now? *next is lowered to the time
  // the set wants to be asked again, when it knows one.
  bool due(Clock::time_point now, Clock::time_point* next);
  // Reads every PV and writes the save file (and a sequence file when one
  // is due). A failure is reported once until a save succeeds again, which
  // is reported too.
  bool save(const SaveOptions& options, const Report& report);

  const SetConfig& config() const { return config_; }
  // The request file's name with .req replaced by .sav.
  std::string saveFileName() const;
  std::string show(int level) const;

 private:
  const SetConfig config_;
  std::atomic<bool> changed_{true};  // a PV changed since the last save (a new set saves once)
  std::atomic<bool> triggered_{false};

  mutable Mutex mutex_;  // held through a save
  std::vector<SavedPv> pvs_ GUARDED_BY(mutex_);
  std::vector<std::string> missing_ GUARDED_BY(mutex_);  // requested, not in this IOC
  std::vector<std::shared_ptr<Subscription>> subs_ GUARDED_BY(mutex_);
  std::shared_ptr<Subscription> trigger_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  Clock::time_point lastAttempt_ GUARDED_BY(mutex_){};
  Clock::time_point lastSequence_ GUARDED_BY(mutex_){};
  bool sequenceWritten_ GUARDED_BY(mutex_) = false;
  int nextSequence_ GUARDED_BY(mutex_) = 0;
  bool failing_ GUARDED_BY(mutex_) = false;
  std::string lastError_ GUARDED_BY(mutex_);
  unsigned long saves_ GUARDED_BY(mutex_) = 0;
  std::string lastSaveTime_ GUARDED_BY(mutex_);
  std::string text_ GUARDED_BY(mutex_);  // the file being written
};

}  // namespace kv::autosave
