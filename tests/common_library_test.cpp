// The common library's text, time, list, parsing, configuration, macro,
// command, calculation, test-output and start-up interfaces, called through
// our headers into Debian's libCom: each check passes only when the
// declaration (signature, enum value, structure layout) matches it.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "ellLib.h"
#include "envDefs.h"
#include "epicsEvent.h"
#include "epicsMath.h"
#include "epicsMutex.h"
#include "epicsStdlib.h"
#include "epicsString.h"
#include "epicsThread.h"
#include "epicsTime.h"
#include "errlog.h"
#include "generalTime.h"
#include "initHooks.h"
#include "iocsh.h"
#include "macLib.h"
#include "postfix.h"
#define epicsStdioStdStreams  // gtest's own output keeps the C streams
#include "epicsStdio.h"
#include "epicsUnitTest.h"

namespace {

// Listener for errlog: pvt is the pointer given at registration, here the test's vector. The text
// is copied into a string, so the test can read it after the callback has returned.
void collect(void* pvt, const char* message) {
  static_cast<std::vector<std::string>*>(pvt)->push_back(message);
}

TEST(CommonLibrary, ErrlogReachesListenersWithItsSeverityNames) {
  std::vector<std::string> messages;
  errlogAddListener(collect, &messages);
  errlogPrintf("plain %d\n", 1);
  errlogSevPrintf(errlogMajor, "with severity %s\n", "major");
  errlogMessage("whole message\n");
  // errlog hands messages to listeners from its own thread, so the vector is complete only after
  // this flush. Reading it earlier would race with the callback.
  errlogFlush();
  // The function and pointer together identify the listener, and the result is the number removed.
  // This comes before the first ASSERT because a failed ASSERT returns from the test, and the
  // registration would then outlive the local vector it points to.
  EXPECT_EQ(errlogRemoveListeners(collect, &messages), 1);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "plain 1\n");
  EXPECT_NE(messages[1].find("major"), std::string::npos);
  EXPECT_NE(messages[1].find("with severity major"), std::string::npos);
  EXPECT_EQ(messages[2], "whole message\n");
  const char* names[] = {"info", "minor", "major", "fatal"};
  // The severity doubles as the index into names, so the loop also requires the enum to run from 0
  // to 3 in this order.
  for (int sev = errlogInfo; sev <= errlogFatal; ++sev) {
    EXPECT_STREQ(errlogGetSevEnumString(static_cast<errlogSevEnum>(sev)), names[sev]);
    EXPECT_STREQ(errlogSevEnumString[sev], names[sev]);
  }
}

TEST(CommonLibrary, TimeStampsConvertCompareAndFormat) {
  epicsTimeStamp t{};
  // One day after the EPICS epoch in POSIX seconds. The conversion subtracts the epoch offset,
  // which leaves 86400.
  ASSERT_EQ(epicsTimeFromTime_t(&t, time_t{POSIX_TIME_AT_EPICS_EPOCH} + 86400), epicsTimeOK);
  EXPECT_EQ(t.secPastEpoch, 86400u);
  EXPECT_EQ(t.nsec, 0u);
  time_t back = 0;
  ASSERT_EQ(epicsTimeToTime_t(&back, &t), epicsTimeOK);
  EXPECT_EQ(back, time_t{POSIX_TIME_AT_EPICS_EPOCH} + 86400);

  struct tm gm {};
  unsigned long ns = 1;
  // 86400 + 3661 s is one day, one hour, one minute and one second after 1990-01-01 00:00:00 UTC,
  // so the broken-down time is 1990-01-02 01:01:01 plus 0.25 s. The rest of the test converts this
  // stamp back and forth.
  epicsTimeStamp stamp{86400 + 3661, 250000000};
  ASSERT_EQ(epicsTimeToGMTM(&gm, &ns, &stamp), epicsTimeOK);
  // tm_year counts from 1900, hence 90, while tm_mday counts from 1, hence 2.
  EXPECT_EQ(gm.tm_year, 90);
  EXPECT_EQ(gm.tm_mday, 2);
  EXPECT_EQ(gm.tm_hour, 1);
  EXPECT_EQ(ns, 250000000u);
  epicsTimeStamp fromTm{};
  ASSERT_EQ(epicsTimeFromGMTM(&fromTm, &gm, ns), epicsTimeOK);
  EXPECT_TRUE(epicsTimeEqual(&fromTm, &stamp));

  epicsTimeStamp later = stamp;
  epicsTimeAddSeconds(&later, 1.5);
  EXPECT_DOUBLE_EQ(epicsTimeDiffInSeconds(&later, &stamp), 1.5);
  EXPECT_TRUE(epicsTimeLessThan(&stamp, &later));
  EXPECT_TRUE(epicsTimeLessThanEqual(&stamp, &stamp));
  EXPECT_TRUE(epicsTimeGreaterThan(&later, &stamp));
  EXPECT_TRUE(epicsTimeGreaterThanEqual(&later, &later));
  EXPECT_TRUE(epicsTimeNotEqual(&later, &stamp));

  timespec ts{};
  ASSERT_EQ(epicsTimeToTimespec(&ts, &stamp), epicsTimeOK);
  // timespec and timeval count from 1970, so the epoch offset comes back in here.
  EXPECT_EQ(ts.tv_sec, time_t{POSIX_TIME_AT_EPICS_EPOCH} + 86400 + 3661);
  EXPECT_EQ(ts.tv_nsec, 250000000);
  timeval tv{};
  ASSERT_EQ(epicsTimeToTimeval(&tv, &stamp), epicsTimeOK);
  EXPECT_EQ(tv.tv_usec, 250000);
  // 250000000 ns is a whole number of microseconds, so even the trip through timeval loses nothing
  // and both stamps must equal the original exactly.
  epicsTimeStamp fromTs{}, fromTv{};
  epicsTimeFromTimespec(&fromTs, &ts);
  epicsTimeFromTimeval(&fromTv, &tv);
  EXPECT_TRUE(epicsTimeEqual(&fromTs, &stamp));
  EXPECT_TRUE(epicsTimeEqual(&fromTv, &stamp));

  // Local time: the zone is pinned so the text is known.
  const char* tz = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer getenv returned. The pointer tz
  // itself is used later only to tell an unset variable from a set one.
  const std::string savedTz = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  char text[64];
  // %03f is the library's own extension to strftime: the fraction of the second in three digits,
  // here 250. The returned length leaves out the terminating NUL.
  const size_t n = epicsTimeToStrftime(text, sizeof text, "%Y-%m-%d %H:%M:%S.%03f", &stamp);
  EXPECT_STREQ(text, "1990-01-02 01:01:01.250");
  EXPECT_EQ(n, std::string(text).size());
  struct tm local {};
  const time_t when = ts.tv_sec;
  EXPECT_EQ(epicsTime_localtime(&when, &local), epicsTimeOK);
  EXPECT_EQ(local.tm_hour, 1);
  // An unset TZ is unset again rather than set to an empty string, since the two can mean
  // different zones. The tzset that follows makes the C library take up the restored value for
  // later tests.
  if (tz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  epicsTimeStamp now{}, event{};
  EXPECT_EQ(epicsTimeGetCurrent(&now), epicsTimeOK);
  EXPECT_EQ(epicsTimeGetEvent(&event, epicsTimeEventCurrentTime), epicsTimeOK);
  // The event stamp is taken after now, so it may be equal but not earlier. Swapping the two calls
  // would break this check.
  EXPECT_TRUE(epicsTimeGreaterThanEqual(&event, &now));
  EXPECT_EQ(epicsTimeGetEvent(&event, 300), S_time_noProvider) << "no event provider here";
  EXPECT_EQ(epicsTimeGetMonotonic(&now), epicsTimeOK);
}

struct Item {
  ELLNODE node;  // first: the list's nodes are the items
  int value;
};

// Sort order by subtraction: negative, zero or positive. The values used here are 0 to 4, so the
// difference cannot overflow.
int byValue(const ELLNODE* a, const ELLNODE* b) {
  return reinterpret_cast<const Item*>(a)->value - reinterpret_cast<const Item*>(b)->value;
}

// Lists the values from head to tail by following the next pointers until null. An empty list
// gives an empty vector.
std::vector<int> values(ELLLIST* list) {
  std::vector<int> out;
  for (ELLNODE* n = ellFirst(list); n; n = ellNext(n))
    out.push_back(reinterpret_cast<Item*>(n)->value);
  return out;
}

// At namespace scope because the callback given to ellFree2 is a plain function pointer, so its
// lambda cannot capture a local counter.
int freed = 0;

TEST(CommonLibrary, ListsKeepOrderAndCount) {
  ELLLIST list = ELLLIST_INIT;
  Item items[5];
  // The five values are distinct, so the sorted order further down is unambiguous.
  for (int i = 0; i < 5; ++i) items[i].value = (i * 3) % 5;  // 0 3 1 4 2
  for (Item& it : items) ellAdd(&list, &it.node);
  EXPECT_EQ(ellCount(&list), 5);
  EXPECT_EQ(values(&list), (std::vector<int>{0, 3, 1, 4, 2}));
  // Positions count from 1: items[2] is third and items[3] is fourth. ellNStep counts steps from
  // the given node instead, so 2 steps from items[0] reach items[2].
  EXPECT_EQ(ellFind(&list, &items[2].node), 3);
  EXPECT_EQ(ellNth(&list, 4), &items[3].node);
  EXPECT_EQ(ellNStep(&items[0].node, 2), &items[2].node);
  ellDelete(&list, &items[1].node);
  EXPECT_EQ(ellFind(&list, &items[1].node), -1);
  // A null predecessor means insertion at the head, so the item with value 3 now comes before 0.
  ellInsert(&list, nullptr, &items[1].node);
  EXPECT_EQ(values(&list), (std::vector<int>{3, 0, 1, 4, 2}));
  ellSortStable(&list, byValue);
  EXPECT_EQ(values(&list), (std::vector<int>{0, 1, 2, 3, 4}));
  // ellGet takes from the head and ellPop from the tail. After the sort these are value 0 in
  // items[0] and value 4 in items[3], which leaves 1, 2, 3.
  EXPECT_EQ(ellGet(&list), &items[0].node);
  EXPECT_EQ(ellPop(&list), &items[3].node);
  ELLLIST other;
  ellInit(&other);
  // The same node as start and end moves just that one, value 1. ellConcat then appends the
  // remaining 2 and 3 to other and leaves list empty.
  ellExtract(&list, ellFirst(&list), ellFirst(&list), &other);
  EXPECT_EQ(values(&other), std::vector<int>{1});
  ellConcat(&other, &list);
  EXPECT_EQ(values(&other), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ellCount(&list), 0);
  ellVerify(&other);

  // These items come from calloc because the list is to release them. The earlier lists link items
  // on the stack, which must not be passed to a freeing call.
  ELLLIST owned = ELLLIST_INIT;
  for (int i = 0; i < 3; ++i) {
    auto* it = static_cast<Item*>(calloc(1, sizeof(Item)));
    ellAdd(&owned, &it->node);
  }
  freed = 0;
  ellFree2(&owned, [](void* p) {
    ++freed;
    free(p);
  });
  EXPECT_EQ(freed, 3);
  EXPECT_EQ(ellCount(&owned), 0);
  ELLLIST viaMacro = ELLLIST_INIT;
  // ellFree passes node addresses to free. That works because node is at offset 0 of Item, so its
  // address is the one calloc returned.
  ellAdd(&viaMacro, static_cast<ELLNODE*>(calloc(1, sizeof(Item))));
  ellFree(&viaMacro);
  EXPECT_EQ(ellCount(&viaMacro), 0);
}

TEST(CommonLibrary, StringsEscapeCompareAndMatch) {
  char raw[16];
  // The source is 8 characters: a, a backslash and t, b, a backslash and x41. They become 4 bytes,
  // with 0x41 giving A. The result does not count the NUL.
  EXPECT_EQ(epicsStrnRawFromEscaped(raw, sizeof raw, "a\\tb\\x41", 8), 4);
  EXPECT_STREQ(raw, "a\tbA");
  char escaped[16];
  // The tab and the newline each grow to two characters, so 4 bytes become 6. The size function
  // below must predict the same number.
  EXPECT_EQ(epicsStrnEscapedFromRaw(escaped, sizeof escaped, "a\tb\n", 4), 6);
  EXPECT_STREQ(escaped, "a\\tb\\n");
  EXPECT_EQ(epicsStrnEscapedFromRawSize("a\tb\n", 4), 6u);
  char translated[16];
  // This call takes no size for its output, so the caller has to provide enough room. Four source
  // characters shrink to three here.
  EXPECT_EQ(dbTranslateEscape(translated, "x\\ny"), 3);
  EXPECT_STREQ(translated, "x\ny");

  EXPECT_EQ(epicsStrCaseCmp("Hello", "hELLO"), 0);
  EXPECT_LT(epicsStrCaseCmp("abc", "ABD"), 0);
  // Only the first three characters are compared, so the differing fourth ones do not count.
  EXPECT_EQ(epicsStrnCaseCmp("abcX", "ABCy", 3), 0);
  char* dup = epicsStrDup("copy");
  EXPECT_STREQ(dup, "copy");
  // The duplicates are heap copies that belong to the caller and are released with free.
  free(dup);
  char* ndup = epicsStrnDup("copy", 2);
  EXPECT_STREQ(ndup, "co");
  free(ndup);
  EXPECT_EQ(epicsStrnLen("abc", 10), 3u);
  EXPECT_EQ(epicsStrnLen("abc", 2), 2u);
  EXPECT_TRUE(epicsStrGlobMatch("demo:calc", "demo:*"));
  EXPECT_TRUE(epicsStrGlobMatch("ab", "a?"));
  EXPECT_FALSE(epicsStrGlobMatch("abc", "a?"));
  // An array, not a pointer to a literal, because the tokenizer writes NULs into the text. rest
  // holds its place between calls: the first call passes the text, later ones pass null.
  char words[] = "one two,three";
  char* rest = nullptr;
  std::vector<std::string> tokens;
  for (char* w = epicsStrtok_r(words, " ,", &rest); w; w = epicsStrtok_r(nullptr, " ,", &rest)) {
    tokens.push_back(w);
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"one", "two", "three"}));
  // The string hash covers the three characters without the NUL, so with the same seed it equals
  // the memory hash of 3 bytes.
  EXPECT_EQ(epicsStrHash("key", 0), epicsMemHash("key", 3, 0));
  EXPECT_NE(epicsStrHash("key", 0), epicsStrHash("kez", 0));
}

TEST(CommonLibrary, NumbersParseWholeOrReportWhy) {
  struct Case {
    const char* text;
    int status;
    double value;
  };
  // Blanks on either side are accepted, but other trailing text is an error when no units pointer
  // is given. The value column of a failing case is a filler and is not compared.
  const Case doubles[] = {
      {"2.5", 0, 2.5},
      {"  -1e3 ", 0, -1000},
      {"abc", S_stdlib_noConversion, 0},
      {"1x", S_stdlib_extraneous, 0},
      {"1e999", S_stdlib_overflow, 0},
      {"1e-999", S_stdlib_underflow, 0},
  };
  for (const Case& c : doubles) {
    double v = 0;
    EXPECT_EQ(epicsParseDouble(c.text, &v, nullptr), c.status) << c.text;
    if (c.status == 0) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
  char* units = nullptr;
  double v = 0;
  // With a units pointer, trailing text is no longer an error. The blank is skipped and units
  // points into the input at "mm", so there is nothing to free.
  EXPECT_EQ(epicsParseDouble("12.5 mm", &v, &units), 0);
  EXPECT_STREQ(units, "mm");
  long l = 0;
  // Base 0 takes the base from the prefix: 0x1f is 1 * 16 + 15 = 31.
  EXPECT_EQ(epicsParseLong("0x1f", &l, 0, nullptr), 0);
  EXPECT_EQ(l, 31);
  // 7 is a marker: 256 is one more than the type holds, and the check below shows that the failed
  // parse did not write to the variable.
  epicsUInt8 u8 = 7;
  EXPECT_EQ(epicsParseUInt8("256", &u8, 10, nullptr), S_stdlib_overflow);
  EXPECT_EQ(u8, 7) << "unchanged on error";
  epicsInt16 i16 = 0;
  EXPECT_EQ(epicsParseInt16("-32768", &i16, 10, nullptr), 0);
  EXPECT_EQ(i16, -32768);
  epicsUInt64 u64 = 0;
  EXPECT_EQ(epicsParseUInt64("18446744073709551615", &u64, 10, nullptr), 0);
  EXPECT_EQ(u64, 18446744073709551615ull);
  float f = 0;
  // The scan calls return true on success, the reverse of the parse calls, which return 0.
  EXPECT_TRUE(epicsScanFloat("0.25", &f));
  EXPECT_FLOAT_EQ(f, 0.25f);
  double d = 0;
  EXPECT_FALSE(epicsScanDouble("x", &d));
  EXPECT_TRUE(std::isnan(epicsNAN));
  EXPECT_TRUE(std::isinf(epicsINF) && epicsINF > 0);
}

TEST(CommonLibrary, StdioFormatsBoundedAndFollowsTheThreadsStream) {
  char small[6];
  // The result is the length of the full text, "abc-1234" with 8 characters, although only 5 and
  // the NUL fit. A result of at least the buffer size therefore means truncation.
  EXPECT_EQ(epicsSnprintf(small, sizeof small, "%s-%d", "abc", 1234), 8);
  EXPECT_STREQ(small, "abc-1");
  EXPECT_EQ(epicsGetStdout(), ::stdout);
  FILE* file = epicsTempFile();
  ASSERT_NE(file, nullptr);
  epicsSetThreadStdout(file);
  EXPECT_EQ(epicsGetStdout(), file);
  epicsStdoutPrintf("to %s", "file");
  epicsStdoutPuts("");
  epicsStdoutPutchar('!');
  // Null gives the thread the process's stdout back. It must happen before the fclose below, or
  // the thread's output would go to a closed stream.
  epicsSetThreadStdout(nullptr);
  EXPECT_EQ(epicsGetStdout(), ::stdout);
  // A stream that was written needs repositioning before it is read; this also returns to the
  // start of the text.
  rewind(file);
  char text[32] = {};
  // 7 characters of "to file", 1 newline from the empty puts and 1 exclamation mark make 9. The
  // read leaves the last byte of the zeroed buffer alone, so the text stays terminated.
  EXPECT_EQ(fread(text, 1, sizeof text - 1, file), 9u);
  EXPECT_STREQ(text, "to file\n!");
  fclose(file);
}

TEST(CommonLibrary, ConfigurationParametersReadTheEnvironmentOrTheDefault) {
  // The C library's setenv here: epicsEnvSet hands its string to putenv, so
  // each value it replaces is lost for good.
  const char* saved = std::getenv("EPICS_CA_CONN_TMO");
  // Kept as a copy, since the setenv calls below may invalidate the pointer from getenv.
  const std::string keep = saved ? saved : "";
  unsetenv("EPICS_CA_CONN_TMO");
  EXPECT_STREQ(EPICS_CA_CONN_TMO.name, "EPICS_CA_CONN_TMO");
  EXPECT_STREQ(envGetConfigParamPtr(&EPICS_CA_CONN_TMO), EPICS_CA_CONN_TMO.pdflt);
  double tmo = 0;
  EXPECT_EQ(envGetDoubleConfigParam(&EPICS_CA_CONN_TMO, &tmo), 0);
  EXPECT_DOUBLE_EQ(tmo, 30.0);
  setenv("EPICS_CA_CONN_TMO", "7", 1);
  long seconds = 0;
  EXPECT_EQ(envGetLongConfigParam(&EPICS_CA_CONN_TMO, &seconds), 0);
  EXPECT_EQ(seconds, 7);
  char buffer[8];
  EXPECT_STREQ(envGetConfigParam(&EPICS_CA_CONN_TMO, sizeof buffer, buffer), "7");
  // Text that is not a number is reported with -1 rather than replaced by the default.
  setenv("EPICS_CA_CONN_TMO", "soon", 1);
  EXPECT_EQ(envGetDoubleConfigParam(&EPICS_CA_CONN_TMO, &tmo), -1);
  if (saved) {
    setenv("EPICS_CA_CONN_TMO", keep.c_str(), 1);
  } else {
    unsetenv("EPICS_CA_CONN_TMO");
  }
  int yes = 0;
  // The default of yes shows only if the environment does not override it, so the check is skipped
  // when the variable is set.
  if (!std::getenv("EPICS_CA_AUTO_ADDR_LIST")) {
    EXPECT_EQ(envGetBoolConfigParam(&EPICS_CA_AUTO_ADDR_LIST, &yes), 0);
    EXPECT_EQ(yes, 1);
  }
  bool listed = false;
  // The list ends with a null pointer. Entries are compared by address, so the listed parameter
  // must be the very object our header declares.
  for (const ENV_PARAM* const* p = env_param_list; *p; ++p) listed |= *p == &EPICS_CA_ADDR_LIST;
  EXPECT_TRUE(listed);
}

TEST(CommonLibrary, MacrosExpandWithScopesAndDefaults) {
  MAC_HANDLE* h = nullptr;
  // Names and values alternate up to the null. b refers to a and is resolved when b is expanded,
  // not here, so its result depends on the scope in force.
  const char* pairs[] = {"a", "1", "b", "$(a)2", nullptr};
  ASSERT_EQ(macCreateHandle(&h, pairs), 0);
  // The handle's public members are the library's own fields.
  EXPECT_EQ(h->level, 0);
  const int before = ellCount(&h->list);
  macPutValue(h, "c", "3");
  EXPECT_EQ(ellCount(&h->list), before + 1);
  macPushScope(h);
  EXPECT_EQ(h->level, 1);
  macSuppressWarning(h, 1);
  EXPECT_EQ(h->flags & 1, 1);
  macPutValue(h, "a", "inner");
  char out[MAC_SIZE];
  // In the inner scope a is "inner", so b gives "inner2". c is still found in the outer scope, and
  // d is undefined and falls back to its default.
  EXPECT_GT(macExpandString(h, "$(a) ${b} $(c) $(d=dflt)", out, sizeof out), 0);
  EXPECT_STREQ(out, "inner inner2 3 dflt");
  // Leaving the scope drops the inner a, so a is 1 again and b expands to 12.
  macPopScope(h);
  EXPECT_EQ(h->level, 0);
  EXPECT_GT(macExpandString(h, "$(b)", out, sizeof out), 0);
  EXPECT_STREQ(out, "12");
  // An undefined macro without a default makes the result negative; a successful call returns the
  // length of the text.
  EXPECT_LT(macExpandString(h, "$(undefined)", out, sizeof out), 0);
  char value[16];
  EXPECT_EQ(macGetValue(h, "c", value, sizeof value), 1);
  EXPECT_STREQ(value, "3");

  char** defs = nullptr;
  EXPECT_EQ(macParseDefns(h, "x=10,y=20", &defs), 2);
  EXPECT_EQ(macInstallMacros(h, defs), 2);
  // The parsed pairs form one allocation, so a single free releases them. The handle has its own
  // copies by now, and x and y still expand below.
  free(defs);
  EXPECT_GT(macExpandString(h, "$(x)+$(y)", out, sizeof out), 0);
  EXPECT_STREQ(out, "10+20");
  EXPECT_EQ(macDeleteHandle(h), 0);

  epicsEnvSet("KV_MAC_TEST", "env");  // stays set: its string belongs to the environment
  char* expanded = macEnvExpand("from $(KV_MAC_TEST)");
  EXPECT_STREQ(expanded, "from env");
  free(expanded);
}

// Where the test commands leave their arguments. iocsh takes plain function pointers, so the
// lambdas cannot capture locals and write to this shared object instead. Each run overwrites the
// fields it handles.
struct Called {
  int i = 0;
  double d = 0;
  std::string s;
  std::vector<std::string> argv;
};
Called called;

TEST(CommonLibrary, CommandsRegisterAndRunWithTypedArguments) {
  // Static because the shell keeps pointers to these definitions after the test returns, as the
  // check of pFuncDef below shows.
  static const iocshArg count = {"count", iocshArgInt};
  static const iocshArg gain = {"gain", iocshArgDouble};
  static const iocshArg name = {"name", iocshArgString};
  static const iocshArg* const args[] = {&count, &gain, &name};
  static const iocshFuncDef def = {"kvTestCommand", 3, args};
  auto call = [](const iocshArgBuf* buf) {
    called.i = buf[0].ival;
    called.d = buf[1].dval;
    // A string argument left out arrives as null, from which a std::string must not be built.
    called.s = buf[2].sval ? buf[2].sval : "";
  };
  iocshRegister(&def, call);
  const iocshCmdDef* found = iocshFindCommand("kvTestCommand");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->pFuncDef, &def);
  EXPECT_EQ(iocshCmd("kvTestCommand 0x10 2.5 word"), 0);
  EXPECT_EQ(called.i, 16);
  EXPECT_DOUBLE_EQ(called.d, 2.5);
  EXPECT_EQ(called.s, "word");

  static const iocshArg rest = {"words", iocshArgArgv};
  static const iocshArg* const restArgs[] = {&rest};
  static const iocshFuncDef argvDef = {"kvTestArgv", 1, restArgs};
  iocshRegister(&argvDef, [](const iocshArgBuf* buf) {
    // av[0] is the command's own name, so the words start at av[1]. They are copied because the
    // argument buffer belongs to the shell and serves this call.
    called.argv.assign(buf[0].aval.av, buf[0].aval.av + buf[0].aval.ac);
  });
  EXPECT_EQ(iocshCmd("kvTestArgv a \"b c\""), 0);
  EXPECT_EQ(called.argv, (std::vector<std::string>{"kvTestArgv", "a", "b c"}));

  // The shell stores the address and the var command writes through it, so the variable must be
  // static too. The table ends at the entry with a null name.
  static int level = 1;
  static const iocshVarDef vars[] = {{"kvTestLevel", iocshArgInt, &level},
                                     {nullptr, iocshArgInt, nullptr}};
  iocshRegisterVariable(vars);
  ASSERT_NE(iocshFindVariable("kvTestLevel"), nullptr);
  EXPECT_EQ(iocshFindVariable("kvTestLevel")->pval, &level);
  EXPECT_EQ(iocshCmd("var kvTestLevel 5"), 0);
  EXPECT_EQ(level, 5);
}

TEST(CommonLibrary, CalculationsCompileAndRun) {
  struct Case {
    const char* expr;
    double result;
  };
  // With A = 3, B = 1 and L = 12: 3 + 2 = 5, 4 * 2 = 8, the larger of 3 and 1, 4 + 12 = 16, and C
  // = 30 followed by 30 + 1.
  const Case cases[] = {
      {"A+B*2", 5}, {"(A+B)*2", 8}, {"A>B?A:B", 3}, {"SQRT(16)+ABS(-L)", 16}, {"C:=A*10;C+1", 31},
  };
  for (const Case& c : cases) {
    char code[MAX_POSTFIX_SIZE];
    short err = -1;
    ASSERT_EQ(postfix(c.expr, code, &err), 0) << c.expr;
    EXPECT_EQ(err, CALC_ERR_NONE);
    // Set up afresh for each expression, because an assignment such as C:= stores into this array.
    // L is the twelfth letter, hence index 11.
    double args[CALCPERFORM_NARGS] = {3, 1};
    args[11] = 12;
    double result = 0;
    ASSERT_EQ(calcPerform(args, &result, code), 0) << c.expr;
    EXPECT_DOUBLE_EQ(result, c.result) << c.expr;
  }
  char code[MAX_POSTFIX_SIZE];
  short err = 0;
  ASSERT_EQ(postfix("C:=A+L;C", code, &err), 0);
  unsigned long inputs = 0, stores = 0;
  EXPECT_EQ(calcArgUsage(code, &inputs, &stores), 0);
  // One bit per variable, A being bit 0. C is missing from the inputs because it is assigned
  // before it is read, and it appears as bit 2 of the stores.
  EXPECT_EQ(inputs, (1ul << 0) | (1ul << 11));
  EXPECT_EQ(stores, 1ul << 2);

  struct Bad {
    const char* expr;
    short error;
  };
  // (This libCom's postfix can read below its operator stack on a close
  // parenthesis or a comma outside any parentheses, and crash: those two
  // errors are left out.)
  const Bad bad[] = {
      {"A+", CALC_ERR_INCOMPLETE},       {"(A", CALC_ERR_PAREN_OPEN}, {"A?B", CALC_ERR_CONDITIONAL},
      {"1:=A", CALC_ERR_BAD_ASSIGNMENT}, {"", CALC_ERR_NULL_ARG},     {"A B", CALC_ERR_SYNTAX},
  };
  for (const Bad& b : bad) {
    // Starts as no error, so the expected code can only come from the call.
    short e = CALC_ERR_NONE;
    EXPECT_EQ(postfix(b.expr, code, &e), -1) << b.expr;
    EXPECT_EQ(e, b.error) << b.expr << ": " << calcErrorStr(e);
  }
  EXPECT_STRNE(calcErrorStr(CALC_ERR_SYNTAX), calcErrorStr(CALC_ERR_NONE));
}

TEST(CommonLibrary, UnitTestOutputFollowsThePlan) {
  testing::internal::CaptureStdout();
  testPlan(3);
  testOk(1, "first %d", 1);
  // Meant to fail. libCom counts it without telling gtest, and testDone returns it as the 1
  // checked below. The macro uses the expression's own text as the description.
  testOk1(2 + 2 == 5);
  // A skipped test still counts towards the plan: 2 tests and 1 skip make the planned 3. The
  // diagnostic line does not count.
  testSkip(1, "not here");
  testDiag("a note");
  const int failed = testDone();
  // Pushes out what the C stream still buffers, so that it lands in the capture.
  fflush(::stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed, 1);
  EXPECT_NE(out.find("1..3"), std::string::npos) << out;
  EXPECT_NE(out.find("ok  1 - first 1"), std::string::npos) << out;
  EXPECT_NE(out.find("not ok  2 - 2 + 2 == 5"), std::string::npos) << out;
  EXPECT_NE(out.find("# SKIP not here"), std::string::npos) << out;
  EXPECT_NE(out.find("# a note"), std::string::npos) << out;
}

TEST(CommonLibrary, StartUpStepsHaveTheLibrarysNumbers) {
// Builds the number and the expected name from the same token, so a table entry cannot pair one
// step with the name of another.
#define KV_STEP(s) \
  { s, #s }
  const struct {
    initHookState state;
    const char* name;
  } steps[] = {
      KV_STEP(initHookAtIocBuild),
      KV_STEP(initHookAtBeginning),
      KV_STEP(initHookAfterCallbackInit),
      KV_STEP(initHookAfterCaLinkInit),
      KV_STEP(initHookAfterInitDrvSup),
      KV_STEP(initHookAfterInitRecSup),
      KV_STEP(initHookAfterInitDevSup),
      KV_STEP(initHookAfterInitDatabase),
      KV_STEP(initHookAfterFinishDevSup),
      KV_STEP(initHookAfterScanInit),
      KV_STEP(initHookAfterInitialProcess),
      KV_STEP(initHookAfterCaServerInit),
      KV_STEP(initHookAfterIocBuilt),
      KV_STEP(initHookAtIocRun),
      KV_STEP(initHookAfterDatabaseRunning),
      KV_STEP(initHookAfterCaServerRunning),
      KV_STEP(initHookAfterIocRunning),
      KV_STEP(initHookAtIocPause),
      KV_STEP(initHookAfterCaServerPaused),
      KV_STEP(initHookAfterDatabasePaused),
      KV_STEP(initHookAfterIocPaused),
      KV_STEP(initHookAfterInterruptAccept),
      KV_STEP(initHookAtEnd),
  };
#undef KV_STEP
  for (const auto& s : steps) EXPECT_STREQ(initHookName(s.state), s.name);
  EXPECT_STREQ(initHookName(initHookAtEnd + 1), "Not an initHookState");
}

// At namespace scope because the registered lambda cannot capture, and because nothing here
// unregisters it: a later announcement would still append to this vector.
std::vector<initHookState> gAnnounced;

// The remaining calls, each with what it answers or prints.
TEST(CommonLibrary, ReportsAndConversionsAnswerThroughTheLibrary) {
  char text[64];
  errSymLookup(S_time_badEvent, text, sizeof text);
  EXPECT_STREQ(text, "Bad event number");
  std::vector<std::string> messages;
  errlogAddListener(collect, &messages);
  // errVerbose is a setting of the whole process, so it is saved and put back around the one call
  // that needs it.
  const int verbose = errVerbose;
  errVerbose = 1;  // with the file and line
  errPrintf(S_time_badArgs, "here.c", 12, "%s", "went wrong");
  errVerbose = verbose;
  errlogFlush();
  errlogRemoveListeners(collect, &messages);
  // The report may reach the listener in several messages, so they are joined before searching.
  std::string all;
  for (const std::string& m : messages) all += m;
  EXPECT_NE(all.find("here.c"), std::string::npos) << all;
  EXPECT_NE(all.find("Invalid arguments"), std::string::npos) << all;
  EXPECT_NE(all.find("went wrong"), std::string::npos) << all;

  epicsTimeStamp stamp{86400 + 3661, 5};
  struct tm local {};
  unsigned long ns = 0;
  // Both directions use the same local zone, so its offset cancels and the stamp returns
  // unchanged, including its 5 ns.
  ASSERT_EQ(epicsTimeToTM(&local, &ns, &stamp), epicsTimeOK);
  epicsTimeStamp back{};
  ASSERT_EQ(epicsTimeFromTM(&back, &local, ns), epicsTimeOK);
  EXPECT_TRUE(epicsTimeEqual(&back, &stamp));

  const char* repeater = envGetConfigParamPtr(&EPICS_CA_REPEATER_PORT);
  ASSERT_NE(repeater, nullptr);
  // The expected port comes from the parameter's own text, so the check holds for the default and
  // for a valid port set in the environment.
  EXPECT_EQ(envGetInetPortConfigParam(&EPICS_CA_REPEATER_PORT, 1),
            static_cast<unsigned short>(std::atoi(repeater)));
  MAC_HANDLE* h = nullptr;
  ASSERT_EQ(macCreateHandle(&h, nullptr), 0);
  macPutValue(h, "who", "world");
  char* hello = macDefExpand("hello $(who)", h);
  EXPECT_STREQ(hello, "hello world");
  free(hello);
  macDeleteHandle(h);

  unsigned above = 0;
  EXPECT_EQ(epicsThreadLowestPriorityLevelAbove(epicsThreadPriorityLow, &above),
            epicsThreadBooleanStatusSuccess);
  EXPECT_GT(above, unsigned{epicsThreadPriorityLow});

  FILE* file = epicsTempFile();
  ASSERT_NE(file, nullptr);
  // The tab is written as a backslash and t, so 3 bytes of input print as 4 characters.
  EXPECT_EQ(epicsStrPrintEscaped(file, "a\tb", 3), 4);
  fclose(file);
}

TEST(CommonLibrary, StartUpStepsReachRegisteredFunctions) {
  ASSERT_EQ(initHookRegister([](initHookState s) { gAnnounced.push_back(s); }), 0);
  // A step no part of the host acts on, so that only this function runs.
  initHookAnnounce(initHookAfterCaServerPaused);
  EXPECT_EQ(gAnnounced, std::vector<initHookState>{initHookAfterCaServerPaused});
}

TEST(CommonLibrary, CommandsRunAndReportFailure) {
  static const iocshArg arg = {"value", iocshArgString};
  static const iocshArg* const args[] = {&arg};
  static const iocshFuncDef def = {"kvTestRun", 1, args};
  iocshRegister(&def, [](const iocshArgBuf* buf) {
    called.s = buf[0].sval ? buf[0].sval : "";
    // Marks the command as failed, which is what makes the last iocshCmd of this test return
    // nonzero.
    if (called.s == "bad") iocshSetError(1);
  });
  // (Not with macros: this libCom's iocshRun then loses its parsed pairs.)
  EXPECT_EQ(iocshRun("kvTestRun plain", nullptr), 0);
  EXPECT_EQ(called.s, "plain");
  EXPECT_NE(iocshCmd("kvTestRun bad"), 0);
}

TEST(CommonLibrary, ShowRoutinesPrintWhatTheyAreGiven) {
  epicsMutexId m = epicsMutexMustCreate();
  epicsEventId e = epicsEventMustCreate(epicsEventFull);
  epicsTimeStamp t{180 * 86400, 0};  // mid-1990 in any time zone
  testing::internal::CaptureStdout();
  // Only the thread's name and the year are looked for in the output. For the mutex and the event
  // it is enough that the calls return.
  epicsThreadShow(epicsThreadGetIdSelf(), 0);
  epicsMutexShow(m, 1);
  epicsEventShow(e, 1);
  epicsTimeShow(&t, 0);
  fflush(::stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("1990"), std::string::npos) << out;
  EXPECT_NE(out.find(epicsThreadGetNameSelf()), std::string::npos) << out;
  epicsMutexDestroy(m);
  epicsEventDestroy(e);
  epicsTimeStamp now{};
  epicsTimeGetCurrent(&now);
  const char* provider = generalTimeHighestCurrentName();
  ASSERT_NE(provider, nullptr);
  EXPECT_STRNE(provider, "");
}

}  // namespace
