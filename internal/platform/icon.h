// The program icon in whatever size a window, the splash or the notification area asks for.
// Sources, in order: the ICO file embedded in the executable (six sizes, the best one chosen
// for the request), the executable's icon resource 1, the system's application icon.
//
// Icons handed out here live as long as the process: callers never destroy them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace halvex::platform {

// Score of one ICO directory entry (0 already read as 256) for a requested size: 1000 for an
// exact match, the negative distance when smaller either way, else 500 less the overshoot.
int iconEntryScore(int entryWidth, int entryHeight, int width, int height);

// The directory entry of an ICO file to use for the requested size, by the scores above:
// the best starts at entry 0 with score -1 and only a strictly higher score replaces it.
// Nothing when the data is too short for its header or directory, or holds no image.
std::optional<std::size_t> chooseIconEntry(std::string_view ico, int width, int height);

// The chosen entry's image bytes; nothing for an empty image or one reaching past the data.
std::optional<std::string_view> chooseIconImage(std::string_view ico, int width, int height);

// An icon of the requested size made from ICO file data; null when none could be made.
HICON iconFromIcoData(std::string_view ico, int width, int height);

// The icon for the size, from the first source that yields one; null only when even the
// system icon fails. The result is kept per size, so repeated calls hand out the same icon.
HICON LoadIconHandle(int width, int height);

// From the embedded "toolbox.ico".
HICON loadIconFromEmbed(int width, int height);
// From the executable's icon resource 1, falling back to loadIconFromResourceDefault.
HICON loadIconFromResource(int width, int height);
// LoadIconW of resource 1 of the module, else the system's IDI_APPLICATION.
HICON loadIconFromResourceDefault(HMODULE module);

// GetSystemMetrics of both metrics, each 0 replaced by its default.
std::pair<int, int> systemIconSize(int metricX, int metricY, int defaultWidth, int defaultHeight);

// Gives a window the small and large program icons (WM_SETICON); nothing for a null window.
void ApplyWindowIcon(HWND window);

}  // namespace halvex::platform
