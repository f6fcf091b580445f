/*
 * Makes the save and restore calls usable from the IOC shell. A static table pairs each command
 * name and argument list with a small function, and registration hands its rows to iocshRegister.
 * When a script runs a command, that function picks its arguments by position and calls the
 * matching C++ function. A Status that comes back goes through finish, which turns a failure into
 * a message and a shell error.
 */
#include "commands.h"

#include <cstdio>
#include <string>

#include "autosave.h"
#include "host.h"
#include "iocsh.h"

namespace kv::autosave {
namespace {

// An argument left off the command line arrives as a null sval, and building a std::string from
// null is undefined. Null becomes empty text, so the called functions see a missing argument and
// an empty one alike.
std::string str(const iocshArgBuf* args, int i) { return args[i].sval ? args[i].sval : ""; }

// Reports a failed command and tells the running script it failed.
void finish(const char* command, const Status& s) {
  if (s.ok()) return;
  reportError(std::string(command) + ": " + s.message());
  // Without this the message would appear but the script would carry on as if the command had
  // worked.
  iocshSetError(1);
}

// Each command's name, arguments and call, in one table row.
struct CommandDef {
  iocshFuncDef def;
  iocshCallFunc call;
};

// The type given here decides which member of the argument buffer the shell fills, so the
// functions in the table must read the same one: sval for String, dval for Double, ival for Int.
const iocshArg kPath = {"path", iocshArgString};
const iocshArg kSubdir = {"subdirectory", iocshArgString};
const iocshArg kFile = {"file", iocshArgString};
const iocshArg kMacros = {"macro string", iocshArgString};
const iocshArg kRequestFile = {"request file", iocshArgString};
const iocshArg kPeriod = {"period in seconds", iocshArgDouble};
const iocshArg kTrigger = {"trigger PV", iocshArgString};
const iocshArg kCount = {"number", iocshArgInt};
const iocshArg kSeconds = {"seconds", iocshArgDouble};
const iocshArg kOnOff = {"0|1", iocshArgInt};
const iocshArg kLevel = {"level", iocshArgInt};

// Array order is both the order on the command line and the index used below: with kPeriodicArgs,
// a[0] is the request file, a[1] the period and a[2] the macros.
const iocshArg* const kPathArgs[] = {&kPath, &kSubdir};
const iocshArg* const kRestoreArgs[] = {&kFile, &kMacros};
const iocshArg* const kPeriodicArgs[] = {&kRequestFile, &kPeriod, &kMacros};
const iocshArg* const kTriggeredArgs[] = {&kRequestFile, &kTrigger, &kMacros};
const iocshArg* const kManualSetArgs[] = {&kRequestFile, &kMacros};
const iocshArg* const kRequestArgs[] = {&kRequestFile};
const iocshArg* const kCountArgs[] = {&kCount};
const iocshArg* const kSecondsArgs[] = {&kSeconds};
const iocshArg* const kOnOffArgs[] = {&kOnOff};
const iocshArg* const kLevelArgs[] = {&kLevel};
const iocshArg* const kFileArgs[] = {&kFile};

// The number in each row must equal the length of its argument array, because the array is passed
// as a bare pointer that carries no length.
const CommandDef kCommands[] = {
    {{"set_requestfile_path", 2, kPathArgs},
     [](const iocshArgBuf* a) {
       finish("set_requestfile_path", setRequestfilePath(str(a, 0), str(a, 1)));
     }},
    {{"set_savefile_path", 2, kPathArgs},
     [](const iocshArgBuf* a) {
       finish("set_savefile_path", setSavefilePath(str(a, 0), str(a, 1)));
     }},
    {{"set_pass0_restoreFile", 2, kRestoreArgs},
     [](const iocshArgBuf* a) {
       finish("set_pass0_restoreFile", setRestoreFile(0, str(a, 0), str(a, 1)));
     }},
    {{"set_pass1_restoreFile", 2, kRestoreArgs},
     [](const iocshArgBuf* a) {
       finish("set_pass1_restoreFile", setRestoreFile(1, str(a, 0), str(a, 1)));
     }},
    {{"create_monitor_set", 3, kPeriodicArgs},
     [](const iocshArgBuf* a) {
       finish("create_monitor_set", createMonitorSet(str(a, 0), a[1].dval, str(a, 2)));
     }},
    {{"create_periodic_set", 3, kPeriodicArgs},
     [](const iocshArgBuf* a) {
       finish("create_periodic_set", createPeriodicSet(str(a, 0), a[1].dval, str(a, 2)));
     }},
    {{"create_triggered_set", 3, kTriggeredArgs},
     [](const iocshArgBuf* a) {
       finish("create_triggered_set", createTriggeredSet(str(a, 0), str(a, 1), str(a, 2)));
     }},
    {{"create_manual_set", 2, kManualSetArgs},
     [](const iocshArgBuf* a) {
       finish("create_manual_set", createManualSet(str(a, 0), str(a, 1)));
     }},
    {{"save_restoreSet_NumSeqFiles", 1, kCountArgs},
     [](const iocshArgBuf* a) {
       finish("save_restoreSet_NumSeqFiles", setNumSeqFiles(a[0].ival));
     }},
    {{"save_restoreSet_SeqPeriodInSeconds", 1, kSecondsArgs},
     [](const iocshArgBuf* a) {
       finish("save_restoreSet_SeqPeriodInSeconds", setSeqPeriodInSeconds(a[0].dval));
     }},
    {{"save_restoreSet_DatedBackupFiles", 1, kOnOffArgs},
     [](const iocshArgBuf* a) {
       finish("save_restoreSet_DatedBackupFiles", setDatedBackupFiles(a[0].ival));
     }},
    {{"save_restoreShow", 1, kLevelArgs},
     [](const iocshArgBuf* a) {
       std::fputs(showText(a[0].ival).c_str(), stdout);
       std::fflush(stdout);
     }},
    {{"fdbrestore", 1, kFileArgs},
     [](const iocshArgBuf* a) { finish("fdbrestore", fdbrestore(str(a, 0))); }},
    {{"manual_save", 1, kRequestArgs},
     [](const iocshArgBuf* a) { finish("manual_save", manualSave(str(a, 0))); }},
};

}  // namespace

// Binds by reference because the shell is given the address of the row's def; the address of a
// loop copy would dangle after each turn.
void registerAutosaveCommands() {
  for (const CommandDef& c : kCommands) iocshRegister(&c.def, c.call);
}

}  // namespace kv::autosave
