// Process entry of HalvexToolbox.exe (GUI subsystem): split the command line by the standard
// Windows rules and hand the arguments, as UTF-8, to the mode dispatch.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "cmd/toolbox/dispatch.h"
#include "platform/utf.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::vector<std::string> args;
  int argc = 0;
  if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 1; i < argc; ++i) args.push_back(halvex::ToUtf8Lossy(argv[i]));
    LocalFree(argv);
  }
  return halvex::cmd::main(args);
}
