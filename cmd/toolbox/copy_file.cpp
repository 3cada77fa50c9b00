#include "cmd/toolbox/copy_file.h"

#include <windows.h>

#include <vector>

#include "platform/handles.h"
#include "platform/utf.h"

namespace halvex::cmd {

void copyFile(std::string_view source, std::string_view destination) {
  const std::wstring wsrc = platform::ToUtf16Lossy(source);
  const std::wstring wdst = platform::ToUtf16Lossy(destination);
  // Read everything first so a destination equal to the source is not truncated before reading.
  platform::UniqueFile in(CreateFileW(wsrc.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in) return;
  std::vector<char> data;
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in.get(), buffer, sizeof(buffer), &got, nullptr)) return;
    if (got == 0) break;
    data.insert(data.end(), buffer, buffer + got);
  }
  in.reset();
  platform::UniqueFile out(CreateFileW(wdst.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return;
  size_t written = 0;
  while (written < data.size()) {
    DWORD put = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - written, 1u << 20));
    if (!WriteFile(out.get(), data.data() + written, chunk, &put, nullptr) || put == 0) return;
    written += put;
  }
}

}  // namespace halvex::cmd
