// What the Channel Access fuzz targets check in a circuit's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "core/circuit.h"
#include "fuzz_support.h"

namespace kv::ca {

// Commands libca accepts from a server over TCP.
inline const std::set<std::uint16_t> kTcpCommands = {
    kVersion,    kEventAdd,    kSearch,       kReadSync, kError,        kClearChannel, kReadNotify,
    kCreateChan, kWriteNotify, kAccessRights, kEcho,     kCreateChFail, kServerDisconn};

// Takes everything a circuit has to send, checking that it frames exactly:
// whole messages, payloads padded to 8, only commands libca accepts over
// TCP, a data payload of exactly the size its type and count call for, and
// no ERROR longer than maxError bytes.
inline void checkCircuitOutput(ByteQueue& out, const std::string& input, std::size_t maxError) {
  std::size_t at = 0;
  while (at < out.size()) {
    Header h;
    const std::size_t n = readHeader(out.data() + at, out.size() - at, &h);
    if (n == 0 || h.payloadSize > out.size() - at - n) {
      kv::fuzz::fail("circuit output does not frame", input);
    }
    if (h.payloadSize % 8 != 0) kv::fuzz::fail("payload not padded to 8", input);
    if (!kTcpCommands.count(h.command)) {
      kv::fuzz::fail("command libca drops the circuit for", input, std::to_string(h.command));
    }
    const bool data = h.command == kReadNotify || (h.command == kEventAdd && h.payloadSize);
    if (data) {
      const DbrLayout* layout = dbrLayout(h.dataType);
      if (!layout || payloadSize(*layout, h.dataCount) != h.payloadSize) {
        kv::fuzz::fail("data payload of the wrong size", input,
                       "type " + std::to_string(h.dataType) + " count " +
                           std::to_string(h.dataCount) + " payload " +
                           std::to_string(h.payloadSize));
      }
    }
    if (h.command == kError && h.payloadSize > maxError) {
      kv::fuzz::fail("an error message of " + std::to_string(h.payloadSize) + " bytes", input);
    }
    ServerMessage m;
    if (decodeServerMessage(h, out.data() + at + n, &m) != DecodeStatus::kOk) {
      kv::fuzz::fail("circuit output does not decode", input);
    }
    at += n + h.payloadSize;
  }
  out.consume(at);
}

}  // namespace kv::ca
