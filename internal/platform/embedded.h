// Files compiled into the executable as RCDATA resources (the program icon, the page files).
// The build names each resource after the file's relative name, upper-cased, with '/' and '.'
// turned into '_': "toolbox.ico" is TOOLBOX_ICO, "assets/index.html" is ASSETS_INDEX_HTML.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace halvex::platform {

// The resource name the build gives the embedded file `name`.
std::wstring EmbeddedResourceName(std::string_view name);

// The bytes of an embedded file of the running executable; nothing when it is not there.
// The view stays valid for the life of the process (resources are mapped with the image).
std::optional<std::string_view> EmbeddedFile(std::string_view name);

// The same from another loaded module (for example an executable loaded as a data file);
// the view lives as long as that module stays loaded.
std::optional<std::string_view> EmbeddedFileIn(HMODULE module, std::string_view name);

}  // namespace halvex::platform
