// Thin service-control-manager access shared by install detection and service control.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/handles.h"

namespace halvex::platform {

// OpenSCManagerW on the local machine; errors are the system's, without a prefix.
Result<UniqueScHandle> OpenServiceManager(DWORD access = SC_MANAGER_ALL_ACCESS);
Result<UniqueScHandle> OpenServiceByName(const UniqueScHandle& manager, std::string_view name,
                                         DWORD access = SERVICE_ALL_ACCESS);

struct ServiceConfig {
  std::string binaryPath;  // lpBinaryPathName as configured (quotes and arguments included)
  DWORD startType = 0;
  DWORD serviceType = 0;
};
Result<ServiceConfig> QueryServiceConfig(const UniqueScHandle& service);

}  // namespace halvex::platform
