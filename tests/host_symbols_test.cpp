// What the host library exports, and the one common library of the process:
// only the platform services and the C++ API leave libkvIoc, it defines none
// of libCom's names, and libca and a routine library linked with libCom bind
// to the host's copy.
#include <cxxabi.h>
#include <dlfcn.h>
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
#include <vector>

#include "errlog.h"
#include "host.h"
#include "scratch_dir.h"

namespace {

// Runs the command through the shell and returns its standard output. The exit status is dropped
// and a failed popen also gives an empty string, so callers must judge success by the text.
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

// Relies on nm printing three words for each defined symbol, such as "0000000000012340 T dbGet";
// undefined symbols have no address and would throw the word-by-word reading out of step, hence
// --defined-only. A library that does not exist gives an empty set.
std::set<std::string> exportedNames(const std::string& library) {
  std::set<std::string> names;
  std::istringstream in(run("nm -D --defined-only " + library));
  std::string address, kind, name;
  while (in >> address >> kind >> name) names.insert(name);
  return names;
}

std::string demangled(const std::string& name) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, which the caller must release with free and not
  // delete.
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  // A name that does not demangle comes back unchanged. The result is copied into a string before
  // the buffer is freed.
  return status == 0 && text ? text.get() : name;
}

// Splits the exports in two: C names must match the list exactly, while mangled C++ names need
// only belong to namespace kv.
TEST(HostSymbols, OnlyPlatformServicesAndTheCxxApiAreExported) {
  const std::set<std::string> services = {"callbackCancelDelayed",
                                          "callbackRequest",
                                          "callbackRequestDelayed",
                                          "callbackRequestProcessCallback",
                                          "callbackRequestProcessCallbackDelayed",
                                          "callbackSetProcess",
                                          "callbackSetQueueSize",
                                          "dbGet",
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
                                          "dbScanPassive",
                                          "dbScanUnlock",
                                          "db_post_events",
                                          "iocInit",
                                          "recGblDbaddrError",
                                          "recGblFwdLink",
                                          "recGblGetAlarmDouble",
                                          "recGblGetControlDouble",
                                          "recGblGetGraphicDouble",
                                          "recGblGetPrec",
                                          "recGblGetTimeStamp",
                                          "recGblInitConstantLink",
                                          "recGblRecSupError",
                                          "recGblRecordError",
                                          "recGblResetAlarms",
                                          "recGblTSELwasModified",
                                          "registryFunctionAdd",
                                          "registryFunctionFind",
                                          "scanOnce"};
  const std::set<std::string> names = exportedNames(KV_LIB_DIR "/libkvIoc.so");
  // Stops here when nm gave nothing, which would otherwise show up as every service missing.
  ASSERT_FALSE(names.empty()) << "nm found nothing in libkvIoc.so";
  std::set<std::string> plain;
  for (const std::string& name : names) {
    // "_Z" starts each mangled C++ name under the Itanium ABI, so whatever lacks it is a plain C
    // name.
    if (name.rfind("_Z", 0) != 0) {
      plain.insert(name);
      continue;
    }
    const std::string text = demangled(name);
    // The second form lets through what the compiler emits for a class, such as "vtable for kv::X"
    // or "typeinfo for kv::X", which does not begin with the namespace.
    EXPECT_TRUE(text.rfind("kv::", 0) == 0 || text.find(" for kv::") != std::string::npos)
        << "exported outside the C++ API: " << text;
  }
  // Equality of sets works both ways: a new C export fails the test just as a lost one does, so
  // the list must change along with the library's interface.
  EXPECT_EQ(plain, services);
}

TEST(HostSymbols, TheLinkClientModuleExportsItsEntryOnly) {
  const std::set<std::string> names = exportedNames(KV_LIB_DIR "/kvCaLink.so");
  // An empty set is taken to mean that the optional module was not built, so the test is skipped
  // and not failed.
  if (names.empty()) GTEST_SKIP() << "kvCaLink.so not built (libca-dev missing)";
  EXPECT_EQ(names, std::set<std::string>{"kvCaLinkApi"});
}

// Distinct files mapped into this process whose name contains part.
std::vector<std::string> loadedObjects(const std::string& part) {
  // One library is usually mapped in several segments, each with its own line in maps; the set
  // reduces them to one path.
  std::set<std::string> files;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The path is the last column and starts at the first slash. Anonymous mappings and entries
    // such as [heap] have none and are passed over.
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(part, slash) != std::string::npos) {
      files.insert(line.substr(slash));
    }
  }
  return {files.begin(), files.end()};
}

TEST(HostSymbols, TheHostDefinesNoNameOfTheCommonLibrary) {
  // Taking the path from the running process makes nm read the very libCom this program uses, and
  // not another one installed on the machine.
  const std::vector<std::string> com = loadedObjects("libCom.so");
  ASSERT_EQ(com.size(), 1u) << "the test program should hold exactly one libCom";
  const std::set<std::string> comNames = exportedNames(com[0]);
  // Guards the loop below, which would pass without comparing anything useful if nm had failed and
  // comNames were empty.
  ASSERT_GT(comNames.count("epicsTimeGetCurrent"), 0u) << com[0];
  for (const std::string& name : exportedNames(KV_LIB_DIR "/libkvIoc.so")) {
    EXPECT_EQ(comNames.count(name), 0u) << "libkvIoc.so defines libCom's " << demangled(name);
  }
  // readelf shows a needed library as "Shared library: [libCom.so...]". Leaving out the closing
  // bracket lets any version suffix match.
  EXPECT_NE(run("readelf -d " KV_LIB_DIR "/libkvIoc.so").find("[libCom.so"), std::string::npos)
      << "libkvIoc.so does not link libCom";
}

// An errlog listener: pvt is the pointer given at registration, here the vector that gathers a
// copy of each message.
void collect(void* pvt, const char* message) {
  static_cast<std::vector<std::string>*>(pvt)->push_back(message);
}

// The listener is registered with the test program's libCom and the message is sent from the
// loaded library. A second copy of libCom would have its own listener list, and the message would
// not arrive.
TEST(HostSymbols, ARoutineLibraryLinkedWithTheCommonLibrarySharesTheHostsCopy) {
  ASSERT_TRUE(kv::dlload(KV_LIB_DIR "/libkvComUser.so").ok());
  EXPECT_EQ(loadedObjects("libCom.so").size(), 1u);
  // RTLD_DEFAULT searches the global scope, so this lookup also depends on dlload having made the
  // library's symbols global.
  auto log = reinterpret_cast<void (*)(const char*)>(dlsym(RTLD_DEFAULT, "comUserLog"));
  ASSERT_NE(log, nullptr);
  std::vector<std::string> messages;
  errlogAddListener(collect, &messages);
  log("one errlog");
  // The listener holds the address of a local vector and so must be removed before the test
  // returns. The result counts the removed listeners, here just this one.
  EXPECT_EQ(errlogRemoveListeners(collect, &messages), 1);
  EXPECT_EQ(messages, std::vector<std::string>{"comUser: one errlog\n"});
}

// kvioc with a CA link: libca's references to common-library names all bind
// to the one libCom of the process, and libca binds nothing to libkvIoc.
TEST(HostSymbols, LibcaBindsToTheHostsCommonLibrary) {
  if (exportedNames(KV_LIB_DIR "/kvCaLink.so").empty()) GTEST_SKIP() << "kvCaLink.so not built";
  const kv::test::ScratchDir scratch("kv-symbols");
  const std::string base = scratch.file("libca");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before kvioc reads it.
  std::ofstream(base + ".db") << "record(kelVox, \"s:in\") { field(INPA, \"s:absent CA\") }\n";
  const std::string trace = base + ".ld";
  // Channel searches go to the loopback address only. The server port is derived from the process
  // id, to make clashes between parallel runs unlikely: pid 51234 gives 30000 + 11234 = 41234. The
  // timeout ends a kvioc that hangs, and the short sleep gives the link time to start before exit.
  run("EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1 EPICS_CA_SERVER_PORT=1 "
      "EPICS_CAS_SERVER_PORT=" +
      std::to_string(30000 + getpid() % 20000) + " LD_DEBUG=bindings LD_DEBUG_OUTPUT=" + trace +
      " timeout 30 " KV_BIN_DIR "/kvioc -x 'dlload " KV_LIB_DIR
      "/libkelVox.so; dbLoadDatabase(\"base.dbd\", \"" KV_DBD_DIR
      "\"); dbLoadDatabase(\"kelVoxRecord.dbd\", \"" KV_DBD_DIR ":" KV_SOURCE_DIR
      "/src/rec\"); dbLoadRecords(\"" +
      base + ".db\"); iocInit; epicsThreadSleep 0.3' </dev/null >/dev/null 2>&1");
  // The dynamic loader adds the process id to the LD_DEBUG_OUTPUT name and writes one file per
  // process, so all of them are read together.
  const std::string bindings = run("cat " + trace + ".* 2>/dev/null");
  ASSERT_NE(bindings.find("libca.so"), std::string::npos) << "libca was not loaded";
  // Threads interleave the trace, so bindings are matched, not lines.
  const std::regex binding(R"(binding file (\S+) \[\d+\] to (\S+) \[\d+\]: \w+ symbol `([^']+)')");
  std::set<std::string> comFiles;
  int libcaToCom = 0;
  for (std::sregex_iterator it(bindings.begin(), bindings.end(), binding), end; it != end; ++it) {
    const std::string from = (*it)[1], to = (*it)[2], symbol = (*it)[3];
    // Bindings from any object count here, not just libca's, so a second libCom used by anything
    // in the process would add another path to the set.
    if (to.find("libCom.so") != std::string::npos) comFiles.insert(to);
    const bool fromLibca = from.find("libca.so") != std::string::npos;
    EXPECT_FALSE(fromLibca && to.find("libkvIoc.so") != std::string::npos) << it->str();
    if (fromLibca && to.find("libCom.so") != std::string::npos && symbol.rfind("epics", 0) == 0) {
      ++libcaToCom;
    }
  }
  EXPECT_EQ(comFiles.size(), 1u) << "objects bound to as libCom: " << comFiles.size();
  // A count of zero would mean that the trace or the pattern matched nothing for libca, and the
  // check in the loop would then have passed without testing it.
  EXPECT_GT(libcaToCom, 0) << "libca bound none of the common library's epics* names to libCom";
}

}  // namespace
