// The Channel Access circuit on the real database bridge: a TCP byte stream
// from a client that never reads its replies, against a running host with
// records of large arrays (800,000 bytes of doubles, 100,000 chars), a
// scalar and a string, processed between reads. Byte 0 sets where the
// stream is cut into reads and how often the records process.
// Properties besides "nothing crashes, no undefined behaviour, no leak":
//  - what the circuit holds (its output and the queues of its
//    subscriptions) stays within a bound proportional to its budget, and so
//    does the heap: the circuit stops taking requests past its budget and
//    takes the rest only as its output drains;
//  - every message the circuit sends frames, and every error it sends
//    (and every line the host reports) is at most a few hundred bytes.
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "access/acf.h"
#include "bridge/db_provider.h"
#include "ca_output_check.h"
#include "core/circuit.h"
#include "dbAccess.h"
#include "fuzz_support.h"
#include "host.h"

namespace {

using namespace kv::ca;

constexpr std::size_t kMaxPayload = 1u << 20;
constexpr std::size_t kLongestLine = 400;  // a message "of a few hundred bytes"

std::string inputText(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

std::string* lastLongLine = nullptr;

void processAll() {
  for (const char* name : {"fz:wave", "fz:text", "fz:ai", "fz:str"}) {
    dbCommon* rec = kv::findRecord(name);
    if (!rec) continue;
    dbScanLock(rec);
    dbProcess(rec);
    dbScanUnlock(rec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const auto& entry : std::filesystem::directory_iterator(KV_DBD_DIR)) {
    if (entry.is_regular_file() && entry.path().extension() == ".dbd")
      kv::fuzz::addSourceFile(entry.path().string());
  }
  lastLongLine = new std::string;
  kv::setErrorSink([](const std::string& line) {
    if (line.size() > kLongestLine && lastLongLine->empty()) *lastLongLine = line;
  });
  const std::string db = R"(
    record(waveform, "fz:wave") { field(FTVL, "DOUBLE") field(NELM, "100000") }
    record(waveform, "fz:text") { field(FTVL, "CHAR") field(NELM, "100000") }
    record(ai, "fz:ai") { field(VAL, "1.5") }
    record(stringin, "fz:str") { field(VAL, "text") }
  )";
  kv::Status st = kv::loadDatabase(kv::fuzz::fakePath("base.dbd"), kv::fuzz::kFakeDir);
  if (st.ok()) st = kv::loadRecordsText(db, "fuzz.db");
  if (st.ok()) st = kv::iocInit();
  if (!st.ok()) kv::fuzz::fail("the fuzz database does not start", "", st.message());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input = inputText(data, size);
  const std::size_t chunk = 1 + (data[0] >> 1);
  const unsigned processEvery = 1 + (data[0] & 7);
  ++data;
  --size;

  const std::size_t heapBefore = heapInUse();
  AccessPolicy policy;
  DbProvider provider(policy);
  CircuitConfig config;
  config.maxPayload = kMaxPayload;
  config.maxChannels = 64;
  config.maxSubscriptions = 256;
  {
    Circuit circuit(
        provider, 0x7F000001, [] {}, config);
    // Output, a payload being written, one request's reply past the
    // budget, and what the subscriptions may queue (charged within the
    // budget too).
    const std::size_t outputBound = circuit.budget() + kMaxPayload + 4096;
    const std::size_t heapBound = 4 * circuit.budget() + (8u << 20);
    circuit.start();
    auto check = [&] {
      if (circuit.pendingOutput() > outputBound) {
        kv::fuzz::fail("the circuit holds more than its budget allows", input,
                       std::to_string(circuit.pendingOutput()) + " bytes");
      }
      if (heapInUse() > heapBefore + heapBound) {
        kv::fuzz::fail("the heap grew past the circuit's budget", input,
                       std::to_string(heapInUse() - heapBefore) + " bytes");
      }
      if (!lastLongLine->empty())
        kv::fuzz::fail("a reported line is too long", input, *lastLongLine);
    };
    bool open = true;
    std::size_t at = 0;
    const std::size_t steps = size + 64;
    for (std::size_t step = 0; open && step < steps; ++step) {
      if (circuit.canResume()) {
        open = circuit.resumeRequests();
      } else if (!circuit.requestsPaused()) {
        if (at >= size) break;
        const std::size_t n = std::min(chunk, size - at);
        std::memcpy(circuit.receiveBuffer(n), data + at, n);
        at += n;
        open = circuit.received(n);
      }
      if (step % processEvery == 0) processAll();
      circuit.service(1u << 20);
      check();
      // The client reads only every fourth step: its output backs up.
      if (step % 4 == 3) checkCircuitOutput(circuit.output(), input, kLongestLine);
    }
    for (int drain = 0; drain < 1000 && circuit.hasPendingWork(); ++drain) {
      circuit.service(1u << 20);
      check();
      checkCircuitOutput(circuit.output(), input, kLongestLine);
    }
    checkCircuitOutput(circuit.output(), input, kLongestLine);
  }
  return 0;
}
