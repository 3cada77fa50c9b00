// Operations: a flow (install, repair, modify, uninstall, reconfigure the Agent; set up, repair,
// uninstall the Toolbox) run on a worker thread of its own. The caller gets the operation at
// once and consumes it the same way every time:
//
//   auto op = installer::Run(ctx, opts);
//   while (auto ev = op.progress->Pop()) show(*ev);   // ends when the flow has finished
//   Status st = op.AwaitResult();                      // the one result, already there
//
// The progress queue holds 32 unread events; the worker never waits on it, so a slow or absent
// consumer loses events but never stalls the flow. The result is never lost: the worker puts it
// into its queue and closes that queue before it closes the progress queue.
//
// The worker shares only the two queues with the caller and owns its copies of everything else,
// so the caller may drop the Operation at any time: a finished worker is joined, an unfinished
// one runs on to the end on its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "installer/options.h"
#include "installer/progress.h"
#include "platform/bounded_queue.h"
#include "platform/cancel.h"
#include "platform/error.h"
#include "platform/system_thread.h"

namespace halvex::installer {

using ResultQueue = platform::BoundedQueue<Status>;  // capacity 1, exactly one value
using FlowFn = std::function<Status(const Context&, ProgressQueue&)>;

class Operation {
 public:
  Operation(std::shared_ptr<ProgressQueue> progress, std::shared_ptr<ResultQueue> result, platform::SystemThread worker);
  Operation(Operation&& other) noexcept;
  Operation& operator=(Operation&& other) noexcept;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation();

  // Blocks until the result is there and takes it; a second call fails.
  Status AwaitResult();
  // Waits until the worker has finished (both queues closed) without reading anything.
  void Join();

  std::shared_ptr<ProgressQueue> progress;
  std::shared_ptr<ResultQueue> result;

 private:
  void releaseWorker() noexcept;
  platform::SystemThread worker_;
};

// Runs flow(ctx, progress) on a new worker thread. An exception escaping the flow becomes its
// error; a thread that cannot be started is reported as the operation's result.
Operation StartFlow(Context ctx, FlowFn flow);

// Runs flow(ctx, progress, args...) on a new worker thread with the worker's own copies of the
// arguments: whatever the flow does to them, the caller's values stay as they were.
template <class Flow, class... Args>
Operation StartOperation(Context ctx, Flow flow, Args... args) {
  return StartFlow(std::move(ctx), FlowFn([flow = std::move(flow), ... args = std::move(args)](
                                              const Context& c, ProgressQueue& q) mutable -> Status {
                     return flow(c, q, args...);
                   }));
}

// One Agent operation at a time on the machine. Two of them at once (two scripted installs,
// say) would each stop, replace and roll back the one "HalvexAgent" service under the other.
// Every Agent operation holds this machine-wide lock for its whole run; a second one waits
// for kAgentOperationLockWait and then fails with kAgentOperationBusy, having changed nothing.
inline constexpr std::string_view kAgentOperationLockName = "Global\\HalvexAgentOperation";
inline constexpr std::string_view kAgentOperationBusy = "another Halvex Agent operation is running";
inline constexpr std::chrono::milliseconds kAgentOperationLockWait{5000};
// The wait in effect. Tests shorten it; a zero or negative value puts the default back.
void SetAgentOperationLockWait(std::chrono::milliseconds wait);

// StartFlow for an Agent operation: the worker takes the lock above before the flow begins and
// releases it when the flow has ended.
Operation StartAgentFlow(Context ctx, FlowFn flow);

template <class Flow, class... Args>
Operation StartAgentOperation(Context ctx, Flow flow, Args... args) {
  return StartAgentFlow(std::move(ctx), FlowFn([flow = std::move(flow), ... args = std::move(args)](
                                                    const Context& c, ProgressQueue& q) mutable -> Status {
                          return flow(c, q, args...);
                        }));
}

// The eight entry points. Each copies its arguments, starts the worker and returns at once.
// The five Agent operations (install, repair, modify, uninstall, reconfigure) hold the Agent
// operation lock while they run.
Operation Run(const Context& ctx, const Options& opts);        // Agent install
Operation RunRepair(const Context& ctx, const Options& opts);  // the install flow over an existing install
Operation RunModify(const Context& ctx, const Options& opts);
Operation RunUninstall(const Context& ctx, std::string_view installDir);
Operation RunAgentReconfigure(const Context& ctx, std::string_view requestedInstallDir);
Operation RunToolboxSetup(const Context& ctx, std::string_view version, const Options& opts);
Operation RunToolboxUninstall(const Context& ctx, std::string_view installDir);
Operation RunToolboxRepair(const Context& ctx, std::string_view installDir, std::string_view version,
                           bool allUsers);

}  // namespace halvex::installer
