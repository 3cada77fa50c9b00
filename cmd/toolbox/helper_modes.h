// Elevated helper modes: the elevated copy of the program that a non-elevated instance starts
// with a helper switch, and the Toolbox uninstall confirmation.
#pragma once

#include <string_view>

namespace halvex::cmd {

int runToolboxSetupAll();
int runToolboxRepairAll();
int runToolboxUninstallAll();
// op: "install", "repair", "uninstall", "modify", "reconfigure", "start", "stop", "restart".
int runAgentOpAll(std::string_view op);
int confirmAndUninstallToolbox();

}  // namespace halvex::cmd
