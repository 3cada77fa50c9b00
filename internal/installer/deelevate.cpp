#include "installer/deelevate.h"

#include "logging/log.h"
#include "platform/elevation.h"
#include "platform/process_info.h"

namespace halvex::installer {

Status LaunchAsCurrentUser(std::string_view exePath, const std::vector<std::string>& args) {
  return launchAsCurrentUser(platform::IsElevated(), exePath, args);
}

Status launchAsCurrentUser(bool elevated, std::string_view exePath, const std::vector<std::string>& args) {
  if (!elevated) return platform::launchDetached(exePath, args);

  auto shellToken = platform::acquireShellToken();
  if (!shellToken) return Wrap(shellToken.error(), "de-elevate: shell token");
  auto primary = platform::duplicatePrimaryToken(shellToken->get());
  if (!primary) return Wrap(primary.error(), "de-elevate");

  // CreateProcessWithTokenW needs SeImpersonatePrivilege, CreateProcessAsUserW the other two;
  // an elevated administrator's token usually holds them disabled.
  for (const char* privilege : {"SeImpersonatePrivilege", "SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege"}) {
    platform::enablePrivilegeIfPresent(privilege);
  }

  auto withToken = platform::createProcessWithToken(primary->get(), exePath, args);
  if (withToken) {
    LogInfo("LaunchAsCurrentUser: CreateProcessWithTokenW ok", {{"exe", exePath}});
    return {};
  }
  LogWarn("LaunchAsCurrentUser: CreateProcessWithTokenW failed", {{"err", withToken.error()}});

  auto asUser = platform::createProcessAsUser(primary->get(), exePath, args);
  if (asUser) {
    LogInfo("LaunchAsCurrentUser: CreateProcessAsUserW ok", {{"exe", exePath}});
    return {};
  }
  LogWarn("LaunchAsCurrentUser: CreateProcessAsUserW failed", {{"err", asUser.error()}});
  return Wrap(asUser.error(), "de-elevate failed (refusing elevated tray launch)");
}

}  // namespace halvex::installer
