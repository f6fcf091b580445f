// One client connection's protocol state: takes the bytes the client sent,
// checks each request against the channels and subscriptions it has opened,
// and produces the replies and subscription updates to send. No sockets: the
// caller moves bytes in and out and calls service() when woken.
//
// Threads: everything but the wake function runs in one thread (the
// connection's). Subscription and access notifications from other threads
// only queue work and call wake, which must not block.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "byte_queue.h"
#include "dbr.h"
#include "messages.h"
#include "mutex.h"
#include "provider.h"

namespace kv::ca {

struct CircuitConfig {
  std::uint16_t tcpPort = kDefaultServerPort;  // for searches over TCP
  std::size_t maxPayload = 64u << 20;          // largest request or reply
  // What the circuit may make the server hold: output waiting to be sent
  // and what its subscriptions may queue. 0: twice maxPayload (one reply
  // being written and as much again waiting).
  std::size_t budget = 0;
  std::size_t maxChannels = 1u << 20;
  std::size_t maxSubscriptions = 1u << 20;
};

// A snapshot for casr.
struct CircuitReport {
  ClientIdentity identity;
  std::uint16_t clientMinor = 0;
  bool eventsOn = true;
  std::uint64_t updatesSent = 0;
  std::uint64_t updatesSuperseded = 0;  // replaced in a queue by a newer update
  struct ChannelInfo {
    std::string name;
    std::uint32_t rights = 0;
    std::size_t subscriptions = 0;
  };
  std::vector<ChannelInfo> channels;
  std::size_t subscriptions = 0;
};

class Circuit {
 public:
  Circuit(Provider& provider, std::uint32_t peerAddress, std::function<void()> wake,
          CircuitConfig config = {});
  ~Circuit();
  Circuit(const Circuit&) = delete;
  Circuit& operator=(const Circuit&) = delete;

  // Queues the server's VERSION, the first thing a client hears.
  void start();

  // Incoming bytes: either receive(), or receiveBuffer(n) to read straight
  // into the circuit followed by received(k). Handles every complete
  // request. False: close the connection once the output is sent (a request
  // the stream cannot recover from).
  bool receive(const std::uint8_t* data, std::size_t n);
  std::uint8_t* receiveBuffer(std::size_t n);
  bool received(std::size_t k);

  // Requests are handled only while the output is within the budget: past
  // it the rest wait, unread, and the caller should read no more from the
  // client. Once the output has drained below half the budget,
  // resumeRequests() handles them (false as for received()).
  bool requestsPaused() const { return paused_; }
  bool canResume() const { return paused_ && pendingOutput() < budget_ / 2; }
  bool resumeRequests();
  std::size_t budget() const { return budget_; }

  // Adds queued subscription updates and changed access rights to the
  // output while it holds fewer than budget bytes.
  void service(std::size_t budget);
  // True when service() has something to do: updates waiting (also those
  // posted since the last service), a payload being written, or rights to
  // check. The connection must not sleep while this holds and its output
  // has room.
  bool hasPendingWork() const;

  // Bytes ready to send. A payload of more than kStreamAbove bytes is
  // written into it piece by piece by service() as it drains, so that
  // encoding overlaps sending.
  ByteQueue& output() { return out_; }
  // Everything still to send: the output, what waits behind a payload being
  // written, and the rest of that payload.
  std::size_t pendingOutput() const;

  static constexpr std::size_t kStreamAbove = 1u << 20;

  CircuitReport report() const;

 private:
  struct ChannelEntry {
    std::uint32_t cid = 0;
    std::uint32_t sid = 0;
    std::unique_ptr<Channel> channel;
    std::uint32_t rights = 0;
    std::set<std::uint32_t> subids;
  };
  struct SubEntry {
    std::uint32_t subid = 0;
    std::uint32_t sid = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::unique_ptr<Monitor> monitor;
    std::shared_ptr<std::atomic<bool>> queued;  // already in the ready list
    std::size_t charge = 0;                     // bytes against the budget
  };
  struct Stream {
    bool active = false;
    const DbrLayout* layout = nullptr;
    DbrValue value;
    std::uint32_t next = 0;  // the next element to encode
  };
  struct WorkItem {
    std::uint32_t subid;
    bool latestOnly;
  };
  // Shared with the notify closures, which may run after the circuit is gone.
  // The list the circuit takes from sits on a line of its own: off the
  // shared pointer's counts, which every notify's weak lock reads.
  struct Wakeups {
    alignas(64) Mutex mutex;
    std::vector<std::uint32_t> ready GUARDED_BY(mutex);  // subscriptions with new updates
    alignas(64) std::atomic<bool> accessChanged{false};
    std::function<void()> wake;  // set before any notify can run
  };

  bool handleMessages();
  void dispatch(const Header& h, const std::uint8_t* payload);
  void onVersion(const Version& m);
  void onSearch(const SearchRequest& m);
  void onCreateChan(const CreateChanRequest& m);
  void onReadNotify(const Header& h, const ReadNotifyRequest& m);
  void onWrite(const Header& h, std::uint16_t type, std::uint32_t count, std::uint32_t sid,
               const std::vector<std::uint8_t>& data, bool notify, std::uint32_t ioid);
  void onEventAdd(const Header& h, const EventAddRequest& m);
  void onEventCancel(const Header& h, const EventCancelRequest& m);
  void onEventsOn();
  void onClearChannel(const Header& h, const ClearChannel& m);

  ChannelEntry* findChannel(std::uint32_t sid);
  // The channel of a read or a subscription whose type and count it can
  // serve; null, with the error sent to the client, otherwise.
  ChannelEntry* readableChannel(const Header& h, std::uint32_t sid, std::uint16_t type,
                                std::uint32_t count);
  void removeSubscription(std::uint32_t subid);
  void recheckRights();
  void takeReady();
  // Sends what the subscription has queued; false when it stopped at budget.
  bool drain(SubEntry& sub, bool latestOnly, std::size_t budget);

  void continueStream(std::size_t budget);
  // Where a new message goes: behind a payload still being written.
  ByteQueue& sink() { return stream_.active ? deferred_ : out_; }
  void send(const ServerMessage& m);
  void sendError(const Header& request, std::uint32_t cid, std::uint32_t status,
                 const std::string& text);
  // Whether a reply of count elements of layout is one the client takes.
  bool fits(const DbrLayout& layout, std::uint32_t count) const;
  // A reply or update with a DBR payload, written straight into the output.
  // False (and an ERROR sent instead) when it exceeds what the client takes.
  bool sendData(const Header& request, std::uint16_t command, std::uint16_t type,
                std::uint32_t param1, std::uint32_t param2, DbrValue&& value);

  Provider& provider_;
  CircuitConfig config_;
  std::size_t budget_;
  bool paused_ = false;
  std::size_t subscriptionBytes_ = 0;  // charged by the subscriptions
  Framer framer_;
  ByteQueue out_;
  Stream stream_;
  ByteQueue deferred_;
  std::vector<std::uint8_t> scratch_;
  std::shared_ptr<Wakeups> wakeups_;
  std::vector<std::uint32_t> readyTaken_;  // the list takeReady last took
  ClientIdentity identity_;
  std::atomic<std::uint16_t> clientMinor_{kMinorVersion};
  std::uint64_t accessGeneration_ = 0;
  std::atomic<bool> eventsOn_{true};
  std::uint32_t nextSid_ = 1;
  std::deque<WorkItem> work_;
  std::set<std::uint32_t> held_;  // subscriptions with updates while events are off
  std::atomic<std::uint64_t> updatesSent_{0};

  // Written only by the connection's thread, always under tablesMutex_;
  // report() reads them from other threads under it, and the connection's
  // thread reads them without it. (A single writer reading without its lock
  // is more than GUARDED_BY says, so these two carry no annotation.)
  mutable Mutex tablesMutex_;
  std::unordered_map<std::uint32_t, ChannelEntry> channels_;  // by SID
  std::unordered_map<std::uint32_t, SubEntry> subs_;          // by subscription ID
};

}  // namespace kv::ca
