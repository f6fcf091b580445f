// The module's shell commands, registered with the common library's iocsh.
#pragma once

namespace kv::autosave {

void registerAutosaveCommands();

}  // namespace kv::autosave
