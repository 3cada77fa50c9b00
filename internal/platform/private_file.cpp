#include "platform/private_file.h"

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/utf.h"

namespace halvex::platform {

namespace {

Result<std::string> currentUserSid() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return FailWin32("OpenProcessToken");
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : sizeof(TOKEN_USER));
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
    return FailWin32("GetTokenInformation(TokenUser)");
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) return FailWin32("ConvertSidToStringSid");
  UniqueLocal owner(text);
  return ToUtf8Lossy(text);
}

// A name next to the target that no other writer uses: this process's id and a counter.
std::wstring temporaryName(const std::wstring& path) {
  static std::atomic<unsigned> counter{0};
  return path + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter) + L".tmp";
}

}  // namespace

Result<std::string> PrivateFileSDDL() {
  auto sid = currentUserSid();
  if (!sid) return std::unexpected(sid.error());
  return "D:P(A;;FA;;;" + *sid + ")(A;;FA;;;BA)(A;;FA;;;SY)";
}

Status WritePrivateFile(std::string_view path, std::string_view content) {
  auto wpath = ToUtf16(path);
  if (!wpath) return std::unexpected(wpath.error());
  auto sddl = PrivateFileSDDL();
  if (!sddl) return Wrap(sddl.error(), "file access list");
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(ToUtf16Lossy(*sddl).c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return Wrap(Error::LastWin32(), "file access list");
  }
  UniqueLocal sdOwner(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};

  // CREATE_NEW: whatever already sits under the temporary name (a planted link included) makes
  // the write fail instead of being written through.
  const std::wstring tmp = temporaryName(*wpath);
  UniqueFile file(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Wrap(Error::LastWin32(), "create temporary file");
  if (auto st = WriteAll(file.get(), content); !st) {
    file.reset();
    DeleteFileW(tmp.c_str());
    return Wrap(st.error(), "write");
  }
  if (!CloseHandle(file.release())) {
    Error err = Error::LastWin32();
    DeleteFileW(tmp.c_str());
    return Wrap(std::move(err), "close");
  }
  // A rename replaces a link under the final name; it never writes through it.
  if (auto st = RenameFile(ToUtf8Lossy(tmp), path); !st) {
    DeleteFileW(tmp.c_str());
    return Wrap(st.error(), "rename into place");
  }
  return {};
}

Result<std::string> ReadPrivateFile(std::string_view path, AfterRead after) {
  auto wpath = ToUtf16(path);
  if (!wpath) return std::unexpected(wpath.error());
  const bool remove = after == AfterRead::Delete;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not what it points to; without write or
  // delete sharing nobody can change or swap the file between the checks and the read.
  UniqueFile file(CreateFileW(wpath->c_str(), GENERIC_READ | (remove ? DELETE : 0), remove ? 0 : FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return Wrap(Error::LastWin32(), "open");

  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return Wrap(Error::LastWin32(), "query file");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Fail("refused: the name is a link or reparse point");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Fail("refused: the name is a directory");
  if (info.nNumberOfLinks > 1) return Failf("refused: the file has {} names (hard link)", info.nNumberOfLinks);

  std::string content;
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return Wrap(Error::LastWin32(), "read");
    if (got == 0) break;
    content.append(buffer, got);
  }
  if (remove) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
  }
  return content;
}

}  // namespace halvex::platform
