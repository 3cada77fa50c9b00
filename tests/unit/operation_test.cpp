#include "installer/operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "support/test_env.h"

namespace halvex::installer {
namespace {

using namespace std::chrono_literals;

std::vector<Progress> readAll(Operation& op) {
  std::vector<Progress> events;
  while (auto ev = op.progress->Pop()) events.push_back(std::move(*ev));
  return events;
}

TEST(Operation, UnreadQueueKeepsTheFirst32EventsThenEndsThenGivesTheResult) {
  auto op = StartFlow(Context::Background(), [](const Context&, ProgressQueue& q) -> Status {
    for (int i = 0; i < 40; ++i) emit(q, kStepPrepare, i, "event " + std::to_string(i));
    emit(q, kStepDone, 100, "finished.");
    return {};
  });
  op.Join();  // the flow has run to its end while nobody read

  ASSERT_TRUE(op.progress->Closed());
  ASSERT_TRUE(op.result->Closed());
  const auto events = readAll(op);
  ASSERT_EQ(events.size(), kProgressQueueCapacity);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Message, "event " + std::to_string(i));
    EXPECT_EQ(events[i].Pct, static_cast<double>(i));
  }
  EXPECT_FALSE(op.progress->PopFor(10ms)) << "the queue stays ended";
  EXPECT_TRUE(op.AwaitResult().has_value());
  EXPECT_FALSE(op.AwaitResult().has_value()) << "the result is delivered once";
}

TEST(Operation, ReadingConsumerSeesEveryEventAndTheDoneLast) {
  // The flow waits for the consumer's pace, so nothing is dropped.
  auto op = StartFlow(Context::Background(), [](const Context&, ProgressQueue& q) -> Status {
    emit(q, kStepDownload, 10, "Downloading 1.0 KB of ?…", true, 1024, -1);
    emit(q, kStepDone, 100, "Halvex Agent installed.", false, 0, 0, "s3cret-root");
    return {};
  });
  const auto events = readAll(op);
  // The result is in its queue by the time the progress queue has ended.
  auto result = op.result->TryPop();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->has_value());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Step, "download");
  EXPECT_TRUE(events[0].Downloading);
  EXPECT_EQ(events[0].BytesDone, 1024);
  EXPECT_EQ(events[0].BytesTotal, -1);
  EXPECT_EQ(events[0].RootPassword, "");
  EXPECT_EQ(events[1].Step, "done");
  EXPECT_EQ(events[1].Pct, 100);
  EXPECT_EQ(events[1].RootPassword, "s3cret-root");
}

TEST(Operation, FailedFlowDeliversItsErrorAndNoDone) {
  struct Case {
    const char* name;
    FlowFn flow;
    std::string error;
  };
  const Case cases[] = {
      {"error value",
       [](const Context&, ProgressQueue& q) -> Status {
         emit(q, kStepPrepare, 2, "Preparing…");
         return Wrap(Wrap(Error("access is denied"), "create install dir").error(), "install agent");
       },
       "install agent: create install dir: access is denied"},
      {"exception",
       [](const Context&, ProgressQueue& q) -> Status {
         emit(q, kStepPrepare, 2, "Preparing…");
         throw std::runtime_error("bad parse");
       },
       "unexpected failure: bad parse"},
      {"cancelled context",
       [](const Context& ctx, ProgressQueue& q) -> Status {
         emit(q, kStepFetch, 6, "Resolving…");
         ctx.Wait();
         return std::unexpected(*ctx.Err());
       },
       "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto op = StartFlow(ctx, c.flow);
    cancel();
    const auto events = readAll(op);
    for (const auto& ev : events) EXPECT_NE(ev.Step, "done");
    const Status st = op.AwaitResult();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
  }
}

TEST(Operation, FlowWorksOnItsOwnCopyOfTheCallersOptions) {
  Options caller;
  caller.InstallDir = "C:\\Halvex Agent";
  caller.AutoStart = true;
  caller.ExcludePIDs = {1234};
  caller.CachedRelease = AgentRelease{"1.4.2", "https://cdn.example/agent.exe", "abcdef"};
  caller.Port = 0;
  const Options before = caller;

  auto op = StartOperation(
      Context::Background(),
      [](const Context&, ProgressQueue&, Options& o, std::string& dir) -> Status {
        if (o.InstallDir != "C:\\Halvex Agent" || dir != "C:\\Other") return Fail("flow got the wrong arguments");
        o.InstallDir = "D:\\changed";
        o.AutoStart = false;
        o.ExcludePIDs.push_back(99);
        o.CachedRelease->Hash = "tampered";
        o.Port = 8090;
        dir.clear();
        return {};
      },
      caller, std::string("C:\\Other"));
  readAll(op);
  ASSERT_TRUE(op.AwaitResult().has_value());
  EXPECT_EQ(caller, before);
}

TEST(Operation, DroppingTheHandleEarlyLeavesTheWorkerToFinish) {
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  std::weak_ptr<ProgressQueue> queue;
  {
    auto op = StartFlow(Context::Background(), [gate = release->get_future().share(), finished](
                                                   const Context&, ProgressQueue& q) -> Status {
      gate.wait();
      for (int i = 0; i < 100; ++i) emit(q, kStepService, 50, "still working…");
      finished->set_value();
      return {};
    });
    queue = op.progress;
  }  // the consumer goes away before the flow has done anything
  release->set_value();
  ASSERT_EQ(finished->get_future().wait_for(30s), std::future_status::ready);
  // The worker lets go of the queues when it ends.
  for (int i = 0; i < 3000 && !queue.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(queue.expired());
}

TEST(Operation, EmitLogsMessageStepAndPctButNeverThePassword) {
  auto& logger = logging::Init();
  auto sub = logger.LogRing().Subscribe();
  const std::string password = "Pw-7f3a9c1e-unique";
  auto op = StartFlow(Context::Background(), [&](const Context&, ProgressQueue& q) -> Status {
    emit(q, kStepDownload, 12.5, "emit test: downloading", true, 2048, 4096);
    emit(q, kStepDone, 100, "emit test: done", false, 0, 0, password);
    return {};
  });
  readAll(op);
  ASSERT_TRUE(op.AwaitResult().has_value());

  std::vector<logging::Entry> ours;
  while (auto e = sub.Queue->PopFor(1s)) {
    if (e.item->Message.starts_with("emit test:")) ours.push_back(*e.item);
    if (ours.size() == 2) break;
  }
  sub.Unsubscribe();
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].Level, 0);
  EXPECT_EQ(ours[0].Attrs, (std::map<std::string, std::string>{{"step", "download"}, {"pct", "12.5"}}));
  EXPECT_EQ(ours[1].Attrs, (std::map<std::string, std::string>{{"step", "done"}, {"pct", "100"}}));

  ASSERT_FALSE(logger.LogFilePath().empty());
  const std::string text = test::ReadTextFile(logger.LogFilePath());
  EXPECT_EQ(text.find(password), std::string::npos);
  std::istringstream in(text);
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("msg", "") != "emit test: done") continue;
    found = true;
    EXPECT_EQ(j["level"], "INFO");
    EXPECT_EQ(j["step"], "done");
    EXPECT_TRUE(j["pct"].is_number_float());
    EXPECT_EQ(j.size(), 5u) << line;  // time, level, msg, step, pct
  }
  EXPECT_TRUE(found);
}

TEST(Operation, EmitNeverWaitsOnAFullQueue) {
  ProgressQueue q(kProgressQueueCapacity);
  auto filling = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) emit(q, kStepPrepare, 1, "emit test: filler");
  });
  ASSERT_EQ(filling.wait_for(30s), std::future_status::ready) << "emit waited for a reader";
  EXPECT_EQ(q.Size(), kProgressQueueCapacity);
}

TEST(FmtBytes, ShortTextForDownloadMessages) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {-1, "?"},
      {-5000, "?"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5LL * 1024 * 1024 * 1024, "5120.0 MB"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(fmtBytes(count), text) << count;
}

}  // namespace
}  // namespace halvex::installer
