// The page bridge against Wine's registry and the local mirror: "getState" with the detected
// installation, "setRegion" storing the region that the release lookups then use, "getRegion",
// "getAgentRootPassword" and "getAssets".
#include <gtest/gtest.h>

#include <windows.h>

#include <nlohmann/json.hpp>

#include "installer/detect.h"
#include "installer/registry_records.h"
#include "installer/release.h"
#include "platform/registry.h"
#include "support/mirror.h"
#include "support/test_env.h"
#include "ui/bridge.h"

namespace halvex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace reg = platform::registry;

json call(ui::Bridge& b, std::string_view method, json args = nullptr) {
  return json::parse(b.handle(json{{"method", method}, {"args", std::move(args)}}.dump()));
}

class BridgeMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    clean();
    test::MirrorEndpoints::SetRegion("");  // never chosen
  }
  void TearDown() override {
    clean();
    test::MirrorEndpoints::SetRegion("");
  }
  static void clean() {
    (void)reg::DeleteTree(HKEY_LOCAL_MACHINE, installer::kAgentUninstallKey);
    (void)installer::DeleteToolboxRunKey();
  }
  test::MirrorEndpoints mirror_;
  test::TempDir dir_{"bridge-agent"};
};

TEST_F(BridgeMachine, StateReportsTheInstallationDetectedWhenTheWindowOpened) {
  ASSERT_TRUE(installer::WriteUninstallKeys(dir_.path(), "2.4.1"));
  ASSERT_TRUE(installer::WriteToolboxRunKey("C:\\Tools\\HalvexToolbox.exe", /*allUsers=*/false));
  ui::Bridge b("1.0.9", "", installer::DetectInstall());
  json state = call(b, "getState")["result"];
  EXPECT_EQ(state["mode"], "hub");  // no mode given, Agent and Toolbox installed
  EXPECT_EQ(state["existingInstall"], true);
  EXPECT_EQ(state["installDir"], dir_.path());
  EXPECT_EQ(state["currentVersion"], "2.4.1");
  EXPECT_EQ(state["toolboxInstalled"], true);
  EXPECT_EQ(state["regionSet"], false);
  EXPECT_EQ(state["region"], "global");
  EXPECT_EQ(state["appVersion"], "1.0.9");
  // The region page names the download hosts from the endpoint settings in effect (the mirror).
  EXPECT_EQ(state["regionHosts"], json({{"global", "127.0.0.1"}, {"russia", "127.0.0.1"}}));

  // The machine changes afterwards; the window's state does not.
  clean();
  state = call(b, "getState")["result"];
  EXPECT_EQ(state["existingInstall"], true);
  EXPECT_EQ(state["mode"], "hub");
}

TEST_F(BridgeMachine, SetRegionStoresWhatTheReleaseLookupsThenUse) {
  ui::Bridge b("1.0.9", "install", installer::DetectInstall());
  EXPECT_EQ(call(b, "getRegion"), json({{"result", {{"region", "global"}, {"isSet", false}}}}));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
  auto before = installer::FetchAgentRelease(ctx);
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->Version, "2.4.1");  // the mirror's "global" Agent

  EXPECT_EQ(call(b, "setRegion", {{"region", "russia"}}), json({{"result", "ok"}}));
  EXPECT_EQ(installer::ReadRegion(), "russia");
  EXPECT_TRUE(installer::IsRegionSet());
  EXPECT_EQ(call(b, "getRegion"), json({{"result", {{"region", "russia"}, {"isSet", true}}}}));
  EXPECT_EQ(call(b, "getState")["result"]["regionSet"], true);
  auto after = installer::FetchAgentRelease(ctx);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->Version, "2.3.9");  // the "russia" Agent, from the regional addresses
  EXPECT_NE(after->DownloadURL.find("/russia/"), std::string::npos) << after->DownloadURL;

  // Only the exact words are regions; a refused value changes nothing.
  for (const char* bad : {"Global", "RUSSIA", "", "europe", "russia "}) {
    EXPECT_EQ(call(b, "setRegion", {{"region", bad}}),
              json({{"error", std::string("invalid region: \"") + bad + "\""}}))
        << bad;
  }
  EXPECT_EQ(call(b, "setRegion", json::object()), json({{"error", "invalid region: \"\""}}));
  EXPECT_EQ(installer::ReadRegion(), "russia");
  EXPECT_EQ(call(b, "setRegion", {{"region", "global"}}), json({{"result", "ok"}}));
  EXPECT_EQ(installer::FetchAgentRelease(ctx)->Version, "2.4.1");
}

TEST_F(BridgeMachine, RootPasswordFromTheDetectedDirectoryElseTheGivenOne) {
  ui::Bridge b("1.0.9", "install", {});
  test::WriteTextFile(dir_.file("root.txt"), "Initial root password:\nS3cret-Pass\n");
  EXPECT_EQ(call(b, "getAgentRootPassword", {{"installDir", dir_.path()}}),
            json({{"result", {{"password", "S3cret-Pass"}}}}));
  EXPECT_EQ(call(b, "getAgentRootPassword"), json({{"result", {{"password", ""}}}}));

  // An installed Agent's directory wins over the argument.
  test::TempDir other("bridge-other");
  test::WriteTextFile(other.file("root.txt"), "Other-Pass\n");
  ASSERT_TRUE(installer::WriteUninstallKeys(other.path(), "2.4.1"));
  EXPECT_EQ(call(b, "getAgentRootPassword", {{"installDir", dir_.path()}}),
            json({{"result", {{"password", "Other-Pass"}}}}));
}

TEST_F(BridgeMachine, GetAssetsAnswersTheStatusListInItsJsonForm) {
  ui::Bridge b("1.0.9", "install", {});
  const std::string reply = b.handle(R"({"method":"getAssets","args":null})");
  const json list = json::parse(reply)["result"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "HalvexAgent");
  EXPECT_EQ(list[0]["latestVersion"], "2.4.1");
  EXPECT_EQ(list[1]["name"], "HalvexManager");
  EXPECT_FALSE(list[1].contains("buttons"));
  // Keys in the record's order.
  EXPECT_NE(reply.find(R"({"name":"HalvexAgent","displayName":"Halvex Agent","installed":false,)"), std::string::npos)
      << reply;
}

}  // namespace
}  // namespace halvex
