#include "cmd/toolbox/flags.h"

#include <cwctype>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/text.h"
#include "platform/utf.h"

namespace halvex::cmd {

namespace {

struct FlagSwitch {
  std::wstring_view name;  // compared with the upper-case copy as a whole argument
  bool flags::*field;
};

constexpr FlagSwitch kSlashSwitches[] = {
    {L"/TRAY", &flags::tray},
    {L"/TOOLBOX", &flags::tray},
    {L"/S", &flags::silent},
    {L"/REPAIR", &flags::repair},
    {L"/MODIFY", &flags::modify},
    {L"/UNINSTALL", &flags::uninstall},
    {L"/UNINSTALL_TOOLBOX", &flags::uninstallToolbox},
    {L"/REPAIR_TOOLBOX", &flags::repairToolbox},
    {L"/TOOLBOX_SETUP_ALL", &flags::toolboxSetupAll},
    {L"/TOOLBOX_REPAIR_ALL", &flags::toolboxRepairAll},
    {L"/TOOLBOX_UNINSTALL_ALL", &flags::toolboxUninstallAll},
    {L"/APPLY_TOOLBOX_UPDATE", &flags::applyToolboxUpdate},
    {L"/APPLY_TOOLBOX_UPDATE_ALL", &flags::applyToolboxUpdateAll},
    {L"/UPDATE", &flags::update},
    {L"/UPDATE_ALL", &flags::updateAll},
    {L"/INSTALL_AGENT", &flags::installAgent},
    {L"/AGENT_INSTALL_ALL", &flags::agentInstallAll},
    {L"/AGENT_REPAIR_ALL", &flags::agentRepairAll},
    {L"/AGENT_UNINSTALL_ALL", &flags::agentUninstallAll},
    {L"/AGENT_MODIFY_ALL", &flags::agentModifyAll},
    {L"/AGENT_RECONFIGURE_ALL", &flags::agentReconfigureAll},
    {L"/AGENT_START_ALL", &flags::agentStartAll},
    {L"/AGENT_STOP_ALL", &flags::agentStopAll},
    {L"/AGENT_RESTART_ALL", &flags::agentRestartAll},
    {L"/BROWSER_HOST", &flags::browserHost},
};

// The double-dash switches are matched exactly, case-sensitively, against the argument as given.
struct DashSwitch {
  std::wstring_view name;
  bool flags::*field;
};
constexpr DashSwitch kDashSwitches[] = {
    {L"--tray", &flags::tray},
    {L"--toolbox", &flags::tray},
    {L"--open", &flags::open},
};

// Reads a decimal integer from the start of `text`: leading blanks skipped, an optional sign,
// then digits up to the first other character. Nothing readable (or out of range) gives nullopt.
std::optional<std::int64_t> leadingInteger(std::wstring_view text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  const size_t firstDigit = i;
  // Accumulate as a negative number so the minimum 64-bit value is readable too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const int digit = text[i] - L'0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (i == firstDigit) return std::nullopt;
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::wstring_view trimQuotes(std::wstring_view v) {
  while (!v.empty() && v.front() == L'"') v.remove_prefix(1);
  while (!v.empty() && v.back() == L'"') v.remove_suffix(1);
  return v;
}

void applyArgument(flags& f, const std::wstring& arg) {
  for (const auto& s : kDashSwitches) {
    if (arg == s.name) {
      f.*s.field = true;
      return;
    }
  }
  // Upper-casing maps UTF-16 code units one to one, so positions in the copy are positions in
  // the argument.
  const std::wstring upper = platform::ToUpperW(arg);
  for (const auto& s : kSlashSwitches) {
    if (upper == s.name) {
      f.*s.field = true;
      return;
    }
  }
  auto valueAfter = [&](std::wstring_view prefix) -> std::optional<std::wstring_view> {
    if (!std::wstring_view(upper).starts_with(prefix)) return std::nullopt;
    return std::wstring_view(arg).substr(prefix.size());
  };
  if (auto v = valueAfter(L"/PARENT=")) {
    if (auto n = leadingInteger(*v)) f.parentPID = *n;
  } else if (auto v = valueAfter(L"/EXCLUDE=")) {
    if (auto n = leadingInteger(*v)) f.excludePID = *n;
  } else if (auto v = valueAfter(L"/DIR=")) {
    f.dir = platform::ToUtf8Lossy(trimQuotes(*v));
  } else if (auto v = valueAfter(L"/AUTOSTART=")) {
    f.autoStart = platform::ToUtf8Lossy(platform::ToLowerW(*v));
  } else if (auto v = valueAfter(L"/LOG=")) {
    f.logPath = platform::ToUtf8Lossy(trimQuotes(*v));
  } else if (auto v = valueAfter(L"/BROWSER_HOST=")) {
    f.browserHost = true;
    f.browserHostFile = platform::ToUtf8Lossy(trimQuotes(*v));
  }
}

}  // namespace

flags parseFlags(const std::vector<std::string>& args) {
  flags f;
  for (const auto& a : args) applyArgument(f, platform::ToUtf16Lossy(a));
  return f;
}

}  // namespace halvex::cmd
