/*
 * Decides when a set of PVs is saved and carries the save out. start resolves the request file
 * into pvs_ and missing_ and subscribes where the kind needs it; the notifications only raise an
 * atomic flag and call wake. due turns the flags and the time of the last attempt into a yes or a
 * time to ask again, and save clears the flags, reads the PVs and replaces the file. The flags are
 * atomic because callbacks set them without taking mutex_, which guards the remaining changing
 * state and is held for a whole save.
 */
#include "save_set.h"

#include <ctime>

#include "caeventmask.h"
#include "durable_file.h"
#include "parse_util.h"
#include "request_file.h"
#include "save_format.h"

namespace kv::autosave {
namespace {

// A save's text goes to the file in pieces of about this size, so the
// device writes while the rest is read and formatted.
constexpr std::size_t kWriteChunk = 1 << 20;
// After a failed save the set tries again no sooner than this.
constexpr auto kRetryInterval = std::chrono::seconds(1);

// Keeps fractions of a second; due casts the result to Clock's own ticks before adding it to a
// time point.
std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

std::string localTime() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

}  // namespace

const char* setKindName(SetKind kind) {
  switch (kind) {
    case SetKind::kMonitor:
      return "monitor";
    case SetKind::kPeriodic:
      return "periodic";
    case SetKind::kTriggered:
      return "triggered";
    case SetKind::kManual:
      return "manual";
  }
  return "?";
}

SaveSet::SaveSet(SetConfig config) : config_(std::move(config)) {}

SaveSet::~SaveSet() { stop(); }

std::string SaveSet::saveFileName() const {
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole name is used: both
  // cfg/a.req and a.req give a.sav. A file called just .req is not shortened.
  std::string name = config_.requestFile.substr(config_.requestFile.rfind('/') + 1);
  const std::string req = ".req";
  if (name.size() > req.size() && name.compare(name.size() - req.size(), req.size(), req) == 0) {
    name.erase(name.size() - req.size());
  }
  return name + ".sav";
}

void SaveSet::start(const std::vector<std::string>& requestPath, const Report& report,
                    std::function<void()> wake) {
  MutexLock lock(mutex_);
  if (started_) return;
  started_ = true;
  std::vector<RequestedPv> requested;
  std::vector<std::string> errors;
  readRequestFile(config_.requestFile, config_.macros, requestPath, &requested, &errors);
  for (const std::string& e : errors) report("save_restore: " + e);
  for (const RequestedPv& r : requested) {
    SavedPv pv;
    std::string why;
    if (!SavedPv::resolve(r.pv, &pv, &why)) {
      report("save_restore: " + r.where + ": " + r.pv + ": " + why + "; not saved");
      // Unresolved names are kept so that save can list them as comment lines and show can count
      // them.
      missing_.push_back(r.pv);
      continue;
    }
    pvs_.push_back(std::move(pv));
  }
  if (config_.kind == SetKind::kMonitor) {
    for (const SavedPv& pv : pvs_) {
      Status st;
      auto sub = subscribe(pv.name(), DBE_VALUE | DBE_LOG, &st, 1);
      // A PV without a subscription stays in pvs_ and is written by the set's saves; only its own
      // changes do not start one.
      if (!sub) continue;
      // Only the first change since a save wakes the thread.
      sub->setNotify([this, wake] {
        // changed_ starts out true, so changes before the first save wake nobody; due already
        // answers yes by then.
        if (!changed_.exchange(true)) wake();
      });
      subs_.push_back(std::move(sub));
    }
  }
  if (config_.kind == SetKind::kTriggered) {
    Status st;
    trigger_ = subscribe(config_.triggerPv, DBE_VALUE, &st, 1);
    if (trigger_) {
      trigger_->setNotify([this, wake] {
        if (!triggered_.exchange(true)) wake();
      });
    } else {
      report("save_restore: " + config_.requestFile + ": trigger " + st.message() +
             "; the set saves on manual_save only");
    }
  }
}

void SaveSet::stop() {
  // The subscriptions are taken out under mutex_ but cancelled after it is released, so the lock
  // is not held across cancel(). A second call finds nothing left, which lets the destructor call
  // stop after an explicit one.
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    MutexLock lock(mutex_);
    subs.swap(subs_);
    if (trigger_) subs.push_back(std::move(trigger_));
  }
  for (auto& s : subs) s->cancel();
}

bool SaveSet::due(Clock::time_point now, Clock::time_point* next) {
  MutexLock lock(mutex_);
  if (!started_) return false;
  Clock::time_point earliest = lastAttempt_;
  // After a failure a triggered set, which has no period, waits a second before the next try. For
  // the other kinds the longer wait wins: a period of 0.1 s becomes 1 s, one of 10 s stays.
  if (failing_) earliest = std::max(earliest, lastAttempt_ + kRetryInterval);
  bool wanted = false;
  switch (config_.kind) {
    case SetKind::kMonitor:
      wanted = changed_;
      // With a period of 5 s and an attempt at 100 s, a change at 102 s gets false here and lowers
      // *next to 105 s.
      earliest = std::max(earliest, lastAttempt_ + std::chrono::duration_cast<Clock::duration>(
                                                       seconds(config_.period)));
      break;
    case SetKind::kPeriodic:
      wanted = true;
      earliest = std::max(earliest, lastAttempt_ + std::chrono::duration_cast<Clock::duration>(
                                                       seconds(config_.period)));
      break;
    case SetKind::kTriggered:
      wanted = triggered_;
      break;
    case SetKind::kManual:
      return false;
  }
  if (!wanted) return false;
  // A default lastAttempt_ means that nothing was tried yet, so the first wanted save does not
  // wait for a period.
  if (lastAttempt_ == Clock::time_point{} || now >= earliest) return true;
  // *next is only ever lowered, so one variable passed through several sets ends up with the
  // earliest time.
  if (earliest < *next) *next = earliest;
  return false;
}

bool SaveSet::save(const SaveOptions& options, const Report& report) {
  MutexLock lock(mutex_);
  const Clock::time_point now = Clock::now();
  // Counted as an attempt whatever the outcome; due measures both the period and the retry delay
  // from here.
  lastAttempt_ = now;
  // Changes from here on are the next save's. Events are only a signal:
  // their copies are dropped.
  changed_ = false;
  triggered_ = false;
  std::shared_ptr<const EventCopy> event;
  for (auto& sub : subs_) {
    while (sub->pop(&event, 0)) {
    }
  }
  if (trigger_) {
    while (trigger_->pop(&event, 0)) {
    }
  }
  const std::string path = dbd::joinPath(options.dir, saveFileName());
  DurableFile file(path);
  std::string& text = text_;  // keeps its memory from one save to the next
  text.clear();
  text += headerLine(std::time(nullptr));
  for (SavedPv& pv : pvs_) {
    std::string why;
    // A PV that cannot be read becomes a comment line, and the save goes on with the others.
    if (!pv.appendLine(&text, &why)) appendMissingLine(&text, pv.name());
    if (text.size() >= kWriteChunk) {
      file.write(text);
      text.clear();
    }
  }
  for (const std::string& pv : missing_) appendMissingLine(&text, pv);
  appendEndLine(&text);
  file.write(text);
  Status s = file.commit(path + "B");
  if (s.ok() && options.numSeqFiles > 0 &&
      (!sequenceWritten_ || now - lastSequence_ >= seconds(options.seqPeriod))) {
    // Taken modulo at each use because the setting may differ between saves. With 3 files the
    // numbers run 0, 1, 2, and then 3 wraps to 0. The number advances only after a good copy, so a
    // failed one is tried again under the same name.
    nextSequence_ %= options.numSeqFiles;
    s = copyDurably(path, path + std::to_string(nextSequence_));
    if (s.ok()) {
      ++nextSequence_;
      lastSequence_ = now;
      sequenceWritten_ = true;
    }
  }
  if (!s.ok()) {
    // Puts back the flag cleared above, or due would see nothing to save. A failed sequence copy
    // also lands here, so the next attempt rewrites the main file as well.
    changed_ = true;  // still to be saved
    if (config_.kind == SetKind::kTriggered) triggered_ = true;
    if (!failing_) report("save_restore: " + path + ": " + s.message() + "; retrying");
    failing_ = true;
    lastError_ = s.message();
    return false;
  }
  if (failing_) report("save_restore: " + path + ": written again");
  failing_ = false;
  lastError_.clear();
  ++saves_;
  lastSaveTime_ = localTime();
  return true;
}

std::string SaveSet::show(int level) const {
  // Waits for a running save, since that holds the same mutex throughout.
  MutexLock lock(mutex_);
  std::string out = "  " + config_.requestFile + " -> " + saveFileName() + ": " +
                    setKindName(config_.kind) + " set";
  if (config_.kind == SetKind::kMonitor || config_.kind == SetKind::kPeriodic) {
    char period[32];
    std::snprintf(period, sizeof period, ", period %g s", config_.period);
    out += period;
  }
  if (config_.kind == SetKind::kTriggered) out += ", trigger " + config_.triggerPv;
  out += ", " + std::to_string(pvs_.size()) + " PVs";
  if (!missing_.empty()) out += " (" + std::to_string(missing_.size()) + " not found)";
  out += "\n    status: ";
  out += failing_ ? "FAILING: " + lastError_ : (saves_ ? "ok" : "not saved yet");
  if (saves_) out += ", " + std::to_string(saves_) + " saves, last " + lastSaveTime_;
  out += "\n";
  if (level > 0) {
    for (const SavedPv& pv : pvs_) out += "    " + pv.name() + "\n";
    for (const std::string& pv : missing_) out += "    " + pv + " (not found)\n";
  }
  return out;
}

}  // namespace kv::autosave
