/*
 * Runs a loop in a task group that alternates a republishing pass with a sleep. A pass lists the
 * stored handle records, awaits one put after another and finally has the users republished. The
 * sleep starts only when the pass has ended, so passes of one loop never overlap and a slow pass
 * pushes the next one back.
 */
#include "internal/handles/republisher.h"

#include <vector>

#include "internal/handles/validator.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::handles {

Republisher::~Republisher() { Stop(); }

void Republisher::Start(platform::asio::any_io_executor executor) {
  tasks_.Spawn(std::move(executor), Loop(), "handle-republisher");
}

void Republisher::Stop() { (void)tasks_.Shutdown(std::chrono::seconds(2)); }

Task<void> Republisher::Loop() {
  co_await Pass();
  for (;;) {
    const bool elapsed = co_await platform::runtime::Sleep(deps_.interval);
    // False means the sleep was cut short, so the loop ends without another pass.
    if (!elapsed) co_return;
    co_await Pass();
  }
}

Task<void> Republisher::Pass() {
  std::vector<ChannelHandleRecord> records;
  if (deps_.store) {
    auto listed = deps_.store->ListAll();
    if (listed) {
      records = std::move(*listed);
    } else {
      // The list stays empty after a failure, so the pass still reaches the users below.
      platform::log::Printf("republisher: ListAll: %s", listed.error().c_str());
    }
  }
  if (deps_.dht) {
    for (const ChannelHandleRecord& rec : records) {
      if (deps_.subscribers) {
        auto count = deps_.subscribers->CountChannel(rec.channel_id);
        if (count && *count == 0) continue;
      }
      std::string key = std::string(kChannelHandlePrefix) + rec.handle;
      std::string value = EncodeHandleRecord(rec);
      // The deadline is computed per record: at the default 5 seconds, three puts that each run to
      // their limit take about 15 seconds.
      Status st = co_await deps_.dht->PutValue(std::move(key), std::move(value),
                                               Clock::now() + deps_.record_limit);
      if (!st) {
        platform::log::Printf("republisher: channel handle %s: %s", rec.handle.c_str(),
                              st.error().c_str());
      }
    }
  }
  if (deps_.users) {
    Status st = co_await deps_.users->RepublishAll();
    if (!st) platform::log::Printf("republisher: users: %s", st.error().c_str());
  }
}

}  // namespace talvenor::handles
