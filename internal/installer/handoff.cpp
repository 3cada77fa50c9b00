#include "installer/handoff.h"

#include <windows.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "logging/logger.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/utf.h"

namespace halvex::installer {

namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

std::string tempFile(std::string_view name) { return platform::PathJoin(platform::TempDirectory(), name); }

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest is what a user can use.
std::string jsonErrorText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

Result<std::string> dump(const OrderedJson& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Fail("encode: " + jsonErrorText(e));
  }
}

// Reads the members of one JSON object into a record: unknown keys are ignored, a missing or
// null key leaves the field as it is, a value of the wrong type is an error.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& object) : object_(object) {}

  Status text(const char* key, std::string& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return typeError(key, "a string");
    out = v->get<std::string>();
    return {};
  }
  Status flag(const char* key, bool& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return typeError(key, "a boolean");
    out = v->get<bool>();
    return {};
  }
  template <class Int>
  Status integer(const char* key, Int& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return typeError(key, "an integer in range");
      out = static_cast<Int>(u);
      return {};
    }
    if (!v->is_number_integer()) return typeError(key, "an integer");
    const auto i = v->get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
      return typeError(key, "an integer in range");
    }
    out = static_cast<Int>(i);
    return {};
  }

 private:
  const Json* find(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  static Status typeError(const char* key, const char* expected) {
    return Failf("\"{}\" is not {}", key, expected);
  }
  const Json& object_;
};

// Parses one record; fill reads the members and stops at the first wrong one.
template <class Record, class Fill>
Result<Record> decodeObject(std::string_view json, Fill fill) {
  Json j;
  try {
    j = Json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Fail(jsonErrorText(e));
  }
  if (!j.is_object()) return Fail("not a JSON object");
  Record rec{};
  ObjectReader r(j);
  if (auto st = fill(r, rec); !st) return std::unexpected(st.error());
  return rec;
}

// The agent members shared by the pending install and the pending agent operation, in file order.
template <class Record>
Status readAgentMembers(const ObjectReader& r, Record& rec) {
  for (auto st : {r.text("installDir", rec.InstallDir), r.flag("autoStart", rec.AutoStart),
                  r.flag("toolboxMode", rec.ToolboxMode), r.flag("allUsers", rec.AllUsers),
                  r.integer("port", rec.Port), r.flag("interactiveProcesses", rec.InteractiveProcesses),
                  r.text("windowsUser", rec.WindowsUser), r.text("deploymentsDir", rec.DeploymentsDir),
                  r.text("cachedAgentExePath", rec.CachedAgentExePath), r.text("agentVersion", rec.AgentVersion)}) {
    if (!st) return st;
  }
  return {};
}

// Writes a pending file after removing the result of the same kind, so a result found after the
// helper ends can only be the helper's own.
Status writePending(const std::string& path, const std::string& resultPath, const Result<std::string>& json) {
  if (!json) return std::unexpected(json.error());
  DeleteFileW(platform::ToUtf16Lossy(resultPath).c_str());
  if (auto st = platform::WritePrivateFile(path, *json); !st) {
    return Wrapf(st.error(), "write {}", platform::PathBase(path));
  }
  return {};
}

// A pending record that the helper must have or report: missing gives nothing, any other failure
// an error. The file is deleted before it is parsed.
template <class Record, class Decode>
Result<std::optional<Record>> readAndDeletePending(const std::string& path, Decode decode) {
  auto content = platform::ReadPrivateFile(path, platform::AfterRead::Delete);
  if (!content) {
    if (content.error().Is(Error::Kind::NotFound)) return std::optional<Record>();
    return Wrapf(content.error(), "read {}", platform::PathBase(path));
  }
  auto rec = decode(*content);
  if (!rec) return Wrapf(rec.error(), "parse {}", platform::PathBase(path));
  return std::optional<Record>(std::move(*rec));
}

}  // namespace

std::string pendingInstallPath() { return tempFile(kPendingInstallFile); }
std::string pendingAgentOpPath() { return tempFile(kPendingAgentOpFile); }
std::string pendingToolboxSetupPath() { return tempFile(kPendingToolboxSetupFile); }
std::string pendingToolboxUpdatePath() { return tempFile(kPendingToolboxUpdateFile); }
std::string toolboxSetupResultPath() { return tempFile(kToolboxSetupResultFile); }
std::string toolboxUpdateResultPath() { return tempFile(kToolboxUpdateResultFile); }
std::string agentOpResultPath() { return tempFile(kAgentOpResultFile); }

Result<std::string> encodePendingAgentOp(const PendingAgentOp& rec) {
  OrderedJson j;
  j["op"] = rec.Op;
  j["installDir"] = rec.InstallDir;
  j["autoStart"] = rec.AutoStart;
  j["toolboxMode"] = rec.ToolboxMode;
  j["allUsers"] = rec.AllUsers;
  j["port"] = rec.Port;
  j["interactiveProcesses"] = rec.InteractiveProcesses;
  j["windowsUser"] = rec.WindowsUser;
  j["deploymentsDir"] = rec.DeploymentsDir;
  j["cachedAgentExePath"] = rec.CachedAgentExePath;
  j["agentVersion"] = rec.AgentVersion;
  j["agentHash"] = rec.AgentHash;
  return dump(j);
}

Result<std::string> encodePendingToolboxSetup(const PendingToolboxSetup& rec) {
  OrderedJson j;
  j["createStartMenu"] = rec.CreateStartMenu;
  j["parentPid"] = rec.ParentPid;
  return dump(j);
}

Result<std::string> encodePendingToolboxUpdate(const PendingToolboxUpdate& rec) {
  OrderedJson j;
  j["stagedPath"] = rec.StagedPath;
  j["targetDir"] = rec.TargetDir;
  j["version"] = rec.Version;
  j["allUsers"] = rec.AllUsers;
  j["parentPid"] = rec.ParentPid;
  if (!rec.SHA256.empty()) j["sha256"] = rec.SHA256;
  return dump(j);
}

Result<std::string> encodeElevatedResult(const ElevatedResult& rec) {
  OrderedJson j;
  j["ok"] = rec.Ok;
  if (!rec.Error.empty()) j["error"] = rec.Error;
  if (!rec.RootPassword.empty()) j["rootPassword"] = rec.RootPassword;
  return dump(j);
}

Result<PendingInstall> decodePendingInstall(std::string_view json) {
  return decodeObject<PendingInstall>(json, [](const ObjectReader& r, PendingInstall& rec) {
    return readAgentMembers(r, rec);
  });
}

Result<PendingAgentOp> decodePendingAgentOp(std::string_view json) {
  return decodeObject<PendingAgentOp>(json, [](const ObjectReader& r, PendingAgentOp& rec) -> Status {
    if (auto st = r.text("op", rec.Op); !st) return st;
    if (auto st = readAgentMembers(r, rec); !st) return st;
    return r.text("agentHash", rec.AgentHash);
  });
}

Result<PendingToolboxSetup> decodePendingToolboxSetup(std::string_view json) {
  return decodeObject<PendingToolboxSetup>(json, [](const ObjectReader& r, PendingToolboxSetup& rec) -> Status {
    if (auto st = r.flag("createStartMenu", rec.CreateStartMenu); !st) return st;
    return r.integer("parentPid", rec.ParentPid);
  });
}

Result<PendingToolboxUpdate> decodePendingToolboxUpdate(std::string_view json) {
  return decodeObject<PendingToolboxUpdate>(json, [](const ObjectReader& r, PendingToolboxUpdate& rec) -> Status {
    for (auto st : {r.text("stagedPath", rec.StagedPath), r.text("targetDir", rec.TargetDir),
                    r.text("version", rec.Version), r.flag("allUsers", rec.AllUsers),
                    r.integer("parentPid", rec.ParentPid), r.text("sha256", rec.SHA256)}) {
      if (!st) return st;
    }
    return {};
  });
}

Result<ElevatedResult> decodeElevatedResult(std::string_view json) {
  return decodeObject<ElevatedResult>(json, [](const ObjectReader& r, ElevatedResult& rec) -> Status {
    for (auto st : {r.flag("ok", rec.Ok), r.text("error", rec.Error), r.text("rootPassword", rec.RootPassword)}) {
      if (!st) return st;
    }
    return {};
  });
}

Status WritePendingAgentOp(const PendingAgentOp& rec) {
  return writePending(pendingAgentOpPath(), agentOpResultPath(), encodePendingAgentOp(rec));
}

Status WritePendingToolboxSetup(bool createStartMenu, std::int64_t parentPid) {
  return writePending(pendingToolboxSetupPath(), toolboxSetupResultPath(),
                      encodePendingToolboxSetup({.CreateStartMenu = createStartMenu, .ParentPid = parentPid}));
}

Status WritePendingToolboxUpdate(std::string_view stagedPath, std::string_view targetDir, std::string_view version,
                                 bool allUsers, std::int64_t parentPid, std::string_view sha256) {
  const PendingToolboxUpdate rec{.StagedPath = std::string(stagedPath),
                                 .TargetDir = std::string(targetDir),
                                 .Version = std::string(version),
                                 .AllUsers = allUsers,
                                 .ParentPid = parentPid,
                                 .SHA256 = std::string(sha256)};
  return writePending(pendingToolboxUpdatePath(), toolboxUpdateResultPath(), encodePendingToolboxUpdate(rec));
}

Result<std::optional<PendingInstall>> ReadAndDeletePendingInstall() {
  return readAndDeletePending<PendingInstall>(pendingInstallPath(), decodePendingInstall);
}

Result<std::optional<PendingAgentOp>> ReadAndDeletePendingAgentOp() {
  return readAndDeletePending<PendingAgentOp>(pendingAgentOpPath(), decodePendingAgentOp);
}

PendingToolboxSetup ReadAndDeletePendingToolboxSetup() {
  auto rec = readAndDeletePending<PendingToolboxSetup>(pendingToolboxSetupPath(), decodePendingToolboxSetup);
  if (!rec || !*rec) return PendingToolboxSetup{};
  return **rec;
}

std::optional<PendingToolboxUpdate> ReadPendingToolboxUpdate() {
  auto content = platform::ReadPrivateFile(pendingToolboxUpdatePath(), platform::AfterRead::Keep);
  if (!content) return std::nullopt;
  auto rec = decodePendingToolboxUpdate(*content);
  if (!rec) return std::nullopt;
  return *rec;
}

std::optional<PendingToolboxUpdate> ReadAndDeletePendingToolboxUpdate() {
  auto rec = ReadPendingToolboxUpdate();
  DeleteFileW(platform::ToUtf16Lossy(pendingToolboxUpdatePath()).c_str());
  return rec;
}

void writeElevatedResult(const std::string& path, bool ok, std::string_view error, std::string_view rootPassword) {
  auto json = encodeElevatedResult(
      {.Ok = ok, .Error = std::string(error), .RootPassword = std::string(rootPassword)});
  if (!json) {
    LogError("writeElevatedResult: marshal", {{"path", path}, {"err", json.error()}});
    return;
  }
  if (auto st = platform::WritePrivateFile(path, *json); !st) {
    LogError("writeElevatedResult: write", {{"path", path}, {"err", st.error()}});
  }
}

void WriteAgentOpResult(bool ok, std::string_view error) { writeElevatedResult(agentOpResultPath(), ok, error, {}); }

void WriteAgentOpResultWithPassword(std::string_view rootPassword) {
  writeElevatedResult(agentOpResultPath(), true, {}, rootPassword);
}

void WriteToolboxSetupResult(bool ok, std::string_view error) {
  writeElevatedResult(toolboxSetupResultPath(), ok, error, {});
}

void WriteToolboxUpdateResult(bool ok, std::string_view error) {
  writeElevatedResult(toolboxUpdateResultPath(), ok, error, {});
}

ElevatedResult readAndDeleteElevatedResult(const std::string& path) {
  auto content = platform::ReadPrivateFile(path, platform::AfterRead::Delete);
  if (!content) return ElevatedResult{};
  auto rec = decodeElevatedResult(*content);
  if (!rec) return ElevatedResult{};
  return *rec;
}

ElevatedResult ReadAndDeleteAgentOpResult() { return readAndDeleteElevatedResult(agentOpResultPath()); }
ElevatedResult ReadAndDeleteToolboxSetupResult() { return readAndDeleteElevatedResult(toolboxSetupResultPath()); }
ElevatedResult ReadAndDeleteToolboxUpdateResult() { return readAndDeleteElevatedResult(toolboxUpdateResultPath()); }

HelperVerdict ElevatedHelperFailed(std::uint32_t exitCode, bool ok, std::string_view error, std::string_view) {
  if (exitCode != 0) {
    return {true, error.empty() ? fmt::format("Elevated operation failed (exit code {}).", exitCode) : std::string(error)};
  }
  if (!ok && !error.empty()) return {true, std::string(error)};
  return {};
}

}  // namespace halvex::installer
