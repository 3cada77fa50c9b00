#include "platform/service.h"

#include <vector>

#include "platform/utf.h"

namespace halvex::platform {

Result<UniqueScHandle> OpenServiceManager(DWORD access) {
  UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, access));
  if (!scm) return FailWin32("");
  return scm;
}

Result<UniqueScHandle> OpenServiceByName(const UniqueScHandle& manager, std::string_view name, DWORD access) {
  auto wname = ToUtf16(name);
  if (!wname) return std::unexpected(wname.error());
  UniqueScHandle svc(OpenServiceW(manager.get(), wname->c_str(), access));
  if (!svc) return FailWin32("");
  return svc;
}

Result<ServiceConfig> QueryServiceConfig(const UniqueScHandle& service) {
  DWORD needed = 0;
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  const std::uint32_t err = LastErrorCode();
  if (err != ERROR_INSUFFICIENT_BUFFER) return FailWin32Code(err, "");
  std::vector<BYTE> buffer(needed);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service.get(), cfg, needed, &needed)) return FailWin32("");
  ServiceConfig out;
  out.binaryPath = cfg->lpBinaryPathName ? ToUtf8Lossy(cfg->lpBinaryPathName) : std::string();
  out.startType = cfg->dwStartType;
  out.serviceType = cfg->dwServiceType;
  return out;
}

}  // namespace halvex::platform
