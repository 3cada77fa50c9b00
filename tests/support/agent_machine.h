// Puts the machine back to "no Agent": service stopped and deleted, uninstall entry removed.
// The install-flow and silent-mode tests share it.
#pragma once

#include <string>

namespace halvex::test {

void RemoveAgentFromMachine();
// standin.ini for a stand-in Agent in dir: readiness to the test server's status file, and
// the misbehaviour words (see the stand-in's header comment).
void WriteStandInSettings(const std::string& dir, const std::string& misbehave = "");

}  // namespace halvex::test
