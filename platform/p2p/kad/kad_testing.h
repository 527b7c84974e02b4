// What the DHT's tests, the interop tests and the bench share: the record rules of their test
// namespace, a way to await a task from a thread outside the pool, and one raw request to a peer.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "platform/p2p/kad/detail/message.h"
#include "platform/p2p/kad/kad.h"

namespace talvenor::platform::p2p::kad::testing {

// Values are JSON objects with a numeric "ts"; the oldest wins, equal times go to the value whose
// bytes sort first (the rule of the directory's records).
class TsValidator : public Validator {
 public:
  Status Validate(std::string_view key, std::string_view value) const override;
  Result<size_t> Select(std::string_view key,
                        const std::vector<std::string>& values) const override;
};

// A NamespacedValidator with TsValidator under "talvenor".
std::shared_ptr<const Validator> TestValidator();
// {"ts":ts,"data":"payload"}
std::string TsValue(int64_t ts, std::string_view payload);

// Runs t on io and waits for its result on the calling thread (which must not run io).
template <class T>
T Await(asio::io_context& io, Task<T> t) {
  return asio::co_spawn(io, std::move(t), asio::use_future).get();
}

// One request m from host h to peer `to` over protocol, as a hostile peer may send it, and the
// reply; without want_reply, the peer's close of the stream after ours.
Task<Result<detail::Message>> RawRequest(std::shared_ptr<Host> h, PeerId to, std::string protocol,
                                         detail::Message m, bool want_reply = true);

}  // namespace talvenor::platform::p2p::kad::testing
