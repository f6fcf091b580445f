// What a circuit needs of the process variables it serves. The bridge to the
// database implements it; tests and the fuzzer implement it on fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dbr.h"

namespace kv::ca {

// Who is on the other end of a circuit. Channel Access has no
// authentication: user and host are what the client states. Only address
// is known for sure, and it is what host rules are matched against.
struct ClientIdentity {
  std::string user;
  std::string host;
  std::uint32_t address = 0;  // IPv4 of the peer, host order
};

// One subscription's queue of updates. Its notify (given to subscribe) runs
// in whatever thread posted the update and must only wake the circuit. It
// runs after the update can be taken by next() and after a full fence (or a
// lock next() also takes): the circuit's notify looks at its own flag with
// a plain load before it claims the subscription.
// How many updates a subscription's queue holds at most, for updates of
// updateBytes each: deep for scalars, a few for big arrays (every queued
// update may be a copy of the whole array). The circuit charges each
// subscription this many updates against its byte budget.
inline std::size_t queueDepth(std::size_t updateBytes) {
  constexpr std::size_t kQueueBytes = 4u << 20;
  const std::size_t depth = kQueueBytes / (updateBytes ? updateBytes : 1);
  return depth < 4 ? 4 : depth > 64 ? 64 : depth;
}

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Takes the oldest queued update (with latestOnly, the newest, dropping the
  // rest) in the subscription's type and count. status: ECA_NORMAL, or the
  // failure to carry with a zero-filled value. False when none is queued.
  virtual bool next(bool latestOnly, DbrValue* value, std::uint32_t* status) = 0;
  // Updates a newer one replaced in the queue before they were taken (any
  // thread).
  virtual std::uint64_t superseded() const { return 0; }
};

class Channel {
 public:
  virtual ~Channel() = default;
  virtual const std::string& name() const = 0;
  virtual std::uint16_t nativeType() const = 0;    // dbr::Base
  virtual std::uint32_t elementCount() const = 0;  // the largest count
  // The count a read of count 0 would give now.
  virtual std::uint32_t currentCount() = 0;
  // kRightRead | kRightWrite as they stand now for who.
  virtual std::uint32_t rights(const ClientIdentity& who) = 0;
  // Reads count elements (0: the current count) as type. Returns an ECA
  // status; value is complete only on ECA_NORMAL.
  virtual std::uint32_t read(std::uint16_t type, std::uint32_t count, DbrValue* value) = 0;
  // Writes count elements of type (value holds them in host order).
  virtual std::uint32_t write(std::uint16_t type, std::uint32_t count, const DbrValue& value) = 0;
  // A subscription for posts sharing a bit with mask; its first update (the
  // current value) is queued at once. Null with *status set on failure.
  virtual std::unique_ptr<Monitor> subscribe(std::uint16_t type, std::uint32_t count,
                                             std::uint16_t mask, std::function<void()> notify,
                                             std::uint32_t* status) = 0;
  // notify runs (in any thread) whenever this channel's access may have
  // changed; the circuit then asks rights() again.
  virtual void watchAccess(std::function<void()> notify) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // For searches: whether open(name) would succeed.
  virtual bool exists(const std::string& name) = 0;
  // Null for a name this provider does not serve.
  virtual std::unique_ptr<Channel> open(const std::string& name) = 0;
  // Changes whenever rights may have changed for every channel (new access
  // rules): circuits then ask each channel again.
  virtual std::uint64_t accessGeneration() const = 0;
};

}  // namespace kv::ca
