#include "platform/icon.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/embedded.h"

namespace halvex::platform {

namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;

std::uint32_t readLE(std::string_view data, std::size_t offset, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[offset + i])) << (8 * i);
  }
  return v;
}

int entryDimension(std::string_view ico, std::size_t offset) {
  const int v = static_cast<int>(readLE(ico, offset, 1));
  return v == 0 ? 256 : v;
}

}  // namespace

int iconEntryScore(int ew, int eh, int w, int h) {
  if (ew == w && eh == h) return 1000;
  if (ew < w || eh < h) return -(std::abs(ew - w) + std::abs(eh - h));
  return 500 - (ew - w) - (eh - h);
}

std::optional<std::size_t> chooseIconEntry(std::string_view ico, int width, int height) {
  if (ico.size() < kHeaderSize) return std::nullopt;
  const std::size_t count = readLE(ico, 4, 2);
  if (count == 0 || ico.size() < kHeaderSize + kEntrySize * count) return std::nullopt;
  std::size_t best = 0;
  int bestScore = -1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kHeaderSize + kEntrySize * i;
    const int score = iconEntryScore(entryDimension(ico, entry), entryDimension(ico, entry + 1), width, height);
    if (score > bestScore) {
      best = i;
      bestScore = score;
    }
  }
  return best;
}

std::optional<std::string_view> chooseIconImage(std::string_view ico, int width, int height) {
  const auto index = chooseIconEntry(ico, width, height);
  if (!index) return std::nullopt;
  const std::size_t entry = kHeaderSize + kEntrySize * *index;
  const std::uint64_t size = readLE(ico, entry + 8, 4);
  const std::uint64_t offset = readLE(ico, entry + 12, 4);
  if (size == 0 || offset + size > ico.size()) return std::nullopt;
  return ico.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

HICON iconFromIcoData(std::string_view ico, int width, int height) {
  const auto image = chooseIconImage(ico, width, height);
  if (!image) return nullptr;
  // The API takes a non-const pointer but only reads the image.
  auto* bits = reinterpret_cast<PBYTE>(const_cast<char*>(image->data()));
  return CreateIconFromResourceEx(bits, static_cast<DWORD>(image->size()), TRUE, 0x00030000, width, height, 0);
}

HICON loadIconFromEmbed(int width, int height) {
  const auto ico = EmbeddedFile("toolbox.ico");
  if (!ico) return nullptr;
  return iconFromIcoData(*ico, width, height);
}

HICON loadIconFromResourceDefault(HMODULE module) {
  if (HICON icon = LoadIconW(module, MAKEINTRESOURCEW(1))) return icon;
  return LoadIconW(nullptr, IDI_APPLICATION);
}

HICON loadIconFromResource(int width, int height) {
  HMODULE self = GetModuleHandleW(nullptr);
  if (HANDLE icon = LoadImageW(self, MAKEINTRESOURCEW(1), IMAGE_ICON, width, height, 0)) {
    return static_cast<HICON>(icon);
  }
  return loadIconFromResourceDefault(self);
}

HICON LoadIconHandle(int width, int height) {
  // Windows, the splash and the tray ask again on every DPI change or re-creation; one icon
  // per size keeps that from piling up GDI objects that are never released.
  static std::mutex mu;
  static std::map<std::pair<int, int>, HICON> loaded;
  std::lock_guard lock(mu);
  const auto key = std::make_pair(width, height);
  if (auto it = loaded.find(key); it != loaded.end()) return it->second;
  HICON icon = loadIconFromEmbed(width, height);
  if (icon == nullptr) icon = loadIconFromResource(width, height);
  if (icon != nullptr) loaded.emplace(key, icon);
  return icon;
}

std::pair<int, int> systemIconSize(int metricX, int metricY, int defaultWidth, int defaultHeight) {
  int w = GetSystemMetrics(metricX);
  int h = GetSystemMetrics(metricY);
  if (w == 0) w = defaultWidth;
  if (h == 0) h = defaultHeight;
  return {w, h};
}

void ApplyWindowIcon(HWND window) {
  if (window == nullptr) return;
  const auto [sw, sh] = systemIconSize(SM_CXSMICON, SM_CYSMICON, 16, 16);
  const auto [lw, lh] = systemIconSize(SM_CXICON, SM_CYICON, 32, 32);
  HICON smallIcon = LoadIconHandle(sw, sh);
  HICON largeIcon = LoadIconHandle(lw, lh);
  if (smallIcon != nullptr) SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon));
  if (largeIcon != nullptr) SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(largeIcon));
}

}  // namespace halvex::platform
