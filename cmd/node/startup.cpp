// The order of start-up and shutdown.
#include <exception>
#include <future>

#include "cmd/node/node.h"
#include "cmd/node/steps.h"
#include "platform/log/log.h"

namespace talvenor::node {

using platform::Status;

namespace {

struct Step {
  int number;
  Status (*run)(NodeContext&);
};

// Every step in order. A number without a function is a component not yet in this build; its
// function goes in its place.
constexpr Step kSteps[] = {
    {1, StepLogRing},
    {2, StepSettings},
    {3, StepRoot},
    {4, StepStorage},
    {5, StepLibp2pKey},
    {6, StepP2pHost},
    {6, StepDhtNode},
    {7, StepRegistry},
    {8, StepTurnSecret},
    {9, StepOfflineStore},
    {10, StepPrekeysAndDevices},
    {11, StepNodeSigner},
    {12, StepInvitesAndRevocations},
    {13, StepBackups},
    {14, StepPush},
    {15, StepMedia},
    {16, StepGroups},
    {17, StepChannels},
    {18, StepTombstones},
    {19, StepHandleRepublisher},
    {20, StepSendAuth},
    {21, StepRouter},
    {21, StepPresence},
    {22, StepFederation},
    {23, StepGossip},
    {24, StepNeighbors},
    {25, StepPairing},
    {25, StepInviteJanitor},
    {26, StepTurnRelay},
    {27, StepBans},
    {28, StepClientService},
    {29, StepMediaExpiry},
    {30, StepServeWebSocket},
    {31, StepAdmin},
    // 32: the wait for SIGINT/SIGTERM is WaitForSignal.
};

}  // namespace

void Cleanups::Push(std::string name, std::function<void()> fn) {
  actions_.push_back({std::move(name), std::move(fn)});
}

void Cleanups::RunAll() {
  while (!actions_.empty()) {
    Action action = std::move(actions_.back());
    actions_.pop_back();
    action.fn();
  }
}

std::vector<std::string> Cleanups::Order() const {
  std::vector<std::string> names;
  for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) names.push_back(it->name);
  return names;
}

Status Startup(NodeContext& ctx) {
  for (const Step& step : kSteps) {
    if (auto s = step.run(ctx); !s) return s;
  }
  return platform::Ok();
}

void WaitForSignal(NodeContext& ctx) {
  std::promise<int> caught;
  ctx.signals->async_wait(
      [&caught](boost::system::error_code ec, int signo) { caught.set_value(ec ? 0 : signo); });
  caught.get_future().wait();
}

namespace {

void StopServingAndCleanUp(NodeContext& ctx) {
  for (auto& stop : ctx.stop_serving) stop();
  ctx.stop_serving.clear();
  ctx.cleanups.RunAll();
  if (ctx.pool) {
    ctx.pool->Stop();
    ctx.pool->Join();
  }
}

}  // namespace

void Shutdown(NodeContext& ctx) {
  platform::log::Print("shutting down...");
  StopServingAndCleanUp(ctx);
}

int Run(int argc, const char* const* argv) {
  NodeContext ctx;
  for (int i = 1; i < argc; ++i) ctx.args.emplace_back(argv[i]);
  int status = 0;
  platform::Status started = platform::Ok();
  try {
    started = Startup(ctx);
  } catch (const std::exception& e) {
    // A programming fault in a step still ends start-up as one line and status 1.
    started = platform::Errorf("start-up: %s", e.what());
  }
  if (!started) {
    platform::log::Print(started.error().message());
    status = 1;
    // What the earlier steps opened is closed as at shutdown (silently), so no listener or
    // database outlives the event loops it is bound to.
    StopServingAndCleanUp(ctx);
  } else {
    WaitForSignal(ctx);
    Shutdown(ctx);
  }
  // A step that failed before its clean-up was pushed leaves the root running: cancel it while its
  // executors still exist.
  if (ctx.root) ctx.root->Cancel();
  if (ctx.pool) {
    ctx.pool->Stop();
    ctx.pool->Join();
  }
  // Queued work is destroyed while every component it may refer to still exists.
  ctx.signals.reset();
  ctx.pool.reset();
  // Every record logged so far reaches standard error and the ring before the process goes on.
  platform::log::SetSink(nullptr);
  platform::log::StopWriter();
  return status;
}

}  // namespace talvenor::node
