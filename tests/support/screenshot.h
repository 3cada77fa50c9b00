// Screenshots of windows under Xvfb, kept as PNG files in the test output folder
// (HALVEX_TEST_OUTPUT) for a person to look at.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvex::test {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, rows top to bottom
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The window's pixels as the screen shows them (BitBlt from its window DC).
Image CaptureWindow(HWND window);
// Writes the image as PNG to <test output>/<name>; returns the Windows path written, or empty.
std::string SaveScreenshot(const Image& image, const std::string& name);

}  // namespace halvex::test
