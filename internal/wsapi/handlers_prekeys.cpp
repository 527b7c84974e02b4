#include <chrono>

#include "internal/identity/registry.h"
#include "internal/prekeys/prekeys.h"
#include "internal/wsapi/detail/handlers.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::wsapi {
namespace {

constexpr std::chrono::seconds kLookupLimit{10};

// The outcome of "publish_prekeys": "ack", or an error whose text is the reason code.
Task<Result<protocol::WireFrame>> PublishPrekeys(const PrekeyDeps* deps, std::string pubkey,
                                                 std::string device_id, std::string payload) {
  using platform::Error;
  auto bundle = prekeys::DecodePublication(payload);
  if (!bundle) co_return ErrInvalidPayload();
  if (!deps->registry) co_return Error("not_registered");
  // Refused before the lookup, which may cross the network.
  if (bundle->one_time_prekeys.size() > prekeys::kMaxPerPublication) {
    co_return prekeys::ErrTooManyPrekeys();
  }
  auto rec = co_await deps->registry->LookupByPubKey(pubkey, identity::Clock::now() + kLookupLimit);
  if (!rec) {
    platform::log::Printf("publishPreKeys: not_registered pubKey=%s err=%s rec=<nil>",
                          pubkey.c_str(), rec.error().c_str());
    co_return Error("not_registered");
  }
  if (!bundle->signed_kyber_prekey) {
    platform::log::Printf("publishPreKeys: missing_kyber_prekey pubKey=%s", pubkey.c_str());
    co_return Error("missing_kyber_prekey");
  }
  Status published = deps->store->Publish(pubkey, device_id, *bundle,
                                          UnixSeconds(std::chrono::system_clock::now()));
  if (!published) {
    if (published.error().Is(prekeys::ErrTooManyPrekeys())) {
      platform::log::Printf("publishPreKeys: too_many_prekeys pubKey=%s stored limit %zu",
                            pubkey.c_str(), prekeys::kMaxStoredPerDevice);
      co_return published.error();
    }
    platform::log::Printf("prekeys publish: %s", published.error().c_str());
    co_return ErrInternal();
  }
  platform::log::Printf("publishPreKeys: ok pubKey=%s oneTimes=%zu", pubkey.c_str(),
                        bundle->one_time_prekeys.size());
  co_return protocol::WireFrame{"ack", "", ""};
}

Task<void> OnPublishPrekeys(const PrekeyDeps& deps, Session& session, std::string payload) {
  auto outcome =
      co_await PublishPrekeys(&deps, session.pub_key(), session.device_id(), std::move(payload));
  Status st = co_await session.Answer(std::move(outcome));
  (void)st;  // a failed write ends the session at its next read
}

// The outcome of "fetch_prekeys": "prekey_bundle", or an error whose text is the reason code.
Result<protocol::WireFrame> FetchPrekeys(const PrekeyDeps& deps, std::string_view payload) {
  auto req = prekeys::DecodeFetchRequest(payload);
  if (!req) return ErrInvalidPayload();
  auto bundle = deps.store->Fetch(req->pubkey, req->device_id);
  if (!bundle) {
    platform::log::Printf("prekeys fetch: %s", bundle.error().c_str());
    return ErrInternal();
  }
  platform::log::Printf("fetchPreKeys: pubKey=%s found=%s", req->pubkey.c_str(),
                        bundle->found ? "true" : "false");
  return protocol::WireFrame{"prekey_bundle", prekeys::EncodeResponse(*bundle), ""};
}

Task<void> OnFetchPrekeys(const PrekeyDeps& deps, Session& session, std::string payload) {
  Status st = co_await session.Answer(FetchPrekeys(deps, payload));
  if (!st) platform::log::Printf("wsapi: write err: %s", st.error().c_str());
}

}  // namespace

void RegisterPrekeyHandlers(const PrekeyDeps& deps, HandlerTable& handlers) {
  if (!deps.store) return;
  AddHandlers(deps, handlers,
              {{"publish_prekeys", &OnPublishPrekeys}, {"fetch_prekeys", &OnFetchPrekeys}});
}

}  // namespace talvenor::wsapi
