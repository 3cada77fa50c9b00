// Firewall rules under Wine: the firewall's COM objects exist but refuse rule properties, so
// adding falls back to netsh. A stand-in netsh.exe, first on PATH, records every run.
#include "installer/firewall.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hidden_cmd.h"
#include "platform/utf.h"
#include "support/stand_ins.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

// The stand-in netsh.exe in a folder of its own, placed first on PATH; every run recorded.
class NetshStandIn : public ::testing::Test {
 protected:
  void exitCodes(const std::string& codes) { netsh_.exitCodes(codes); }
  void output(const std::string& out, const std::string& err) { netsh_.output(out, err); }
  std::vector<test::StandInNetsh::Run> runs() const { return netsh_.runs(); }
  static std::vector<std::vector<std::string>> argsOf(const std::vector<test::StandInNetsh::Run>& runs) {
    return test::StandInNetsh::argsOf(runs);
  }
  static std::vector<std::string> deleteRule(const std::string& name) { return test::StandInNetsh::deleteRule(name); }

  static std::vector<std::string> addProgramRule(const std::string& exe) {
    return {"advfirewall", "firewall", "add",  "rule",      "name=HalvexAgentAPI", "dir=in", "action=allow",
            "program=" + exe, "enable=yes", "profile=Any"};
  }
  static std::vector<std::string> addPortRule() {
    return {"advfirewall",  "firewall",       "add",          "rule",       "name=HalvexAgentAPI-Port",
            "dir=in",       "action=allow",   "localport=8090", "protocol=TCP", "enable=yes", "profile=Any"};
  }

  test::StandInNetsh netsh_;
};

// Under Wine the COM path fails at the first property put, so every add goes through netsh.
TEST_F(NetshStandIn, AddFallsBackToNetshWithBothRulesEveryTime) {
  const std::vector<std::string> exes{
      "C:\\Program Files\\Halvex Agent\\HalvexAgent.exe",  // one "program=" argument despite the spaces
      "C:\\Halvex\\HalvexAgent.exe",
  };
  for (const auto& exe : exes) {
    auto added = AddFirewallRules(exe);
    ASSERT_TRUE(added) << added.error().Message();
  }

  const auto all = runs();
  // A second install adds another pair; nothing is looked up, deleted or replaced first.
  EXPECT_EQ(argsOf(all), (std::vector<std::vector<std::string>>{addProgramRule(exes[0]), addPortRule(),
                                                                addProgramRule(exes[1]), addPortRule()}));
  for (const auto& run : all) {
    EXPECT_FALSE(run.showWindowFlag) << "netsh is started without the hidden-window setting";
  }

  // Control: started like the other child programs, the stand-in does see the hidden window.
  auto hidden = platform::RunHidden(platform::HiddenCmd("netsh", {"control"}));
  ASSERT_TRUE(hidden) << hidden.error().Message();
  const auto control = runs().back();
  EXPECT_EQ(control.args, std::vector<std::string>{"control"});
  EXPECT_TRUE(control.showWindowFlag);
  EXPECT_EQ(control.showWindow, "0") << "SW_HIDE";
}

TEST_F(NetshStandIn, ComPathUnderWineFailsAtTheFirstPutWithoutRunningNetsh) {
  auto added = addFirewallRulesCOM("C:\\Halvex\\HalvexAgent.exe");
  ASSERT_FALSE(added) << "Wine's FWRule accepts no properties; if this passes, Wine has changed";
  EXPECT_TRUE(added.error().Message().starts_with("put Name: ")) << added.error().Message();
  // Wine 8 answers TYPE_E_ELEMENTNOTFOUND for every FWRule member; the HRESULT stays reachable.
  EXPECT_EQ(added.error().Win32Code(), static_cast<std::uint32_t>(TYPE_E_ELEMENTNOTFOUND));
  EXPECT_TRUE(runs().empty());
}

TEST_F(NetshStandIn, NetshFailureCarriesTheCauseAndTheOutput) {
  struct Case {
    const char* name;
    Status (*add)(const std::string&);
    const char* exitCodes;
    size_t wantRuns;
    const char* wantText;
  };
  const Case cases[] = {
      {"first command fails: the second never runs", addFirewallRulesNetsh, "1", 1,
       "netsh: exit status 1\nThe requested operation requires elevation.\nnetsh failed\n"},
      {"second command fails", addFirewallRulesNetsh, "0,5", 2,
       "netsh: exit status 5\nThe requested operation requires elevation.\nnetsh failed\n"},
      {"after the failed COM path only netsh's failure is reported", AddFirewallRules, "1", 1,
       "netsh: exit status 1\nThe requested operation requires elevation.\nnetsh failed\n"},
  };
  output("The requested operation requires elevation.", "netsh failed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netsh_.forget();
    exitCodes(c.exitCodes);
    auto added = c.add("C:\\Halvex\\HalvexAgent.exe");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().Message(), c.wantText);
    EXPECT_EQ(runs().size(), c.wantRuns);
  }
}

TEST_F(NetshStandIn, NetshThatCannotStartIsAnError) {
  test::TempDir empty("halvex-nopath");
  test::ScopedEnv onlyEmpty(L"PATH", empty.path());
  auto added = addFirewallRulesNetsh("C:\\Halvex\\HalvexAgent.exe");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "netsh: exec: \"netsh\": executable file not found in %PATH%\n");

  EXPECT_TRUE(removeFirewallRulesNetsh()) << "removal ignores every outcome";
}

// Wine's rule collection refuses Remove through IDispatch (TYPE_E_ELEMENTNOTFOUND). The COM
// path says so instead of claiming the rules are gone, and netsh deletes them by name.
TEST_F(NetshStandIn, RemoveFallsBackToNetshWhenTheFirewallCannotConfirm) {
  auto com = removeFirewallRulesCOM();
  ASSERT_FALSE(com) << "if this passes, Wine's firewall removes rules now";
  EXPECT_EQ(com.error().Win32Code(), static_cast<std::uint32_t>(TYPE_E_ELEMENTNOTFOUND)) << com.error().Message();
  EXPECT_TRUE(runs().empty());

  auto removed = RemoveFirewallRules();
  EXPECT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(argsOf(runs()), (std::vector<std::vector<std::string>>{deleteRule("HalvexAgentAPI"),
                                                                   deleteRule("HalvexAgentAPI-Port")}));

  // The command path deletes both names in order and ignores netsh's failures (no such rule).
  netsh_.forget();
  exitCodes("1");
  auto netsh = removeFirewallRulesNetsh();
  EXPECT_TRUE(netsh) << netsh.error().Message();
  const auto all = runs();
  EXPECT_EQ(argsOf(all), (std::vector<std::vector<std::string>>{deleteRule("HalvexAgentAPI"),
                                                                deleteRule("HalvexAgentAPI-Port")}));
  for (const auto& run : all) EXPECT_FALSE(run.showWindowFlag);
}

// A rule collection as the firewall's automation object presents it: Remove takes one rule of
// the name (answering S_OK when there is none), Item answers "not found" for a missing name.
class FakeRules final : public IDispatch {
 public:
  std::map<std::wstring, int> rules;  // name -> how many rules carry it
  HRESULT removeResult = S_OK;
  HRESULT itemFailure = S_OK;         // when set, Item fails this way for every name
  bool removeDoesNothing = false;
  int removeCalls = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    const std::wstring name = names[0];
    if (name == L"Remove") *ids = 1;
    else if (name == L"Item") *ids = 0;
    else return DISP_E_UNKNOWNNAME;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* exception, UINT*) override {
    const std::wstring name = params->rgvarg[0].bstrVal;
    if (id == 1) {
      ++removeCalls;
      if (FAILED(removeResult)) return removeResult;
      if (rules[name] > 0 && !removeDoesNothing) --rules[name];
      return S_OK;
    }
    // Typed interfaces behind IDispatch report a failed method as an exception with its code.
    const HRESULT failure = FAILED(itemFailure) ? itemFailure
                            : rules[name] == 0  ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
                                                : S_OK;
    if (FAILED(failure)) {
      *exception = EXCEPINFO{};
      exception->scode = failure;
      return DISP_E_EXCEPTION;
    }
    VariantInit(result);
    return S_OK;
  }
};

TEST(RemoveRulesNamed, RemovesEveryRuleOfTheNameAndNeedsTheFirewallToConfirm) {
  FakeRules fake;
  fake.rules[L"HalvexAgentAPI"] = 3;  // an install and two repairs
  fake.rules[L"Other"] = 1;
  ASSERT_TRUE(removeRulesNamed(&fake, "HalvexAgentAPI"));
  EXPECT_EQ(fake.rules[L"HalvexAgentAPI"], 0);
  EXPECT_EQ(fake.rules[L"Other"], 1);
  EXPECT_EQ(fake.removeCalls, 3);

  fake.removeCalls = 0;
  ASSERT_TRUE(removeRulesNamed(&fake, "HalvexAgentAPI")) << "no rule of the name: one Remove, then confirmed";
  EXPECT_EQ(fake.removeCalls, 1);

  fake.itemFailure = E_ACCESSDENIED;
  auto unconfirmed = removeRulesNamed(&fake, "HalvexAgentAPI");
  ASSERT_FALSE(unconfirmed);
  EXPECT_TRUE(unconfirmed.error().Message().starts_with("confirm removal of HalvexAgentAPI: call Item: "))
      << unconfirmed.error().Message();

  fake.itemFailure = S_OK;
  fake.removeResult = E_ACCESSDENIED;
  auto refused = removeRulesNamed(&fake, "HalvexAgentAPI");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Win32Code(), static_cast<std::uint32_t>(E_ACCESSDENIED));

  // A Remove that answers S_OK but removes nothing (as a stub would) must not loop forever.
  fake.removeResult = S_OK;
  fake.removeDoesNothing = true;
  fake.rules[L"HalvexAgentAPI"] = 1;
  auto stuck = removeRulesNamed(&fake, "HalvexAgentAPI");
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Message(), "rule HalvexAgentAPI still present after 256 removals");
}

}  // namespace
}  // namespace halvex::installer

namespace halvex::installer {
namespace {

// A policy object whose "Rules" property either fails or is not an object.
class FakePolicy : public IDispatch {
 public:
  explicit FakePolicy(HRESULT result) : result_(result) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID* ids) override {
    ids[0] = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (FAILED(result_)) return result_;
    VariantInit(result);
    result->vt = VT_I4;
    result->lVal = 7;
    return S_OK;
  }

 private:
  HRESULT result_;
};

size_t occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(FirewallRuleCollection, FailuresNameTheRulesPropertyOnce) {
  for (HRESULT hr : {E_ACCESSDENIED, S_OK}) {
    FakePolicy policy(hr);
    auto rules = ruleCollection(&policy);
    ASSERT_FALSE(rules);
    const std::string msg = rules.error().Message();
    EXPECT_EQ(msg.rfind("get Rules: ", 0), 0u) << msg;
    EXPECT_EQ(occurrences(msg, "get Rules"), 1u) << msg;
  }
}

}  // namespace
}  // namespace halvex::installer
