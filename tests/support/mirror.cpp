#include "support/mirror.h"

#include <gtest/gtest.h>

#include "installer/endpoints.h"
#include "installer/registry_records.h"
#include "platform/registry.h"
#include "support/test_env.h"

namespace halvex::test {

using installer::EndpointId;

MirrorEndpoints::MirrorEndpoints(std::string_view variant) {
  auto key = platform::registry::Key::Create(HKEY_LOCAL_MACHINE, installer::kEndpointsKey);
  EXPECT_TRUE(key);
  if (!key) return;
  const auto set = [&](EndpointId id, const std::string& value) {
    EXPECT_TRUE(key->WriteString(installer::EndpointValueName(id), value));
  };
  set(EndpointId::ReleaseAPI, Base("global", variant) + "v1/zelvo/windows/x64");
  set(EndpointId::ReleaseAPIRussia, Base("russia", variant) + "v1/zelvo/windows/x64");
  set(EndpointId::DownloadBase, Base("global", variant));
  set(EndpointId::DownloadBaseRussia, Base("russia", variant));
}

MirrorEndpoints::~MirrorEndpoints() {
  (void)platform::registry::DeleteTree(HKEY_LOCAL_MACHINE, installer::kEndpointsKey);
  SetRegion("");
}

void MirrorEndpoints::SetRegion(std::string_view region) {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    if (auto key = platform::registry::Key::Open(root, installer::kRegionKey, KEY_SET_VALUE)) {
      (void)key->DeleteValue(installer::kRegionValue);
    }
  }
  if (region.empty()) return;
  auto key = platform::registry::Key::Create(HKEY_CURRENT_USER, installer::kRegionKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->WriteString(installer::kRegionValue, region));
}

std::string MirrorEndpoints::Base(std::string_view region, std::string_view variant) {
  return "http://127.0.0.1:" + std::to_string(ServerPort("mirror")) + "/" + std::string(region) + "/" +
         std::string(variant) + "/";
}

std::string MirrorEndpoints::TlsBase(std::string_view region, std::string_view variant) {
  return "https://127.0.0.1:" + std::to_string(ServerPort("mirror-tls")) + "/" + std::string(region) + "/" +
         std::string(variant) + "/";
}

}  // namespace halvex::test
