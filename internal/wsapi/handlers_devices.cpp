#include "internal/devices/devices.h"
#include "internal/wsapi/detail/handlers.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::wsapi {
namespace {

class StoreRevocations : public DeviceRevocations {
 public:
  explicit StoreRevocations(std::shared_ptr<devices::Store> store) : store_(std::move(store)) {}
  Result<bool> IsRevoked(std::string_view pubkey, std::string_view device_id) override {
    return store_->IsRevoked(pubkey, device_id);
  }

 private:
  std::shared_ptr<devices::Store> store_;
};

// Accepts the list, or answers the refusal. Returns the removed devices to enforce.
Result<std::vector<std::string>> AcceptList(const DeviceDeps& deps, std::string_view session_pubkey,
                                            std::string_view payload,
                                            devices::DeviceListRecord* rec) {
  using platform::Error;
  auto decoded = devices::DecodeRecord(payload);
  if (!decoded) return ErrInvalidPayload();
  *rec = std::move(*decoded);
  if (rec->pubkey != session_pubkey) return Error("forbidden");
  auto removed = deps.store->Put(*rec);
  if (!removed) {
    const std::string who(LogPrefix(rec->pubkey));
    platform::log::Printf("publish_device_list: %s err=%s", who.c_str(), removed.error().c_str());
    return Error("bad_device_list");
  }
  return removed;
}

Task<void> OnPublishDeviceList(const DeviceDeps& deps, Session& session, std::string payload) {
  devices::DeviceListRecord rec;
  auto removed = AcceptList(deps, session.pub_key(), payload, &rec);
  if (!removed) {
    Status st = co_await session.ReplyError(removed.error().message());
    (void)st;  // a failed write ends the session at its next read
    co_return;
  }
  const size_t count = removed->size();
  // Success has no reply: the list's owner sees its effect on the removed devices.
  co_await devices::EnforceRemovals(deps.router, deps.offline_store, rec.pubkey,
                                    std::move(*removed));
  const std::string who(LogPrefix(rec.pubkey));
  platform::log::Printf("publish_device_list: %s v=%lld devices=%zu removed=%zu", who.c_str(),
                        static_cast<long long>(rec.version), rec.devices.size(), count);
}

Result<protocol::WireFrame> FetchDeviceList(const DeviceDeps& deps, std::string_view payload) {
  auto pubkey = devices::DecodeFetchRequest(payload);
  if (!pubkey) return ErrInvalidPayload();
  auto rec = deps.store->Get(*pubkey);
  if (!rec) {
    platform::log::Printf("fetch_device_list: %s", rec.error().c_str());
    return ErrInternal();
  }
  return protocol::WireFrame{"device_list", devices::EncodeResult(*rec), ""};
}

Task<void> OnFetchDeviceList(const DeviceDeps& deps, Session& session, std::string payload) {
  Status st = co_await session.Answer(FetchDeviceList(deps, payload));
  (void)st;  // a failed write ends the session at its next read
}

}  // namespace

std::shared_ptr<DeviceRevocations> DeviceRevocationsOf(std::shared_ptr<devices::Store> store) {
  return std::make_shared<StoreRevocations>(std::move(store));
}

void RegisterDeviceHandlers(const DeviceDeps& deps, HandlerTable& handlers) {
  if (!deps.store) return;
  AddHandlers(
      deps, handlers,
      {{"publish_device_list", &OnPublishDeviceList}, {"fetch_device_list", &OnFetchDeviceList}});
}

}  // namespace talvenor::wsapi
