// Late-bound COM calls against Wine's WScript.Shell: creation by ProgID, methods with string
// arguments and results, property put and get on a returned object, and the errors by member.
#include "platform/automation.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <utility>

#include "platform/handles.h"
#include "platform/utf.h"
#include "support/test_env.h"

namespace halvex::platform {
namespace {

class Automation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(com_.ok()) << std::hex << com_.result();
    auto object = CreateObject("WScript.Shell");
    ASSERT_TRUE(object) << object.error().Message();
    auto dispatch = QueryDispatch(*object);
    ASSERT_TRUE(dispatch) << dispatch.error().Message();
    shell_ = std::move(*dispatch);
  }

  platform::ComApartment com_;
  platform::ComPtr<IDispatch> shell_;  // released before the apartment ends
};

TEST_F(Automation, MethodTakesAndReturnsTextBeyondAscii) {
  const std::string value = "Grüße 日本 C:\\Program Files";
  ASSERT_TRUE(SetEnvironmentVariableW(L"HALVEX_AUTOMATION_PROBE", platform::ToUtf16Lossy(value).c_str()));
  auto argument = Variant::String("[%HALVEX_AUTOMATION_PROBE%]");
  ASSERT_TRUE(argument);
  auto expanded = CallMethod(shell_.get(), "ExpandEnvironmentStrings", {*argument});
  SetEnvironmentVariableW(L"HALVEX_AUTOMATION_PROBE", nullptr);
  ASSERT_TRUE(expanded) << expanded.error().Message();
  auto text = expanded->Text();
  ASSERT_TRUE(text) << text.error().Message();
  // Wine's WScript.Shell counts the terminating NUL in the BSTR's length; compare up to it.
  EXPECT_EQ(std::string(text->c_str()), "[" + value + "]");
}

TEST_F(Automation, ReturnedObjectTakesPropertiesAndMethodCalls) {
  test::TempDir dir("halvex-automation");
  const std::string path = dir.file("Halvex Probe.lnk");
  auto file = Variant::String(path);
  ASSERT_TRUE(file);
  auto link = CallMethod(shell_.get(), "CreateShortcut", {*file});
  ASSERT_TRUE(link) << link.error().Message();
  auto shortcut = link->TakeDispatch();
  ASSERT_TRUE(shortcut) << shortcut.error().Message();
  EXPECT_EQ(link->type(), VT_EMPTY) << "the reference moved out of the variant";

  for (const auto& [name, value] : {std::pair{"TargetPath", "C:\\windows\\notepad.exe"},
                                    std::pair{"Description", "Halvex probe"}}) {
    auto put = PutProperty(shortcut->get(), name, *Variant::String(value));
    ASSERT_TRUE(put) << put.error().Message();
  }
  // Wine implements few of the shortcut's getters, so the file it writes is the proof.
  auto saved = CallMethod(shortcut->get(), "Save");
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_NE(GetFileAttributesW(platform::ToUtf16Lossy(path).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Automation, FailuresNameTheMemberAndKeepTheHresult) {
  struct Case {
    const char* name;
    Result<Variant> (*call)(IDispatch*);
    const char* wantPrefix;
  };
  const Case cases[] = {
      {"get", [](IDispatch* d) { return GetProperty(d, "NoSuchMember"); }, "get NoSuchMember: "},
      {"put",
       [](IDispatch* d) -> Result<Variant> {
         auto st = PutProperty(d, "NoSuchMember", Variant::Int32(1));
         if (!st) return std::unexpected(st.error());
         return Variant();
       },
       "put NoSuchMember: "},
      {"call", [](IDispatch* d) { return CallMethod(d, "NoSuchMember"); }, "call NoSuchMember: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call(shell_.get());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Message().starts_with(c.wantPrefix)) << result.error().Message();
    EXPECT_EQ(result.error().HResult(), DISP_E_UNKNOWNNAME) << result.error().Message();
  }
}

TEST(AutomationObjects, UnknownProgIdAndNonObjectValuesAreErrors) {
  platform::ComApartment com;
  ASSERT_TRUE(com.ok());
  auto missing = CreateObject("Halvex.NoSuchObject");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("CLSIDFromProgID: ")) << missing.error().Message();
  EXPECT_EQ(missing.error().HResult(), CO_E_CLASSSTRING);

  Variant number = Variant::Int32(7);
  EXPECT_FALSE(number.TakeDispatch());
  EXPECT_FALSE(number.Text());
  EXPECT_FALSE(QueryDispatch(platform::ComPtr<IUnknown>()));
}

}  // namespace
}  // namespace halvex::platform
