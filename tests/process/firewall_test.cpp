// Firewall rules under Wine: the firewall's COM objects exist but refuse rule properties, so
// adding falls back to netsh. A stand-in netsh.exe, first on PATH, records every run.
#include "installer/firewall.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hidden_cmd.h"
#include "platform/utf.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

struct NetshRun {
  std::vector<std::string> args;
  bool showWindowFlag = false;
  std::string showWindow;
};

// Sets an environment variable of this process (inherited by children) for the fixture's
// lifetime and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::string& value) : name_(name) {
    const DWORD need = GetEnvironmentVariableW(name, nullptr, 0);
    if (need > 0) {
      std::wstring old(need, L'\0');
      old.resize(GetEnvironmentVariableW(name, old.data(), need));
      old_ = std::move(old);
    }
    SetEnvironmentVariableW(name, platform::ToUtf16Lossy(value).c_str());
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

std::string currentPath() {
  const DWORD need = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(need, L'\0');
  if (need > 0) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), need));
  return platform::ToUtf8Lossy(path);
}

// The stand-in netsh.exe in a folder of its own, placed first on PATH; Wine's netsh stays on
// PATH behind it so the lookup really has to pick ours.
class NetshStandIn : public ::testing::Test {
 protected:
  NetshStandIn()
      : path_(L"PATH", bin_.path() + ";" + currentPath()),
        log_(L"HALVEX_NETSH_LOG", bin_.file("netsh.log")),
        exit_(L"HALVEX_NETSH_EXIT", "0"),
        out_(L"HALVEX_NETSH_OUT", ""),
        err_(L"HALVEX_NETSH_ERR", "") {
    test::CopyFileOrFail(test::FixturePath("netsh.exe"), bin_.file("netsh.exe"));
  }

  void exitCodes(const std::string& codes) { SetEnvironmentVariableW(L"HALVEX_NETSH_EXIT", platform::ToUtf16Lossy(codes).c_str()); }
  void output(const std::string& out, const std::string& err) {
    SetEnvironmentVariableW(L"HALVEX_NETSH_OUT", platform::ToUtf16Lossy(out).c_str());
    SetEnvironmentVariableW(L"HALVEX_NETSH_ERR", platform::ToUtf16Lossy(err).c_str());
  }

  std::vector<NetshRun> runs() const {
    std::vector<NetshRun> all;
    std::stringstream in(test::ReadTextFile(bin_.file("netsh.log")));
    NetshRun run;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("arg:")) {
        run.args.push_back(line.substr(4));
      } else if (line.starts_with("showwindow:")) {
        run.showWindowFlag = line == "showwindow:yes";
      } else if (line.starts_with("show:")) {
        run.showWindow = line.substr(5);
      } else if (line == "end") {
        all.push_back(std::move(run));
        run = {};
      }
    }
    return all;
  }

  static std::vector<std::vector<std::string>> argsOf(const std::vector<NetshRun>& runs) {
    std::vector<std::vector<std::string>> args;
    for (const auto& r : runs) args.push_back(r.args);
    return args;
  }

  static std::vector<std::string> addProgramRule(const std::string& exe) {
    return {"advfirewall", "firewall", "add",  "rule",      "name=HalvexAgentAPI", "dir=in", "action=allow",
            "program=" + exe, "enable=yes", "profile=Any"};
  }
  static std::vector<std::string> addPortRule() {
    return {"advfirewall",  "firewall",       "add",          "rule",       "name=HalvexAgentAPI-Port",
            "dir=in",       "action=allow",   "localport=8090", "protocol=TCP", "enable=yes", "profile=Any"};
  }
  static std::vector<std::string> deleteRule(const std::string& name) {
    return {"advfirewall", "firewall", "delete", "rule", "name=" + name};
  }

  test::TempDir bin_{"halvex-netsh"};

 private:
  ScopedEnv path_, log_, exit_, out_, err_;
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
  EXPECT_EQ(added.error().HResult(), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_FALSE(added.error().Win32Code()) << "an HRESULT is not a Win32 code";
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
    DeleteFileW(platform::ToUtf16Lossy(bin_.file("netsh.log")).c_str());
    exitCodes(c.exitCodes);
    auto added = c.add("C:\\Halvex\\HalvexAgent.exe");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().Message(), c.wantText);
    EXPECT_EQ(runs().size(), c.wantRuns);
  }
}

TEST_F(NetshStandIn, NetshThatCannotStartIsAnError) {
  test::TempDir empty("halvex-nopath");
  ScopedEnv onlyEmpty(L"PATH", empty.path());
  auto added = addFirewallRulesNetsh("C:\\Halvex\\HalvexAgent.exe");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "netsh: exec: \"netsh\": executable file not found in %PATH%\n");

  EXPECT_TRUE(removeFirewallRulesNetsh()) << "removal ignores every outcome";
}

TEST_F(NetshStandIn, RemoveSucceedsWithoutRulesPresent) {
  // Wine's policy object reads its rule collection and accepts Remove, so netsh is not needed.
  auto com = removeFirewallRulesCOM();
  EXPECT_TRUE(com) << com.error().Message();
  auto removed = RemoveFirewallRules();
  EXPECT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(runs().empty());

  // The command path deletes both names in order and ignores netsh's failures.
  exitCodes("1");
  auto netsh = removeFirewallRulesNetsh();
  EXPECT_TRUE(netsh) << netsh.error().Message();
  const auto all = runs();
  EXPECT_EQ(argsOf(all), (std::vector<std::vector<std::string>>{deleteRule("HalvexAgentAPI"),
                                                                deleteRule("HalvexAgentAPI-Port")}));
  for (const auto& run : all) EXPECT_FALSE(run.showWindowFlag);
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
