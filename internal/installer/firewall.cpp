#include "installer/firewall.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "platform/automation.h"
#include "platform/handles.h"
#include "platform/hidden_cmd.h"

namespace halvex::installer {

namespace {

using platform::Variant;

// Windows Firewall automation constants (NET_FW_*).
constexpr std::int32_t kActionAllow = 1;
constexpr std::int32_t kDirectionInbound = 1;
constexpr std::int32_t kProfilesAll = std::numeric_limits<std::int32_t>::max();  // 2147483647
constexpr std::int32_t kProtocolTcp = 6;
constexpr std::int32_t kProtocolUdp = 17;
constexpr std::string_view kRuleDescription = "Halvex Agent inbound rule";
// What INetFwRules::Item answers for a name no rule has: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
constexpr std::uint32_t kRuleNotFound = 0x80070002;
// Every install and repair adds one rule of each name; far more than this is not ours to loop on.
constexpr int kMaxRulesOfOneName = 256;

// The policy object and its rule collection, released in reverse order of acquisition when
// this goes. Declared after the caller's ComApartment, so everything is released before COM.
struct PolicyRules {
  platform::ComPtr<IUnknown> policy;
  platform::ComPtr<IDispatch> dispatch;
  platform::ComPtr<IDispatch> rules;
};

// With wrap, each failure carries the step's prefix; without, it is returned as it is.
Result<PolicyRules> openPolicyRules(bool wrap) {
  auto fail = [wrap](Error err, std::string_view prefix) {
    return std::unexpected(wrap ? Error::Wrap(std::move(err), prefix) : std::move(err));
  };
  PolicyRules open;
  auto policy = platform::CreateObject("HNetCfg.FwPolicy2");
  if (!policy) return fail(policy.error(), "create HNetCfg.FwPolicy2");
  open.policy = std::move(*policy);
  auto dispatch = platform::QueryDispatch(open.policy);
  if (!dispatch) return fail(dispatch.error(), "QueryInterface IDispatch");
  open.dispatch = std::move(*dispatch);
  auto collection = ruleCollection(open.dispatch.get());
  if (!collection) return std::unexpected(collection.error());
  open.rules = std::move(*collection);
  return open;
}

Status initApartment(const platform::ComApartment& com) {
  if (!com.ok()) return std::unexpected(platform::HResultError(com.result(), "CoInitializeEx"));
  return {};
}

// "netsh: <cause>\n<output>", the cause still reachable.
std::unexpected<Error> netshFailure(Error cause, const std::string& output) {
  std::string text = fmt::format("netsh: {}\n{}", cause.Message(), output);
  return std::unexpected(Error::WrapText(std::move(cause), std::move(text)));
}

// netsh runs with a normal window and no creation flags, unlike the other child programs.
Result<platform::CommandOutput> runNetsh(std::vector<std::string> args) {
  platform::HiddenCommand cmd = platform::HiddenCmd("netsh", std::move(args));
  cmd.attributes = {};
  cmd.capture = platform::OutputCapture::Combined;
  return platform::RunHidden(cmd);
}

Status runNetshChecked(std::vector<std::string> args) {
  auto out = runNetsh(std::move(args));
  if (!out) return netshFailure(out.error(), "");
  if (out->exitCode != 0) return netshFailure(Error(fmt::format("exit status {}", out->exitCode)), out->combined);
  return {};
}

}  // namespace

Result<platform::ComPtr<IDispatch>> ruleCollection(IDispatch* policy) {
  // A failed property read is already named "get Rules" by the automation layer.
  auto rules = platform::GetProperty(policy, "Rules");
  if (!rules) return std::unexpected(rules.error());
  auto collection = rules->TakeDispatch();
  if (!collection) return Wrap(collection.error(), "get Rules");
  return collection;
}

Status AddFirewallRules(const std::string& agentExePath) {
  auto com = addFirewallRulesCOM(agentExePath);
  if (com) return {};
  LogDebug("AddFirewallRules: COM path failed, using netsh", {{"err", com.error()}});
  return addFirewallRulesNetsh(agentExePath);
}

Status RemoveFirewallRules() {
  auto com = removeFirewallRulesCOM();
  if (com) return {};
  LogDebug("RemoveFirewallRules: COM path failed, using netsh", {{"err", com.error()}});
  return removeFirewallRulesNetsh();
}

Status addFirewallRulesCOM(const std::string& agentExePath) {
  platform::ComApartment com;
  if (auto ok = initApartment(com); !ok) return ok;
  auto open = openPolicyRules(true);
  if (!open) return std::unexpected(open.error());
  if (auto ok = addCOMRule(open->rules.get(), kFirewallProgramRule, agentExePath, "", 0); !ok) return ok;
  return addCOMRule(open->rules.get(), kFirewallPortRule, "", "TCP", kFirewallRulePort);
}

Status addCOMRule(IDispatch* rules, std::string_view name, std::string_view applicationPath,
                  std::string_view protocol, int port) {
  auto object = platform::CreateObject("HNetCfg.FWRule");
  if (!object) return Wrap(object.error(), "create FWRule");
  auto rule = platform::QueryDispatch(*object);
  if (!rule) return Wrap(rule.error(), "QueryInterface IDispatch (rule)");
  IDispatch* r = rule->get();

  // The order of the puts is part of the contract: the firewall validates some properties
  // against ones set before them (LocalPorts needs Protocol).
  if (auto ok = platform::PutTextProperty(r, "Name", name); !ok) return ok;
  if (auto ok = platform::PutTextProperty(r, "Description", kRuleDescription); !ok) return ok;
  if (auto ok = platform::PutProperty(r, "Action", Variant::Int32(kActionAllow)); !ok) return ok;
  if (auto ok = platform::PutProperty(r, "Direction", Variant::Int32(kDirectionInbound)); !ok) return ok;
  if (auto ok = platform::PutProperty(r, "Enabled", Variant::Bool(true)); !ok) return ok;
  if (auto ok = platform::PutProperty(r, "Profiles", Variant::Int32(kProfilesAll)); !ok) return ok;
  if (!applicationPath.empty()) {
    if (auto ok = platform::PutTextProperty(r, "ApplicationName", applicationPath); !ok) return ok;
  }
  if (!protocol.empty()) {
    const std::int32_t number = protocol == "UDP" ? kProtocolUdp : kProtocolTcp;
    if (auto ok = platform::PutProperty(r, "Protocol", Variant::Int32(number)); !ok) return ok;
    if (port > 0) {
      if (auto ok = platform::PutTextProperty(r, "LocalPorts", std::to_string(port)); !ok) return ok;
    }
  }

  const Variant argument = Variant::Dispatch(r);
  auto added = platform::CallMethod(rules, "Add", {argument});
  if (!added) return std::unexpected(added.error());
  return {};
}

// Remove takes away one rule of the name (a repair adds another pair every time) and answers
// S_OK when there is none, so only Item's "not found" shows the name is gone. Anything else
// (a failed Remove, an Item that cannot answer) leaves the rules in doubt.
Status removeRulesNamed(IDispatch* rules, std::string_view name) {
  auto value = Variant::String(name);
  if (!value) return std::unexpected(value.error());
  for (int i = 0; i < kMaxRulesOfOneName; ++i) {
    if (auto removed = platform::CallMethod(rules, "Remove", {*value}); !removed) {
      return std::unexpected(removed.error());
    }
    auto left = platform::CallMethod(rules, "Item", {*value});
    if (!left) {
      if (left.error().Win32Code() == kRuleNotFound) return {};
      return Wrapf(left.error(), "confirm removal of {}", name);
    }
  }
  return Failf("rule {} still present after {} removals", name, kMaxRulesOfOneName);
}

Status removeFirewallRulesCOM() {
  platform::ComApartment com;
  if (auto ok = initApartment(com); !ok) return ok;
  auto open = openPolicyRules(false);
  if (!open) return std::unexpected(open.error());
  for (std::string_view name : {kFirewallProgramRule, kFirewallPortRule}) {
    if (auto removed = removeRulesNamed(open->rules.get(), name); !removed) {
      LogDebug("removeFirewallRulesCOM: remove", {{"rule", name}, {"err", removed.error()}});
      return removed;
    }
  }
  return {};
}

Status addFirewallRulesNetsh(const std::string& agentExePath) {
  const std::vector<std::vector<std::string>> commands{
      {"advfirewall", "firewall", "add", "rule", fmt::format("name={}", kFirewallProgramRule), "dir=in",
       "action=allow", "program=" + agentExePath, "enable=yes", "profile=Any"},
      {"advfirewall", "firewall", "add", "rule", fmt::format("name={}", kFirewallPortRule), "dir=in", "action=allow",
       fmt::format("localport={}", kFirewallRulePort), "protocol=TCP", "enable=yes", "profile=Any"},
  };
  for (const auto& args : commands) {
    if (auto ok = runNetshChecked(args); !ok) return ok;
  }
  return {};
}

Status removeFirewallRulesNetsh() {
  for (std::string_view name : {kFirewallProgramRule, kFirewallPortRule}) {
    auto out = runNetsh({"advfirewall", "firewall", "delete", "rule", fmt::format("name={}", name)});
    if (!out) {
      LogDebug("removeFirewallRulesNetsh: netsh", {{"rule", name}, {"err", out.error()}});
    } else if (out->exitCode != 0) {
      LogDebug("removeFirewallRulesNetsh: netsh", {{"rule", name}, {"exit", out->exitCode}});
    }
  }
  return {};
}

}  // namespace halvex::installer
