// Helpers for the tests of the common record types: a host with base.dbd
// only, text puts as dbpf makes them, and the alarm state as text.
#pragma once

#include <string>
#include <vector>

#include "dbCommon.h"
#include "recSup.h"
#include "test_host.h"

namespace kv::test {

// A record support routine as its type (the table slots are untyped).
template <class F>
F routine(RECSUPFUN f) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(f));
}

class RecordsHost : public TestHost {
 public:
  RecordsHost() : TestHost(false, false) {}
  explicit RecordsHost(bool withKelVox) : TestHost(withKelVox, false) {}

  // The demo application's routines (waveStats, strJoin, waveGen, ...),
  // for kelVox records among the common types.
  void loadDemoRoutines() {
    Status s = dlload(libPath("libdemo.so"));
    if (!s.ok()) ADD_FAILURE() << s.message();
    loadDbd("function(waveGen)\nfunction(waveStats)\nfunction(strJoin)\n");
  }
  // Loads the records and starts the IOC.
  void start(const std::string& db, const std::string& macros = "") {
    loadRecords(db, macros);
    init();
  }
  // A put from text, as dbpf makes it; the status.
  long putText(const std::string& pv, const std::vector<std::string>& values) {
    Status s = putFieldText(pv, values);
    return s.ok() ? 0 : s.code();
  }
  long putText(const std::string& pv, const std::string& value) {
    return putText(pv, std::vector<std::string>{value});
  }
  std::string text(const std::string& pv) {
    std::vector<std::string> v;
    Status s = getFieldText(pv, &v);
    if (!s.ok()) return "<" + s.message() + ">";
    return v.empty() ? "" : v[0];
  }
  // "STAT/SEVR", e.g. "HIGH/MINOR".
  std::string alarm(const std::string& record) {
    return text(record + ".STAT") + "/" + text(record + ".SEVR");
  }
  double num(const std::string& pv) { return get<double>(pv); }
};

}  // namespace kv::test
