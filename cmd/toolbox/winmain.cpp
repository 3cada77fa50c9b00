// Process entry of HalvexToolbox.exe (GUI subsystem): split the command line by the standard
// Windows rules and hand the arguments, as UTF-8, to the mode dispatch.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "cmd/toolbox/dispatch.h"
#include "platform/utf.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything loads a DLL: whatever the system loads on our behalf later (COM servers,
  // shell extensions, delay-loaded imports) comes from system32, never from the folder the
  // download was started in.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  std::vector<std::string> args;
  int argc = 0;
  if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 1; i < argc; ++i) args.push_back(halvex::platform::ToUtf8Lossy(argv[i]));
    LocalFree(argv);
  }
  return halvex::cmd::main(args);
}
