// RunElevatedAndWait starts the running program, which in a test is the test executable. Started
// with kElevatedChildParameters it runs only ElevatedChild.DISABLED_Act (in support/, so every
// test executable has it), which does what the parent's ElevatedChildAction says:
//   "exit:N"                 end with exit code N
//   "toolbox:ARG ARG ..."    run the Toolbox's entry (cmd::main) with the arguments (split at
//                            blanks) and end with its exit code: the program's own helper modes
// A child still running after two minutes ends itself with exit code 98.
#pragma once

#include <string_view>

namespace halvex::test {

inline constexpr std::string_view kElevatedChildParameters =
    "--gtest_filter=ElevatedChild.DISABLED_Act --gtest_also_run_disabled_tests";

// Sets the action for every child started while it lives (through the inherited environment).
class ElevatedChildAction {
 public:
  explicit ElevatedChildAction(std::string_view action);
  ~ElevatedChildAction();
  ElevatedChildAction(const ElevatedChildAction&) = delete;
  ElevatedChildAction& operator=(const ElevatedChildAction&) = delete;
};

}  // namespace halvex::test
