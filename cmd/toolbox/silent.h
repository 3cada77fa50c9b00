// Silent Agent install, repair, modify and uninstall for scripts ("/S"): no window, one
// progress line per event on standard output, errors on standard error, and an exit code.
//
// Exit codes: 0 done; 1 failed (or repair found no installation); 3 install failed to look up
// or download the Agent; 4 install failed an integrity check; 5 install failed at the service;
// 6 not elevated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/toolbox/flags.h"
#include "installer/operation.h"

namespace halvex::cmd {

int runSilent(const flags& f);

// An error-text key (searched in the lower-cased text) and the exit code it selects; keys are
// tried in order, so the first match wins.
using ErrorCodeTable = std::vector<std::pair<std::string_view, int>>;
const ErrorCodeTable& installErrorCodes();

// Reads an "/AUTOSTART=" word: 0/no/off/false, 1/on/yes/true, anything else the default.
bool parseBool(std::string_view word, bool fallback);
// "[%5.1f%%] %s": the progress line of one event.
std::string progressLine(double pct, std::string_view message);
// The exit code of a failed operation: the first table key found in the lower-cased text, else 1.
int exitCodeFor(std::string_view errorText, const ErrorCodeTable* table);

// Prints the operation's events and result; returns the exit code.
int runWithProgress(installer::Operation op, const ErrorCodeTable* table);

}  // namespace halvex::cmd
