#include "installer/operation.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include "installer/agent_flows.h"
#include "installer/install_flow.h"
#include "installer/toolbox_flows.h"
#include "logging/log.h"
#include "platform/machine_lock.h"

namespace halvex::installer {

void emit(ProgressQueue& progress, std::string_view step, double pct, std::string_view message, bool downloading,
          std::int64_t bytesDone, std::int64_t bytesTotal, std::string_view rootPassword) {
  progress.TryPush(Progress{std::string(step), pct, std::string(message), downloading, bytesDone, bytesTotal,
                            std::string(rootPassword)});
  // Only these two attributes: the event's password (and byte counts) stay out of the log.
  LogInfo(message, {{"step", step}, {"pct", pct}});
}

std::string fmtBytes(std::int64_t count) {
  char buf[64];
  if (count < 0) return "?";
  if (count < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(count));
  } else if (count < 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(count) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(count) / 1048576.0);
  }
  return buf;
}

Operation::Operation(std::shared_ptr<ProgressQueue> progress, std::shared_ptr<ResultQueue> result,
                     platform::SystemThread worker)
    : progress(std::move(progress)), result(std::move(result)), worker_(std::move(worker)) {}

Operation::Operation(Operation&& other) noexcept
    : progress(std::move(other.progress)), result(std::move(other.result)), worker_(std::move(other.worker_)) {}

Operation& Operation::operator=(Operation&& other) noexcept {
  if (this != &other) {
    releaseWorker();
    progress = std::move(other.progress);
    result = std::move(other.result);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

Operation::~Operation() { releaseWorker(); }

// A worker that has delivered its result is only closing the progress queue: joining costs
// nothing. One still running owns everything it touches (its flow's arguments, the context and
// both queues are held by the thread itself), so it is left to finish on its own rather than
// block a caller that has lost interest.
void Operation::releaseWorker() noexcept {
  if (!worker_.Joinable()) return;
  if (result && result->Closed()) {
    worker_.Join();
  } else {
    worker_.Detach();
  }
}

Status Operation::AwaitResult() {
  if (!result) return Fail("operation has no result queue");
  auto r = result->Pop();
  if (!r) return Fail("operation result already taken");
  return std::move(*r);
}

void Operation::Join() { worker_.Join(); }

namespace {

Status runFlowGuarded(const FlowFn& flow, const Context& ctx, ProgressQueue& progress) noexcept {
  // Nothing may unwind out of a thread procedure: an escaped exception becomes the result.
  try {
    return flow(ctx, progress);
  } catch (const std::exception& e) {
    LogError("operation: flow failed with an exception", {{"err", e.what()}});
    return Fail(std::string("unexpected failure: ") + e.what());
  } catch (...) {
    LogError("operation: flow failed with an exception");
    return Fail("unexpected failure");
  }
}

}  // namespace

Operation StartFlow(Context ctx, FlowFn flow) {
  auto progress = std::make_shared<ProgressQueue>(kProgressQueueCapacity);
  auto result = std::make_shared<ResultQueue>(1);
  // A system thread (see platform/system_thread.h): one process may start thousands of
  // operations, as the concurrency tests do.
  auto worker = platform::SystemThread::Start(
      "operation worker", [ctx = std::move(ctx), flow = std::move(flow), progress, result]() noexcept {
        Status st = runFlowGuarded(flow, ctx, *progress);
        result->TryPush(std::move(st));  // the queue is empty: this never waits and never drops
        result->Close();
        progress->Close();
      });
  if (!worker) {
    result->TryPush(std::unexpected(worker.error()));
    result->Close();
    progress->Close();
  }
  return Operation(std::move(progress), std::move(result), worker ? std::move(*worker) : platform::SystemThread());
}

namespace {

std::atomic<std::int64_t> g_lockWaitMs{kAgentOperationLockWait.count()};

}  // namespace

void SetAgentOperationLockWait(std::chrono::milliseconds wait) {
  g_lockWaitMs = wait.count() > 0 ? wait.count() : kAgentOperationLockWait.count();
}

Operation StartAgentFlow(Context ctx, FlowFn flow) {
  return StartFlow(std::move(ctx), FlowFn([flow = std::move(flow)](const Context& c, ProgressQueue& q) -> Status {
    // Taken on the worker thread, which owns the mutex until the flow has returned.
    auto lock = platform::MachineLock::Acquire(c, kAgentOperationLockName, std::chrono::milliseconds(g_lockWaitMs));
    if (!lock) {
      if (lock.error().Is(Error::Kind::Timeout)) {
        LogWarn("agent operation refused: another one is running", {{"err", lock.error()}});
        return Fail(std::string(kAgentOperationBusy));
      }
      return Wrap(lock.error(), "take agent operation lock");
    }
    return flow(c, q);
  }));
}

Operation Run(const Context& ctx, const Options& opts) {
  return StartAgentOperation(
      ctx, [](const Context& c, ProgressQueue& q, Options& o) { return runInstall(c, q, std::move(o)); }, opts);
}

Operation RunRepair(const Context& ctx, const Options& opts) {
  return StartAgentOperation(
      ctx, [](const Context& c, ProgressQueue& q, Options& o) { return runInstall(c, q, std::move(o)); }, opts);
}

Operation RunModify(const Context& ctx, const Options& opts) {
  return StartAgentOperation(
      ctx, [](const Context& c, ProgressQueue& q, Options& o) { return runModify(c, q, std::move(o)); }, opts);
}

Operation RunUninstall(const Context& ctx, std::string_view installDir) {
  return StartAgentOperation(
      ctx, [](const Context& c, ProgressQueue& q, std::string& dir) { return runUninstall(c, std::move(dir), q); },
      std::string(installDir));
}

Operation RunAgentReconfigure(const Context& ctx, std::string_view requestedInstallDir) {
  return StartAgentOperation(
      ctx,
      [](const Context& c, ProgressQueue& q, std::string& dir) { return runAgentReconfigure(c, std::move(dir), q); },
      std::string(requestedInstallDir));
}

Operation RunToolboxSetup(const Context& ctx, std::string_view version, const Options& opts) {
  return StartOperation(
      ctx,
      [](const Context& c, ProgressQueue& q, std::string& ver, Options& o) {
        return runToolboxSetup(c, std::move(ver), q, std::move(o));
      },
      std::string(version), opts);
}

Operation RunToolboxUninstall(const Context& ctx, std::string_view installDir) {
  return StartOperation(
      ctx,
      [](const Context& c, ProgressQueue& q, std::string& dir) { return runToolboxUninstall(c, std::move(dir), q); },
      std::string(installDir));
}

Operation RunToolboxRepair(const Context& ctx, std::string_view installDir, std::string_view version,
                           bool allUsers) {
  return StartOperation(
      ctx,
      [](const Context& c, ProgressQueue& q, std::string& dir, std::string& ver, bool all) {
        return runToolboxRepair(c, std::move(dir), std::move(ver), all, q);
      },
      std::string(installDir), std::string(version), allUsers);
}

}  // namespace halvex::installer
