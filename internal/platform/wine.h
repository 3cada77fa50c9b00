// Detection of Wine, for the few narrow accommodations its service manager needs: Wine 8
// refuses two ChangeServiceConfig2W levels that every supported Windows accepts.
#pragma once

namespace halvex::platform {

// True when ntdll exports wine_get_version.
bool RunningUnderWine();

}  // namespace halvex::platform
