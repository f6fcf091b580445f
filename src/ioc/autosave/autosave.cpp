// The module's state: settings, restore files, save sets and the save
// thread. One mutex guards the settings and the list of sets; a save holds
// only its own set's mutex, and each PV read holds one record's lock set.
#include "autosave.h"

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "commands.h"
#include "durable_file.h"
#include "host.h"
#include "initHooks.h"
#include "parse_util.h"
#include "restore.h"
#include "save_set.h"

namespace kv::autosave {
namespace {

// How long manual_save waits for the save thread.
constexpr auto kManualSaveTimeout = std::chrono::seconds(60);
// The save thread looks at its sets at least this often.
constexpr auto kLongestSleep = std::chrono::seconds(1);

struct RestoreFile {
  std::string file;
  std::string macros;
};

struct Settings {
  std::vector<std::string> requestPath;
  std::string saveDir;
  // Indexed by pass: 0 is restored before the records are initialised, 1 after.
  std::vector<RestoreFile> restoreFiles[2];
  int numSeqFiles = 3;
  double seqPeriod = 60;
  bool datedBackups = true;
};

void report(const std::string& line) { reportError(line); }

// A binary event: set by posts (never held long, so a post never waits on a
// save), waited on by the save thread.
class Wake {
 public:
  // The event is sticky: a signal sent while nobody waits makes the next wait return at once, and
  // several signals before a wait count as one.
  void signal() {
    MutexLock lock(mutex_);
    pending_ = true;
    cv_.notifyAll();
  }
  void waitUntil(Clock::time_point until) {
    MutexLock lock(mutex_);
    // Loops because a condition variable can wake without a signal; it ends on a signal or once
    // the deadline has passed.
    while (!pending_ && cv_.waitUntil(lock, until)) {
    }
    pending_ = false;
  }

 private:
  Mutex mutex_;
  CondVar cv_;
  bool pending_ GUARDED_BY(mutex_) = false;
};

// Holds the state of the one autosave instance. Its methods copy what they need under the mutex
// and release it before touching files or starting, saving or stopping sets, so slow work does not
// block the commands. Code that adds a step must keep this pattern, because helpers such as
// startSet() and keepBootBackup() take the mutex themselves.
class Module {
 public:
  Mutex mutex;
  Settings settings GUARDED_BY(mutex);
  // Shared ownership lets the save thread, showText() and a waiting manual save go on using a set
  // after stop() has emptied this list.
  std::vector<std::shared_ptr<SaveSet>> sets GUARDED_BY(mutex);
  bool running GUARDED_BY(mutex) = false;
  std::set<std::string> backedUp GUARDED_BY(mutex);  // restore files copied once per start-up

  // Restores the files of one pass in the order they were configured. The status of each is
  // dropped, so a file that fails does not keep the later ones from being restored.
  void restorePass(int pass) {
    std::vector<RestoreFile> files;
    std::string dir;
    {
      MutexLock lock(mutex);
      files = settings.restoreFiles[pass];
      dir = settings.saveDir;
    }
    for (const RestoreFile& f : files) {
      restoreOne(dbd::joinPath(dir, f.file), f.macros,
                 pass == 0 ? Pass::kBeforeInit : Pass::kAfterInit,
                 "restore pass " + std::to_string(pass));
    }
  }

  // Restores from the file chooseRestoreFile() picks, which need not be the path asked for; an
  // empty src.path means there was nothing to use. Skipped entries make the result an error, but
  // what was restored stays: 2 skipped and 10 restored is an error with 10 values in place.
  Status restoreOne(const std::string& path, const std::string& macros, Pass pass,
                    const std::string& what) {
    RestoreSource src = chooseRestoreFile(path);
    if (!src.note.empty()) report(what + ": " + src.note);
    if (src.path.empty()) return Status::Error(-1, what + ": " + src.note);
    // Copies the text already read, before any value is restored, and names the copy after the
    // path asked for, even when another file was chosen.
    keepBootBackup(path, src.text);
    RestoreCounts n = restoreText(src.text, src.path, macros, pass,
                                  [&](const std::string& line) { report(what + ": " + line); });
    if (n.skipped) {
      return Status::Error(-1, what + ": " + src.path + ": " + std::to_string(n.skipped) +
                                   " entries skipped, " + std::to_string(n.restored) + " restored");
    }
    return Status::Ok();
  }

  // The file a start-up restored from is kept as it was, once: dated
  // (name_yymmdd-hhmmss) or as name.bu.
  void keepBootBackup(const std::string& path, const std::string& text) {
    bool dated;
    {
      MutexLock lock(mutex);
      // Nothing is copied once the module runs, so a later fdbrestore makes no boot backup. The
      // path is noted before the write, so a second restore of it, or a failed write, does not
      // lead to another copy.
      if (running || !backedUp.insert(path).second) return;
      dated = settings.datedBackups;
    }
    std::string name = path + ".bu";
    if (dated) {
      std::time_t now = std::time(nullptr);
      std::tm parts{};
      localtime_r(&now, &parts);
      // The stamp takes 14 characters and a NUL, well within the 32 bytes.
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "_%y%m%d-%H%M%S", &parts);
      name = path + stamp;
    }
    Status s = writeDurably(name, text);
    if (!s.ok()) report("save_restore: " + s.message());
  }

  void startSet(const std::shared_ptr<SaveSet>& set) {
    std::vector<std::string> path;
    {
      MutexLock lock(mutex);
      path = settings.requestPath;
    }
    set->start(path, report, [this] { wake.signal(); });
    // Wakes the thread so that a set added while it sleeps is looked at now instead of up to a
    // second later.
    wake.signal();
  }

  // After iocInit: every set created so far starts, then the thread.
  void start() {
    std::vector<std::shared_ptr<SaveSet>> toStart;
    {
      MutexLock lock(mutex);
      if (running) return;
      // Set in the same locked section that copies the list. addSet() adds its set and reads
      // running under one lock too, so a new set is either in this copy or started by addSet(),
      // not both and not neither.
      running = true;
      // stop() leaves this true; without the reset the thread of a second IOC in the process would
      // end at once.
      stopping = false;
      toStart = sets;
    }
    for (auto& s : toStart) startSet(s);
    thread = std::thread([this] { run(); });
    stopAtShutdown();
  }

  // The next iocShutdown stops the thread and resets the module, also when
  // it comes before any iocInit (a script that fails half way).
  void stopAtShutdown() {
    // exchange() returns the old value, so only the first call registers stop(). Since stop()
    // clears the flag, the next IOC can register again.
    if (!hooked.exchange(true)) atIocShutdown([this] { stop(); });
  }

  // From iocShutdown: the thread stops, the sets go, the settings return to
  // their defaults for the next IOC of this process.
  void stop() {
    hooked = false;
    {
      MutexLock lock(mutex);
      // Set before the signal: the thread either sees it at the top of its next round or is woken
      // from its wait to see it.
      stopping = true;
    }
    wake.signal();
    // Joined without the mutex, which run() needs to finish its round. When start() was not
    // reached there is no thread, and joinable() is false.
    if (thread.joinable()) thread.join();
    std::vector<std::shared_ptr<SaveSet>> old;
    {
      MutexLock lock(mutex);
      old.swap(sets);
      settings = Settings();
      running = false;
      backedUp.clear();
      manualRequests.clear();
      done.notifyAll();
    }
    // Stopped after the join, so the save thread is no longer saving any of them, and outside the
    // mutex.
    for (auto& s : old) s->stop();
  }

  // Hands the save to the save thread and waits for its answer, so the caller writes nothing
  // itself. After 60 s it gives up, but the request is not withdrawn and may still be carried out.
  Status manualSave(const std::string& requestFile) {
    MutexLock lock(mutex);
    std::shared_ptr<SaveSet> set = findSet(requestFile);
    if (!set) return Status::Error(-1, "manual_save: no save set of " + requestFile);
    // Refused at once, since without a thread the caller would wait out the whole timeout.
    if (!running) return Status::Error(-1, "manual_save: the IOC is not running");
    // Shared with run(), which may still write the result after this call has timed out and
    // returned.
    auto request = std::make_shared<ManualRequest>();
    request->set = set;
    manualRequests.push_back(request);
    wake.signal();
    const Clock::time_point deadline = Clock::now() + kManualSaveTimeout;
    // All requests share one condition variable, so a wake may be for another caller; each checks
    // its own flag. The wait releases the mutex, which run() needs to publish the result.
    while (!request->finished && done.waitUntil(lock, deadline)) {
    }
    if (!request->finished) {
      return Status::Error(-1, "manual_save: " + requestFile + ": the save thread did not answer");
    }
    if (!request->ok) return Status::Error(-1, "manual_save: " + requestFile + ": not written");
    return Status::Ok();
  }

  // Compares the names as text: "a.req" and "./a.req" count as two different sets.
  std::shared_ptr<SaveSet> findSet(const std::string& requestFile) const REQUIRES(mutex) {
    for (const auto& s : sets) {
      if (s->config().requestFile == requestFile) return s;
    }
    return nullptr;
  }

  Wake wake;

 private:
  struct ManualRequest {
    std::shared_ptr<SaveSet> set;
    bool finished = false;  // this and ok: under Module::mutex
    bool ok = false;
  };

  // The save thread. Each round copies the sets and settings, serves the manual requests, saves
  // the sets that are due and sleeps until the next is due or a signal comes. A changed setting
  // therefore takes effect in the next round.
  void run() {
    for (;;) {
      std::vector<std::shared_ptr<SaveSet>> current;
      std::vector<std::shared_ptr<ManualRequest>> manual;
      SaveOptions options;
      {
        MutexLock lock(mutex);
        // Checked once a round, so stop() waits for the saves of the round in progress.
        if (stopping) break;
        current = sets;
        // Swapping empties the queue, so each request is served once; one that arrives later waits
        // for the next round, which its signal starts without delay.
        manual.swap(manualRequests);
        options.dir = settings.saveDir;
        options.numSeqFiles = settings.numSeqFiles;
        options.seqPeriod = settings.seqPeriod;
      }
      for (auto& r : manual) {
        // A manual save ignores due(). It runs without the module's mutex, which is taken only
        // afterwards to publish the result.
        bool ok = r->set->save(options, report);
        MutexLock lock(mutex);
        r->ok = ok;
        r->finished = true;
        done.notifyAll();
      }
      Clock::time_point now = Clock::now();
      // The upper limit of the sleep; due() gets a pointer to next so that it can bring it
      // forward.
      Clock::time_point next = now + kLongestSleep;
      for (auto& s : current) {
        if (!s->due(now, &next)) continue;
        s->save(options, report);
        // When it is due next (at once, when it changed during the save).
        if (s->due(Clock::now(), &next)) next = Clock::now();
      }
      // A time already past does not sleep: if the saves took 3 s, a next set to 1 s after their
      // start is over and the following round begins at once.
      wake.waitUntil(next);
    }
  }

  std::thread thread;  // started by start(), joined by stop(): the host serialises them
  std::atomic<bool> hooked{false};  // stop() is registered with the host
  bool stopping GUARDED_BY(mutex) = false;
  std::vector<std::shared_ptr<ManualRequest>> manualRequests GUARDED_BY(mutex);
  CondVar done;  // a manual request finished
};

Module& module() {
  static Module* m = new Module;  // the save thread may outlive static destructors
  return *m;
}

// The module, for a command that configures it.
Module& configured() {
  module().stopAtShutdown();
  return module();
}

// Ties the module to the phases of iocInit. The save thread starts only after both restore passes,
// so it cannot overwrite a save file with values from before the restore. Exceptions end here
// because the hook is called through a C interface.
void onInitHook(initHookState state) {
  try {
    switch (state) {
      case initHookAfterInitDevSup:
        module().restorePass(0);
        break;
      case initHookAfterInitDatabase:
        module().restorePass(1);
        break;
      case initHookAfterIocRunning:
        module().start();
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    report(std::string("save_restore: internal error: ") + e.what());
  }
}

std::string joinDir(const std::string& path, const std::string& subdir) {
  if (subdir.empty()) return path;
  return dbd::joinPath(path, subdir);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Checks a new set and adds it to the list. Before iocInit it only waits there for start(); on a
// running IOC it is started right away.
Status addSet(SetConfig config) {
  Module& m = configured();
  if (config.requestFile.empty()) return Status::Error(-1, "no request file given");
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  // Triggered and manual sets carry a period of 0 and skip this check.
  if ((config.kind == SetKind::kMonitor || config.kind == SetKind::kPeriodic) &&
      !(config.period > 0 && config.period < 1e6)) {
    return Status::Error(-1, config.requestFile + ": the period must be between 0 and 1e6 s");
  }
  auto set = std::make_shared<SaveSet>(std::move(config));
  bool running;
  {
    MutexLock lock(m.mutex);
    // The search and the push share one lock; otherwise two calls for the same request file could
    // both find none and both add a set.
    if (m.findSet(set->config().requestFile)) {
      return Status::Error(-1, set->config().requestFile + ": a save set of it exists already");
    }
    m.sets.push_back(set);
    running = m.running;
  }
  // Called after the lock is released, because startSet() takes the same mutex.
  if (running) m.startSet(set);
  return Status::Ok();
}

}  // namespace

void registerAutosave() {
  static std::once_flag once;
  // A second registration would run the hook twice in each phase, and so restore every file twice.
  std::call_once(once, [] {
    initHookRegister(onInitHook);
    registerAutosaveCommands();
  });
}

Status setRequestfilePath(const std::string& path, const std::string& subdir) {
  std::string dir = joinDir(path, subdir);
  if (dir.empty()) return Status::Error(-1, "no directory given");
  if (!isDirectory(dir)) return Status::Error(-1, dir + ": not a directory");
  Module& m = configured();
  MutexLock lock(m.mutex);
  // Directories add up in the order given. A set receives the list when it starts, so a directory
  // added later does not reach sets already started.
  m.settings.requestPath.push_back(dir);
  return Status::Ok();
}

Status setSavefilePath(const std::string& path, const std::string& subdir) {
  std::string dir = joinDir(path, subdir);
  if (dir.empty()) return Status::Error(-1, "no directory given");
  if (!isDirectory(dir)) return Status::Error(-1, dir + ": not a directory");
  Module& m = configured();
  MutexLock lock(m.mutex);
  // Replaces the earlier directory, unlike the request path, which grows.
  m.settings.saveDir = dir;
  return Status::Ok();
}

Status setRestoreFile(int pass, const std::string& file, const std::string& macros) {
  if (file.empty()) return Status::Error(-1, "no save file given");
  Module& m = configured();
  MutexLock lock(m.mutex);
  // Any pass other than 0 counts as 1. Whether the file exists is not checked here; that shows
  // when the pass runs.
  m.settings.restoreFiles[pass ? 1 : 0].push_back({file, macros});
  return Status::Ok();
}

Status createMonitorSet(const std::string& requestFile, double period, const std::string& macros) {
  return addSet({SetKind::kMonitor, requestFile, macros, period, ""});
}

Status createPeriodicSet(const std::string& requestFile, double period, const std::string& macros) {
  return addSet({SetKind::kPeriodic, requestFile, macros, period, ""});
}

Status createTriggeredSet(const std::string& requestFile, const std::string& triggerPv,
                          const std::string& macros) {
  if (triggerPv.empty()) return Status::Error(-1, requestFile + ": no trigger PV given");
  return addSet({SetKind::kTriggered, requestFile, macros, 0, triggerPv});
}

Status createManualSet(const std::string& requestFile, const std::string& macros) {
  return addSet({SetKind::kManual, requestFile, macros, 0, ""});
}

Status setNumSeqFiles(int n) {
  if (n < 0 || n > 10) return Status::Error(-1, "the number of sequence files is 0 to 10");
  Module& m = configured();
  MutexLock lock(m.mutex);
  m.settings.numSeqFiles = n;
  return Status::Ok();
}

Status setSeqPeriodInSeconds(double seconds) {
  // Here 0 is allowed, unlike the period of a set; NaN is refused.
  if (!(seconds >= 0 && seconds < 1e6)) {
    return Status::Error(-1, "the sequence period must be between 0 and 1e6 s");
  }
  Module& m = configured();
  MutexLock lock(m.mutex);
  m.settings.seqPeriod = seconds;
  return Status::Ok();
}

Status setDatedBackupFiles(int on) {
  Module& m = configured();
  MutexLock lock(m.mutex);
  m.settings.datedBackups = on != 0;
  return Status::Ok();
}

Status manualSave(const std::string& requestFile) { return module().manualSave(requestFile); }

Status fdbrestore(const std::string& file, const std::string& macros) {
  if (file.empty()) return Status::Error(-1, "fdbrestore: no save file given");
  if (!iocRunning()) return Status::Error(-1, "fdbrestore: the IOC is not running");
  std::string dir;
  {
    Module& m = module();
    MutexLock lock(m.mutex);
    // Copied in a block of its own, because restoreOne() takes the mutex again when it considers a
    // backup.
    dir = m.settings.saveDir;
  }
  return module().restoreOne(dbd::joinPath(dir, file), macros, Pass::kRunning, "fdbrestore");
}

std::string showText(int level) {
  Module& m = module();
  std::vector<std::shared_ptr<SaveSet>> sets;
  std::string out;
  {
    MutexLock lock(m.mutex);
    Settings& s = m.settings;
    out = "save_restore: save files in " + (s.saveDir.empty() ? "." : s.saveDir) +
          ", request files in ";
    if (s.requestPath.empty()) out += ".";
    for (std::size_t i = 0; i < s.requestPath.size(); ++i) {
      out += (i ? ":" : "") + s.requestPath[i];
    }
    out += "\n  sequence files: " + std::to_string(s.numSeqFiles);
    char period[32];
    // %g prints 60 as "60", where std::to_string would give "60.000000".
    std::snprintf(period, sizeof period, "%g", s.seqPeriod);
    out += std::string(", every ") + period +
           " s; dated backups: " + (s.datedBackups ? "yes" : "no") + "\n";
    for (int pass = 0; pass < 2; ++pass) {
      for (const RestoreFile& f : s.restoreFiles[pass]) {
        out += "  pass " + std::to_string(pass) + ": " + f.file +
               (f.macros.empty() ? "" : " (" + f.macros + ")") + "\n";
      }
    }
    sets = m.sets;
  }
  // The sets are shown from a copy after the mutex is released, so a slow show() holds up neither
  // the commands nor the save thread's next round.
  for (const auto& set : sets) out += set->show(level);
  return out;
}

}  // namespace kv::autosave
