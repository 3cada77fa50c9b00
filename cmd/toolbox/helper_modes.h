// Elevated helper modes: the elevated copy of the program that an unelevated instance starts with
// a helper switch. A helper shows no window, takes its parameters only from its hand-off file
// (the switch names the job), runs one operation, logs every step, writes exactly one result
// record and ends with 0 on success or 1 on failure.
//
// Also the Toolbox uninstall behind "/UNINSTALL_TOOLBOX", which asks first in a message box.
#pragma once

#include <functional>
#include <string_view>

namespace halvex::cmd {

int runToolboxSetupAll();
int runToolboxRepairAll();
int runToolboxUninstallAll();
// op: "install", "repair", "uninstall", "modify", "reconfigure", "start", "stop", "restart".
// An "op" in the hand-off file wins over the switch's.
int runAgentOpAll(std::string_view op);

// The three boxes of the Toolbox uninstall. The program uses the native message boxes; a test
// answers them itself, so that no modal box ever waits for a click.
struct UninstallDialogs {
  std::function<bool(std::string_view caption, std::string_view text)> confirm;
  std::function<void(std::string_view caption, std::string_view text)> error;
  std::function<void(std::string_view caption, std::string_view text)> info;
};
UninstallDialogs NativeUninstallDialogs();

int confirmAndUninstallToolbox();
int confirmAndUninstallToolboxWith(const UninstallDialogs& dialogs);

}  // namespace halvex::cmd
