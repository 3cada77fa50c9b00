// Finding and ending processes by image name, against real processes in the Wine prefix.
#include "installer/processes.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/paths.h"
#include "platform/text.h"
#include "process/spawn.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

// A sleeper copied under a name of its own, so only processes this test starts carry it.
class SleeperImage {
 public:
  explicit SleeperImage(const std::string& stem) : dir_(stem), name_(test::UniqueImageName(stem)) {
    test::CopyFileOrFail(test::FixturePath("sleeper.exe"), dir_.file(name_));
  }
  const std::string& name() const { return name_; }
  test::Spawned start() const {
    test::Spawned s = test::SpawnDetached(dir_.file(name_));
    EXPECT_TRUE(s.process) << "start " << name_ << ": " << GetLastError();
    return s;
  }

 private:
  test::TempDir dir_;
  std::string name_;
};

std::string ownImageName() {
  wchar_t path[MAX_PATH + 1] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  return platform::PathBase(platform::ToUtf8Lossy(path));
}

TEST(IsProcessRunning, MatchesImageNamesInAnyLetterCase) {
  SleeperImage image("HalvexSleeper");
  EXPECT_FALSE(isProcessRunning(image.name()));
  EXPECT_FALSE(isProcessRunning(""));

  test::Spawned sleeper = image.start();
  for (const std::string& name : {image.name(), platform::ToLower(image.name()), platform::ToUpper(image.name())}) {
    EXPECT_TRUE(isProcessRunning(name)) << name;
  }
  EXPECT_FALSE(isProcessRunning("HalvexSleeper.exe")) << "the whole name must match";
  EXPECT_FALSE(isProcessRunning(test::FixturePath("sleeper.exe"))) << "a path is never an image name";

  ASSERT_TRUE(killProcessByName(Context::Background(), platform::ToLower(image.name())));
  EXPECT_TRUE(sleeper.exitedWithin(5000));
  EXPECT_FALSE(isProcessRunning(image.name()));
}

TEST(KillProcessByName, EndsEveryInstance) {
  SleeperImage image("halvex-killall");
  test::Spawned a = image.start(), b = image.start();
  auto st = killProcessByName(Context::Background(), image.name());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(a.exitedWithin(5000));
  EXPECT_TRUE(b.exitedWithin(5000));
}

TEST(KillProcessByName, MissingProcessFailsWithTaskkillsMessage) {
  const std::string name = test::UniqueImageName("halvex-not-running");
  auto st = killProcessByName(Context::Background(), name);
  ASSERT_FALSE(st);
  const std::string& msg = st.error().Message();
  const std::string head = "taskkill " + name + ": exit status ";
  EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
  const auto lineEnd = msg.find('\n');
  ASSERT_NE(lineEnd, std::string::npos) << msg;
  EXPECT_FALSE(platform::TrimSpace(msg.substr(lineEnd + 1)).empty()) << "taskkill's own message follows: " << msg;
}

TEST(KillOtherProcessesByNameExcept, SparesListedIdsAndIgnoresNonPositiveOnes) {
  SleeperImage image("halvex-others");
  test::Spawned spared = image.start();
  std::vector<test::Spawned> others;
  for (int i = 0; i < 3; ++i) others.push_back(image.start());

  const std::vector<std::int64_t> exclude{0, -1, static_cast<std::int64_t>(spared.pid), -static_cast<std::int64_t>(others[0].pid)};
  KillOtherProcessesByNameExcept(Context::Background(), platform::ToUpper(image.name()), exclude);
  for (const auto& p : others) EXPECT_TRUE(p.exitedWithin(5000)) << "pid " << p.pid;
  EXPECT_FALSE(spared.exitedWithin(200)) << "listed id survives";

  KillOtherProcessesByNameExcept(Context::Background(), image.name(), {});
  EXPECT_TRUE(spared.exitedWithin(5000)) << "with an empty list every other instance ends";
}

TEST(KillOtherProcessesByNameExcept, NeverEndsTheCurrentProcess) {
  // Reaching the end of this test is the proof: our own image name is in the snapshot.
  const std::string self = ownImageName();
  ASSERT_TRUE(isProcessRunning(self));
  KillOtherProcessesByNameExcept(Context::Background(), self, {});
  KillOtherProcessesByNameExcept(Context::Background(), platform::ToLower(self), {-5, 0});
  EXPECT_TRUE(isProcessRunning(self));

  KillOtherProcessesByNameExcept(Context::Background(), "", {});  // nothing to match: nothing happens
}

}  // namespace
}  // namespace halvex::installer
