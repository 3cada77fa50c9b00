#include "installer/processes.h"

#include <windows.h>
#include <tlhelp32.h>

#include <set>
#include <string>
#include <vector>

#include "logging/log.h"
#include "platform/handles.h"
#include "platform/hidden_cmd.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace halvex::installer {

namespace {

struct ProcessEntry {
  DWORD pid = 0;
  std::string imageName;
};

// Every process of the snapshot whose image name matches, or nothing when no snapshot.
Result<std::vector<ProcessEntry>> processesNamed(std::string_view imageName, bool firstOnly) {
  HANDLE opened = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (opened == INVALID_HANDLE_VALUE) return FailWin32("CreateToolhelp32Snapshot");
  platform::UniqueHandle snapshot(opened);
  std::vector<ProcessEntry> found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok; ok = Process32NextW(snapshot.get(), &entry)) {
    const std::wstring_view exe(entry.szExeFile, wcsnlen(entry.szExeFile, std::size(entry.szExeFile)));
    std::string name = platform::ToUtf8Lossy(exe);
    if (!platform::EqualFold(name, imageName)) continue;
    found.push_back({entry.th32ProcessID, std::move(name)});
    if (firstOnly) break;
  }
  return found;
}

// taskkill with the combined output; a non-zero exit is a failure carrying that output.
struct TaskkillFailure {
  Error err;
  std::string output;
};

std::expected<void, TaskkillFailure> taskkill(const Context& ctx, std::vector<std::string> args) {
  auto out = platform::RunHidden(platform::HiddenCmdContext(ctx, "taskkill.exe", std::move(args)));
  if (!out) return std::unexpected(TaskkillFailure{out.error(), ""});
  if (out->exitCode != 0) {
    return std::unexpected(TaskkillFailure{Error(fmt::format("exit status {}", out->exitCode)), out->combined});
  }
  return {};
}

}  // namespace

bool isProcessRunning(std::string_view imageName) {
  if (imageName.empty()) return false;
  auto found = processesNamed(imageName, true);
  if (!found) {
    LogWarn("isProcessRunning: CreateToolhelp32Snapshot failed", {{"exe", imageName}});
    return false;
  }
  return !found->empty();
}

Status killProcessByName(const Context& ctx, std::string_view imageName) {
  auto st = taskkill(ctx, {"/IM", std::string(imageName), "/F"});
  if (st) return {};
  const std::string text = fmt::format("taskkill {}: {}\n{}", imageName, st.error().err.Message(), st.error().output);
  return std::unexpected(Error::WrapText(std::move(st.error().err), text));
}

void KillOtherProcessesByNameExcept(const Context& ctx, std::string_view imageName,
                                    const std::vector<std::int64_t>& excludePIDs) {
  if (imageName.empty()) return;
  std::set<std::int64_t> spared{static_cast<std::int64_t>(GetCurrentProcessId())};
  for (std::int64_t pid : excludePIDs) {
    if (pid > 0) spared.insert(pid);
  }
  auto found = processesNamed(imageName, false);
  if (!found) return;
  int count = 0;
  for (const auto& p : *found) {
    if (spared.contains(p.pid)) continue;
    if (ctx.Done()) return;
    auto st = taskkill(ctx, {"/PID", std::to_string(p.pid), "/F"});
    if (st) {
      ++count;
      continue;
    }
    LogDebug("KillOtherProcessesByNameExcept: taskkill failed",
             {{"pid", p.pid}, {"err", st.error().err}, {"out", platform::TrimSpace(st.error().output)}});
  }
  if (count > 0) {
    LogInfo("KillOtherProcessesByNameExcept: terminated other instances", {{"exe", imageName}, {"count", count}});
  }
}

}  // namespace halvex::installer
