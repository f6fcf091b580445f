// Save and restore: settings that survive a restart, with the commands, the
// request and save file formats of the community save/restore module.
// Restore files are restored in the init hooks (pass 0 before record
// initialisation, pass 1 after it); save sets are written by one save
// thread that starts when the IOC runs and stops with iocShutdown.
#pragma once

#include <string>

#include "status.h"

namespace kv::autosave {

// Registers the commands with the common library's shell (iocshRegister)
// and the restore passes with its init hooks (initHookRegister). Once per
// process; later calls do nothing.
void registerAutosave();

// The commands, as C++ calls (the shell's commands call these).
Status setRequestfilePath(const std::string& path, const std::string& subdir);
Status setSavefilePath(const std::string& path, const std::string& subdir);
Status setRestoreFile(int pass, const std::string& file, const std::string& macros);
Status createMonitorSet(const std::string& requestFile, double period, const std::string& macros);
Status createPeriodicSet(const std::string& requestFile, double period, const std::string& macros);
Status createTriggeredSet(const std::string& requestFile, const std::string& triggerPv,
                          const std::string& macros);
Status createManualSet(const std::string& requestFile, const std::string& macros);
Status setNumSeqFiles(int n);
Status setSeqPeriodInSeconds(double seconds);
Status setDatedBackupFiles(int on);
// Saves the set of that request file now, through the save thread; returns
// once the file is written (or the save failed).
Status manualSave(const std::string& requestFile);
// Restores a save file into the running IOC, each value written as a
// client's put (a Passive record processes on a pp(TRUE) field).
Status fdbrestore(const std::string& file, const std::string& macros = "");
std::string showText(int level);

}  // namespace kv::autosave
