// Inbound Windows Firewall rules for the Agent's API: one for the Agent executable, one for
// TCP port 8090. They are written through the firewall's COM automation objects, and with
// netsh when any step of that fails. Both need an elevated process.
//
// No existing rule is looked up or replaced: adding twice leaves two pairs of rules with the
// same names. COM is initialised (apartment-threaded) and released within each call.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>
#include <string_view>

#include "platform/automation.h"
#include "platform/error.h"

namespace halvex::installer {

inline constexpr std::string_view kFirewallProgramRule = "HalvexAgentAPI";
inline constexpr std::string_view kFirewallPortRule = "HalvexAgentAPI-Port";
// Always this port, whatever port the Agent is configured for; other ports are covered by
// the program rule.
inline constexpr int kFirewallRulePort = 8090;

// Adds both rules through COM, or through netsh when the COM path fails (netsh then adds both,
// even if COM had already added the first).
Status AddFirewallRules(const std::string& agentExePath);
// Removes both rules by name (every rule of each name), through COM, or through netsh when COM
// cannot confirm they are gone; removals of rules that do not exist are not failures.
Status RemoveFirewallRules();

// The COM path.
Status addFirewallRulesCOM(const std::string& agentExePath);
// One rule added to the policy's rule collection. An empty applicationPath leaves the rule
// for any program; an empty protocol leaves it for any protocol and port ("UDP" means UDP,
// any other text TCP); the port is set only with a protocol and when greater than 0.
Status addCOMRule(IDispatch* rules, std::string_view name, std::string_view applicationPath,
                  std::string_view protocol, int port);
// Removes every rule of both names; fails unless the firewall confirms each name is gone.
Status removeFirewallRulesCOM();
// Removes rules of one name from the collection until its Item method answers "not found".
Status removeRulesNamed(IDispatch* rules, std::string_view name);
// The policy's "Rules" collection; every failure reads "get Rules: <cause>".
Result<platform::ComPtr<IDispatch>> ruleCollection(IDispatch* policy);

// The netsh path. A failure carries netsh's output after a line feed.
Status addFirewallRulesNetsh(const std::string& agentExePath);
// Runs both deletions and ignores their outcome: always succeeds.
Status removeFirewallRulesNetsh();

}  // namespace halvex::installer
