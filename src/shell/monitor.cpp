/*
 * Keeps one subscription per monitored field and prints its events as lines of text. A
 * subscription's notify only raises a flag; the printer thread wakes on it, pops the queued events
 * of every entry, formats them and writes them to the console. Commands can do the same printing
 * on their own thread through drain, remove and removeAll. mutex_ guards the entries and stays
 * held while they print, whereas the wake-up flags have their own lock, so a notify never waits
 * for output.
 */
#include "monitor.h"

#include "caeventmask.h"
#include "dbAccess.h"
#include "dbd_model.h"
#include "field_text.h"

namespace kv::shell {

namespace {

constexpr std::size_t kQueueCapacity = 256;
constexpr std::size_t kNameWidth = 30;

// Choice texts in menu order, so a choice's value is its index. An unknown menu gives an empty
// list, and nameOf then shows the bare number.
std::vector<std::string> menuTexts(const char* menuName) {
  std::vector<std::string> texts;
  if (const kv::dbd::Menu* menu = kv::definitions().findMenu(menuName)) {
    for (const auto& choice : menu->choices) texts.push_back(choice.text);
  }
  return texts;
}

std::string nameOf(const std::vector<std::string>& names, unsigned index) {
  return index < names.size() ? names[index] : std::to_string(index);
}

}  // namespace

std::string monitorLine(const std::string& pv, const EventCopy& event,
                        const std::vector<std::string>& choices,
                        const std::vector<std::string>& statNames,
                        const std::vector<std::string>& sevrNames) {
  std::string line = pv;
  // Pads short names to a common column; a name of 30 characters or more is kept whole, with just
  // the one blank after it.
  line.append(line.size() < kNameWidth ? kNameWidth - line.size() : 0, ' ');
  line += " " + formatTimeStamp(event.time) + " ";
  std::vector<std::string> elements = eventElements(event, choices);
  if (elements.size() == 1) {
    line += elements[0];
  } else {
    // The count comes first: "1" and "2" print as "2 1 2", an empty array as "0".
    line +=
        std::to_string(elements.size()) + (elements.empty() ? "" : " ") + joinElements(elements);
  }
  if (event.stat != 0 || event.sevr != 0) {
    line += " " + nameOf(statNames, event.stat) + " " + nameOf(sevrNames, event.sevr);
  }
  return line;
}

Monitors::Monitors(Console& console) : console_(console) {}

Monitors::~Monitors() { stop(); }

Status Monitors::add(const std::string& pv, unsigned mask) {
  dbAddr addr{};
  Status status = lookUp(pv, &addr);
  if (!status.ok()) return status;
  Entry entry;
  entry.choices = menuChoices(addr);
  entry.statNames = menuTexts("menuAlarmStat");
  entry.sevrNames = menuTexts("menuAlarmSevr");
  entry.subscription = kv::subscribe(pv, mask, &status, kQueueCapacity, true);
  if (!status.ok()) return status;
  if (!entry.subscription) return Status::Error(S_db_notFound, pv + ": cannot subscribe");
  entry.subscription->setNotify([this] { wakePrinter(false); });
  {
    kv::MutexLock lock(mutex_);
    auto it = entries_.find(pv);
    if (it != entries_.end()) it->second.subscription->cancel();
    entries_[pv] = std::move(entry);
  }
  if (!printer_.joinable()) printer_ = std::thread([this] { printerLoop(); });
  // The current value was queued before the notify was set.
  wakePrinter(false);
  return Status::Ok();
}

bool Monitors::remove(const std::string& pv) {
  kv::MutexLock lock(mutex_);
  auto it = entries_.find(pv);
  if (it == entries_.end()) return false;
  printPending(pv, it->second, false);
  it->second.subscription->cancel();
  entries_.erase(it);
  return true;
}

void Monitors::removeAll() {
  kv::MutexLock lock(mutex_);
  for (auto& [pv, entry] : entries_) {
    printPending(pv, entry, false);
    entry.subscription->cancel();
  }
  entries_.clear();
}

// removeAll has released mutex_ by the time of the join; holding it there would deadlock with a
// printer waiting for it in drainFrom. A second call, as from the destructor, finds nothing left
// to join.
void Monitors::stop() {
  removeAll();
  wakePrinter(true);
  if (printer_.joinable()) printer_.join();
}

std::vector<std::string> Monitors::names() {
  kv::MutexLock lock(mutex_);
  std::vector<std::string> list;
  for (const auto& entry : entries_) list.push_back(entry.first);
  return list;
}

void Monitors::drain() { drainFrom(false); }

void Monitors::drainFrom(bool printerThread) {
  kv::MutexLock lock(mutex_);
  for (auto& [pv, entry] : entries_) printPending(pv, entry, printerThread);
}

void Monitors::printPending(const std::string& pv, Entry& entry, bool printerThread) {
  std::string text;
  std::shared_ptr<const EventCopy> event;
  while (entry.subscription->pop(&event, 0.0)) {
    if (event) {
      text += monitorLine(pv, *event, entry.choices, entry.statNames, entry.sevrNames) + "\n";
    }
  }
  std::uint64_t dropped = entry.subscription->dropped();
  // dropped() is a running total, so only the increase is reported: 5 reported earlier and 8 now
  // prints "3 events dropped".
  if (dropped != entry.dropped) {
    text += pv + ": " + std::to_string(dropped - entry.dropped) + " events dropped\n";
    entry.dropped = dropped;
  }
  if (text.empty()) return;
  if (printerThread) {
    console_.printFromOwnThread(text);
  } else {
    console_.print(text);
  }
}

// The flags change only under wakeMutex_, so a wake-up cannot fall between
// the printer's check and its wait: the printer sleeps until there is work.
void Monitors::wakePrinter(bool stop) {
  {
    kv::MutexLock lock(wakeMutex_);
    signalled_ = true;
    if (stop) stop_ = true;
  }
  wake_.notifyOne();
}

void Monitors::printerLoop() {
  for (;;) {
    {
      kv::MutexLock lock(wakeMutex_);
      while (!signalled_ && !stop_) wake_.wait(lock);
      // Stop wins over a pending signal; stop() has already printed what was queued through
      // removeAll.
      if (stop_) return;
      // Cleared before draining, so an event that arrives during the drain sets it again and gets
      // another pass. Clearing it afterwards could lose that wake-up.
      signalled_ = false;
    }
    drainFrom(true);
  }
}

}  // namespace kv::shell
