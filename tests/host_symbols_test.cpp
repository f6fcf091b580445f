// What the host library exports, and how libca's copy of the platform's
// common library binds beside it: only the platform services and the C++ API
// leave libkvIoc, and libca and its common library never bind to the host's
// names (nor the host to theirs).
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

std::set<std::string> exportedNames(const std::string& library) {
  std::set<std::string> names;
  std::istringstream in(run("nm -D --defined-only " + library));
  std::string address, kind, name;
  while (in >> address >> kind >> name) names.insert(name);
  return names;
}

std::string demangled(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && text ? text.get() : name;
}

TEST(HostSymbols, OnlyPlatformServicesAndTheCxxApiAreExported) {
  const std::set<std::string> services = {"dbGet",
                                          "dbGetField",
                                          "dbGetFieldIndex",
                                          "dbGetLinkValue",
                                          "dbGetNelements",
                                          "dbIsLinkConnected",
                                          "dbLoadDatabase",
                                          "dbLoadRecords",
                                          "dbNameToAddr",
                                          "dbProcess",
                                          "dbPut",
                                          "dbPutField",
                                          "dbPutLinkValue",
                                          "dbScanLock",
                                          "dbScanUnlock",
                                          "db_post_events",
                                          "epicsTimeGetCurrent",
                                          "iocInit",
                                          "recGblFwdLink",
                                          "recGblGetPrec",
                                          "recGblGetTimeStamp",
                                          "recGblInitConstantLink",
                                          "recGblRecordError",
                                          "recGblResetAlarms",
                                          "recGblSetSevr",
                                          "registryFunctionAdd",
                                          "registryFunctionFind",
                                          "scanOnce"};
  const std::set<std::string> names = exportedNames(KV_LIB_DIR "/libkvIoc.so");
  ASSERT_FALSE(names.empty()) << "nm found nothing in libkvIoc.so";
  std::set<std::string> plain;
  for (const std::string& name : names) {
    if (name.rfind("_Z", 0) != 0) {
      plain.insert(name);
      continue;
    }
    const std::string text = demangled(name);
    EXPECT_TRUE(text.rfind("kv::", 0) == 0 || text.find(" for kv::") != std::string::npos)
        << "exported outside the C++ API: " << text;
  }
  EXPECT_EQ(plain, services);
}

TEST(HostSymbols, TheLinkClientModuleExportsItsEntryOnly) {
  const std::set<std::string> names = exportedNames(KV_LIB_DIR "/kvCaLink.so");
  if (names.empty()) GTEST_SKIP() << "kvCaLink.so not built (libca-dev missing)";
  EXPECT_EQ(names, std::set<std::string>{"kvCaLinkApi"});
}

TEST(HostSymbols, LibcaAndItsCommonLibraryBindToThemselves) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the address sanitizer refuses deep binding";
#endif
  if (exportedNames(KV_LIB_DIR "/kvCaLink.so").empty()) GTEST_SKIP() << "kvCaLink.so not built";
  const std::string base = ::testing::TempDir() + "host_symbols_" + std::to_string(getpid());
  std::ofstream(base + ".db") << "record(kelVox, \"s:in\") { field(INPA, \"s:absent CA\") }\n";
  const std::string trace = base + ".ld";
  run("EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1 EPICS_CA_SERVER_PORT=1 "
      "EPICS_CAS_SERVER_PORT=" +
      std::to_string(30000 + getpid() % 20000) + " LD_DEBUG=bindings LD_DEBUG_OUTPUT=" + trace +
      " timeout 30 " KV_BIN_DIR "/kvioc -x 'dlload " KV_LIB_DIR "/libkelVox.so; dlload " KV_LIB_DIR
      "/libdemo.so; dbLoadDatabase(\"demo.dbd\", \"" KV_DBD_DIR ":" KV_SOURCE_DIR
      "/src/rec:" KV_SOURCE_DIR
      "/examples/demo\"); "
      "dbLoadRecords(\"" +
      base + ".db\"); iocInit; epicsThreadSleep 0.3' </dev/null >/dev/null 2>&1");
  std::remove((base + ".db").c_str());
  const std::string bindings = run("cat " + trace + ".* 2>/dev/null; rm -f " + trace + ".*");
  ASSERT_NE(bindings.find("libca.so"), std::string::npos) << "libca was not loaded";
  // Threads interleave the trace, so bindings are matched, not lines.
  const std::regex binding(R"(binding file (\S+) \[\d+\] to (\S+) \[\d+\]: \w+ symbol `([^']+)')");
  int ownTime = 0;
  for (std::sregex_iterator it(bindings.begin(), bindings.end(), binding), end; it != end; ++it) {
    const std::string from = (*it)[1], to = (*it)[2], symbol = (*it)[3];
    const bool fromEpics =
        from.find("libCom.so") != std::string::npos || from.find("libca.so") != std::string::npos;
    EXPECT_FALSE(fromEpics && to.find("libkvIoc.so") != std::string::npos) << it->str();
    EXPECT_FALSE(from.find("libkvIoc.so") != std::string::npos &&
                 to.find("libCom.so") != std::string::npos)
        << it->str();
    if (fromEpics && to.find("libCom.so") != std::string::npos && symbol == "epicsTimeGetCurrent") {
      ++ownTime;
    }
  }
  EXPECT_GT(ownTime, 0) << "libca's common library did not bind epicsTimeGetCurrent to itself";
}

}  // namespace
