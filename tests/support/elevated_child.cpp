#include "support/elevated_child.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/toolbox/dispatch.h"
#include "platform/utf.h"

namespace halvex::test {

namespace {
constexpr const wchar_t* kVariable = L"HALVEX_ELEVATED_CHILD";
}

ElevatedChildAction::ElevatedChildAction(std::string_view action) {
  SetEnvironmentVariableW(kVariable, platform::ToUtf16Lossy(action).c_str());
}

ElevatedChildAction::~ElevatedChildAction() { SetEnvironmentVariableW(kVariable, nullptr); }

TEST(ElevatedChild, DISABLED_Act) {
  // A child that hangs would hold its parent's unbounded wait: it ends itself with 98 instead,
  // and the parent's test fails on that code.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(2));
    ExitProcess(98);
  }).detach();
  const char* raw = std::getenv("HALVEX_ELEVATED_CHILD");
  const std::string action = raw ? raw : "";
  if (action.starts_with("exit:")) ExitProcess(static_cast<UINT>(std::atoi(action.c_str() + 5)));
  if (action.starts_with("toolbox:")) {
    std::istringstream words(action.substr(8));
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    ExitProcess(static_cast<UINT>(cmd::main(args)));
  }
  FAIL() << "no action given";
}

}  // namespace halvex::test
