#include "installer/shortcut.h"

#include <windows.h>

#include <string>

#include "installer/toolbox_paths.h"
#include "platform/automation.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/utf.h"

namespace halvex::installer {

Status CreateToolboxStartMenuShortcut(std::string_view exePath, bool allUsers) {
  const std::string path = startMenuShortcutPath(allUsers);
  if (auto st = platform::CreateDirectories(platform::PathDir(path)); !st) {
    return Wrap(st.error(), "create Start Menu folder");
  }

  // Declared first, so every object below is released before COM goes.
  platform::ComApartment com;
  if (!com.ok()) return std::unexpected(platform::HResultError(com.result(), "CoInitializeEx"));
  auto object = platform::CreateObject("WScript.Shell");
  if (!object) return Wrap(object.error(), "create WScript.Shell");
  auto shell = platform::QueryDispatch(*object);
  if (!shell) return std::unexpected(shell.error());

  auto file = platform::Variant::String(path);
  if (!file) return Wrap(file.error(), "CreateShortcut");
  auto created = platform::CallMethod(shell->get(), "CreateShortcut", {*file});
  if (!created) return Wrap(created.error(), "CreateShortcut");
  auto link = created->TakeDispatch();
  if (!link) return Wrap(link.error(), "CreateShortcut");

  const std::string exe(exePath);
  if (auto st = platform::PutTextProperty(link->get(), "TargetPath", exe); !st) return st;
  if (auto st = platform::PutTextProperty(link->get(), "WorkingDirectory", platform::PathDir(exe)); !st) return st;
  if (auto st = platform::PutTextProperty(link->get(), "Description", "Halvex Toolbox"); !st) return st;
  if (auto st = platform::PutTextProperty(link->get(), "IconLocation", exe + ",0"); !st) return st;
  if (auto saved = platform::CallMethod(link->get(), "Save"); !saved) return Wrap(saved.error(), "save shortcut");
  return {};
}

void DeleteToolboxStartMenuShortcut() {
  for (bool allUsers : {true, false}) {
    DeleteFileW(platform::ToUtf16Lossy(startMenuShortcutPath(allUsers)).c_str());
  }
}

}  // namespace halvex::installer
