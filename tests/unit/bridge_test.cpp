// The page bridge without a window: envelopes of every method (known, unknown, malformed,
// wrong argument types, oversized), the methods that are complete without the operations, and
// the bridge-wide lock under many threads. Nothing here writes machine state.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "ui/bridge.h"

namespace halvex {
namespace {

using nlohmann::json;

std::shared_ptr<ui::Bridge> newBridge(std::string mode = "install") {
  auto b = std::make_shared<ui::Bridge>("1.0.9", std::move(mode), installer::InstallState{});
  // No box ever appears in a test: "alert" and "confirm" get this answer instead.
  b->setMessageBox([](std::string_view, std::string_view, unsigned) { return IDCANCEL; });
  return b;
}

json call(ui::Bridge& b, std::string_view request) { return json::parse(b.handle(request)); }

std::string request(std::string_view method, json args = nullptr) {
  return json{{"method", method}, {"args", std::move(args)}}.dump();
}

TEST(BridgeEnvelope, MalformedRequestsGetAnErrorReply) {
  auto b = newBridge();
  struct Case {
    const char* what;
    std::string text;
    std::string errorStart;
  };
  const Case cases[] = {
      {"not JSON", "not json", "invalid request: [json.exception.parse_error"},
      {"empty", "", "invalid request: [json.exception.parse_error"},
      {"truncated", R"({"method":"getState")", "invalid request: [json.exception.parse_error"},
      {"array", "[1,2]", "invalid request: expected an object, got array"},
      {"string", R"("getState")", "invalid request: expected an object, got string"},
      {"method a number", R"({"method":5})", "invalid request: \"method\" must be a string, got integer"},
      {"method an object", R"({"method":{"a":1}})", "invalid request: \"method\" must be a string, got object"},
      {"invalid UTF-8", "{\"method\":\"get\xff\"}", "invalid request: [json.exception.parse_error"},
      {"too large", "{\"method\":\"getState\",\"args\":\"" + std::string(ui::kMaxRequestBytes, 'x') + "\"}",
       "invalid request: request of 1048607 bytes is larger than 1048576 bytes"},
      {"too deep", "{\"method\":\"getState\",\"args\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "invalid request: nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    const json reply = call(*b, c.text);
    ASSERT_TRUE(reply.contains("error")) << c.what;
    EXPECT_FALSE(reply.contains("result")) << c.what;
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.errorStart)) << c.what << ": " << reply["error"];
  }
  // Brackets inside strings are text, not nesting.
  EXPECT_EQ(call(*b, request("cancel", std::string(1000, '['))), json({{"result", "ok"}}));
}

TEST(BridgeEnvelope, EveryMethodOfTheTableAnswersWithOneEnvelope) {
  const std::set<std::string> available = {"getState",   "exit",         "cancel",   "alert",
                                           "confirm",    "splashDone",   "getRegion", "getAgentRootPassword",
                                           "stopAgentLogStream", "openServiceInstallWindow", "openAppInstallWindow"};
  const std::vector<std::string_view> names = ui::Bridge::MethodNames();
  EXPECT_EQ(names.size(), 36u);
  auto b = newBridge();
  for (std::string_view name : names) {
    if (name == "setRegion" || name == "getAssets") continue;  // machine state and network: system tests
    const json reply = call(*b, request(name));
    EXPECT_EQ(reply.size(), 1u) << name;
    if (available.contains(std::string(name))) {
      EXPECT_TRUE(reply.contains("result")) << name << ": " << reply.dump();
    } else {
      // The operations behind these methods are not built into this version: said plainly.
      EXPECT_EQ(reply, json({{"error", std::string(name) + " is not available yet"}})) << name;
    }
  }
}

TEST(BridgeEnvelope, UnknownMethodsAreMatchedExactly) {
  auto b = newBridge();
  EXPECT_EQ(call(*b, request("GetState")), json({{"error", "unknown method: GetState"}}));
  EXPECT_EQ(call(*b, request("getState "))["error"], "unknown method: getState ");
  EXPECT_EQ(call(*b, R"({"args":null})"), json({{"error", "unknown method: "}}));
  EXPECT_EQ(call(*b, request("echo", {{"a", 1}}))["error"], "unknown method: echo");
}

TEST(BridgeEnvelope, ArgumentsThatFailToDecodeEndOnlyTheStrictMethods) {
  auto b = newBridge();
  struct Case {
    const char* method;
    json args;
    std::string error;  // empty: the call goes on as with empty arguments
  };
  const Case cases[] = {
      {"setRegion", "russia", "decode arguments: expected an object, got string"},
      {"setRegion", {{"region", 1}}, "decode arguments: \"region\" must be a string, got integer"},
      {"startRepair", "C:\\x", "decode arguments: expected an object, got string"},
      {"startRepair", nullptr, "startRepair is not available yet"},  // null arguments are accepted
      {"startRepair", json::object(), "startRepair is not available yet"},
      {"startInstall", {{"port", "8090"}}, "decode arguments: \"port\" must be an integer, got string"},
      {"startInstall", {{"port", 80.5}}, "decode arguments: \"port\" must be an integer, got number"},
      {"startInstall", {{"autoStart", "yes"}}, "decode arguments: \"autoStart\" must be a boolean, got string"},
      {"startInstall", {{"port", 8090}, {"extra", json::array()}}, "startInstall is not available yet"},
      {"startModify", json::array(), "decode arguments: expected an object, got array"},
      {"startUninstall", 5, "decode arguments: expected an object, got integer"},
      {"startAgentAction", {{"action", true}}, "decode arguments: \"action\" must be a string, got boolean"},
      {"startAssetAction", {{"assetName", {}}}, "startAssetAction is not available yet"},  // null field: empty
      {"startToolboxSetup", {{"allUsers", 1}}, "decode arguments: \"allUsers\" must be a boolean, got integer"},
      {"openAppInstallWindow", "HalvexAgent", "decode arguments: expected an object, got string"},
      // Lenient methods keep going with empty fields.
      {"alert", "text", ""},
      {"confirm", {{"title", 5}}, ""},
      {"reconfigureAgentService", 7, "reconfigureAgentService is not available yet"},
      {"pickDirectory", {{"initial", false}}, "pickDirectory is not available yet"},
      {"getAgentRootPassword", "x", ""},
  };
  for (const Case& c : cases) {
    const json reply = call(*b, request(c.method, c.args));
    if (c.error.empty()) {
      EXPECT_TRUE(reply.contains("result")) << c.method << " " << c.args << ": " << reply;
    } else {
      EXPECT_EQ(reply, json({{"error", c.error}})) << c.method << " " << c.args;
    }
  }
}

TEST(BridgeMethods, AlertAndConfirmAskThroughTheMessageBox) {
  auto b = newBridge();
  struct Shown {
    std::string title, message;
    unsigned style;
  };
  std::vector<Shown> shown;
  int answer = IDOK;
  b->setMessageBox([&](std::string_view t, std::string_view m, unsigned s) {
    shown.push_back({std::string(t), std::string(m), s});
    return answer;
  });
  EXPECT_EQ(call(*b, request("alert", {{"title", "T"}, {"message", "M"}})), json({{"result", "ok"}}));
  EXPECT_EQ(call(*b, request("confirm", {{"message", "Sure?"}})), json({{"result", true}}));
  answer = IDCANCEL;
  EXPECT_EQ(call(*b, request("confirm", {{"title", "X"}})), json({{"result", false}}));
  answer = 0;  // no box could be shown: not confirmed
  EXPECT_EQ(call(*b, request("confirm")), json({{"result", false}}));
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].title, "T");
  EXPECT_EQ(shown[0].message, "M");
  EXPECT_EQ(shown[0].style, static_cast<unsigned>(MB_ICONINFORMATION));
  EXPECT_EQ(shown[1].title, "Halvex Toolbox");  // empty title
  EXPECT_EQ(shown[1].style, static_cast<unsigned>(MB_OKCANCEL | MB_ICONQUESTION));
}

TEST(BridgeMethods, StateReplyFromTheDetectedStateAndModeRules) {
  installer::InstallState st;
  st.Installed = true;
  st.InstallDir = "C:\\Agent";
  st.Version = "2.4.1";
  st.HasAutoStart = true;
  auto withMode = [&](std::string mode) {
    ui::Bridge b("1.0.9", std::move(mode), st, "HalvexManager");
    return b.getState();
  };
  const auto s = withMode("agent-install");
  EXPECT_EQ(s["mode"], "agent-install");
  EXPECT_EQ(s["existingInstall"], true);
  EXPECT_EQ(s["installDir"], "C:\\Agent");
  EXPECT_EQ(s["currentVersion"], "2.4.1");
  EXPECT_EQ(s["hasAutoStart"], true);
  EXPECT_EQ(s["toolboxInstalled"], false);
  EXPECT_EQ(s["appVersion"], "1.0.9");
  EXPECT_EQ(s["targetAssetName"], "HalvexManager");
  EXPECT_TRUE(s["regionSet"].is_boolean());
  EXPECT_TRUE(s["region"] == "global" || s["region"] == "russia");
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "existingInstall", "installDir", "currentVersion", "hasAutoStart",
                                            "toolboxInstalled", "toolboxInstallDir", "toolboxAllUsers", "regionSet",
                                            "region", "appVersion", "targetAssetName", "regionHosts"}));
  EXPECT_EQ(withMode("")["mode"], "install");  // only the Agent installed
  st.ToolboxInstalled = true;
  EXPECT_EQ(withMode("")["mode"], "hub");
  EXPECT_EQ(withMode("repair")["mode"], "repair");
}

TEST(BridgeMethods, CancelStopLogStreamAndInstallWindowCallbacks) {
  auto b = newBridge("toolbox");
  auto [opCtx, opCancel] = Context::WithCancel(Context::Background());
  auto [logCtx, logCancel] = Context::WithCancel(Context::Background());
  b->setCancelFn(opCancel);
  b->setLogStreamCancel(logCancel);
  EXPECT_EQ(call(*b, request("cancel")), json({{"result", "ok"}}));
  EXPECT_TRUE(opCtx.Done());
  EXPECT_TRUE(b->cancelFn());  // kept: cancelling a finished operation does nothing
  EXPECT_FALSE(logCtx.Done());
  EXPECT_EQ(call(*b, request("stopAgentLogStream")), json({{"result", "ok"}}));
  EXPECT_TRUE(logCtx.Done());
  EXPECT_FALSE(b->takeLogStreamCancel());  // cleared

  std::vector<std::string> opened;
  EXPECT_EQ(call(*b, request("openServiceInstallWindow")), json({{"result", "ok"}}));  // no callback: nothing
  b->setOpenInstallWindowFn([&](const std::string& name) { opened.push_back(name); });
  EXPECT_EQ(call(*b, request("openServiceInstallWindow")), json({{"result", "ok"}}));
  EXPECT_EQ(call(*b, request("openAppInstallWindow", {{"assetName", "SomethingElse"}})), json({{"result", "ok"}}));
  EXPECT_EQ(opened, (std::vector<std::string>{"", "SomethingElse"}));
  EXPECT_EQ(call(*b, request("openAppInstallWindow", {{"assetName", "HalvexManager"}})),
            json({{"error", "openAppInstallWindow: the Manager installation is not available yet"}}));
}

TEST(BridgeMethods, ExitAndSplashWithoutAWindowStillAnswer) {
  auto b = newBridge();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  b->setCancelFn(cancel);
  EXPECT_EQ(call(*b, request("splashDone")), json({{"result", "ok"}}));
  EXPECT_EQ(call(*b, request("exit")), json({{"result", "ok"}}));
  EXPECT_TRUE(ctx.Done());  // "exit" cancels the running operation first
}

// Workers set and replace the shared fields while the window thread answers calls that read
// and use them; every call must see a whole value and nothing may be lost or crash.
TEST(BridgeLock, SharedFieldsUnderManyThreads) {
  auto b = newBridge("toolbox");
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&, i] {
      for (int n = 0; n < 3000 && !stop; ++n) {
        auto [ctx, cancel] = Context::WithCancel(Context::Background());
        b->setCancelFn(cancel);
        b->setLogStreamCancel(cancel);
        b->setCachedRelease(installer::AgentRelease{std::to_string(n), "url", "hash"});
        b->setCachedAgentExePath("C:\\t" + std::to_string(i));
        b->setOpenInstallWindowFn([&](const std::string&) { ++opened; });
        b->setQuitFn([] {});
      }
    });
  }
  long calls = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int n = 0; n < 6000 && std::chrono::steady_clock::now() < end; ++n) {
    for (const char* m : {"cancel", "stopAgentLogStream", "openServiceInstallWindow"}) {
      ASSERT_EQ(call(*b, request(m)), json({{"result", "ok"}}));
      ++calls;
    }
    if (auto r = b->cachedRelease()) {
      ASSERT_EQ(r->DownloadURL, "url");
    }
    const std::string path = b->cachedAgentExePath();
    ASSERT_TRUE(path.empty() || path.starts_with("C:\\t"));
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_GT(calls, 0);
  EXPECT_LE(opened.load(), calls);
}

}  // namespace
}  // namespace halvex
