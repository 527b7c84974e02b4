#include "internal/federation/frame.h"

#include "internal/router/router.h"
#include "platform/json/json.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::federation {

namespace json = platform::json;

const Error& ErrTooLarge() { return router::ErrTooLarge(); }

std::string EncodeDeliverFrame(const protocol::Envelope& env, bool is_request, bool live_only,
                               const sendauth::Authorization& auth) {
  std::string envelope = protocol::EncodeEnvelope(env);
  json::Writer w;
  // The members around the envelope and the newline that ends the frame fit without growing.
  w.Reserve(envelope.size() + (auth.empty() ? 64 : 512));
  w.Raw("envelope", envelope);
  w.Bool("is_request", is_request);
  w.BoolOmitEmpty("live_only", live_only);
  sendauth::WriteAuthorization(w, auth);
  return std::move(w).Text();
}

namespace {

constexpr std::string_view kTokenMembers[] = {"pow", "accept_receipt", "invite_claim", "qr_invite"};

// The token members of a decoded frame; a bad one leaves auth empty and marks the frame.
void ReadTokens(json::Reader& reader, DeliverFrame* frame) {
  for (std::string_view member : kTokenMembers) {
    const std::string_view* raw = reader.Find(member);
    if (raw != nullptr && raw->size() > kMaxTokenMemberBytes) {
      frame->auth_malformed = true;
      return;
    }
  }
  sendauth::ReadAuthorization(reader, &frame->auth);
  if (!reader.ok()) {
    frame->auth = {};
    frame->auth_malformed = true;
  }
}

}  // namespace

Result<DeliverFrame> DecodeDeliverFrame(std::string_view text) {
  auto reader = json::Reader::Parse(text, kMaxFrameBytes);
  if (!reader) return reader.error();
  DeliverFrame frame;
  std::string_view envelope;
  reader->RawView("envelope", &envelope);
  reader->Bool("is_request", &frame.is_request);
  reader->Bool("live_only", &frame.live_only);
  if (!reader->ok()) return reader->status().error();
  if (envelope.empty() || envelope.front() != '{') return platform::Errorf("frame has no envelope");
  auto env = protocol::DecodeEnvelope(envelope);
  if (!env) return Error::Wrap("envelope", env.error());
  frame.envelope = std::move(*env);
  ReadTokens(*reader, &frame);
  return frame;
}

Task<Result<std::string>> ReadJsonLine(platform::p2p::StreamPtr stream, size_t max) {
  std::string text;
  for (;;) {
    auto chunk = co_await stream->Read(64 * 1024);
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) break;  // the sender's half-close
    const size_t newline = chunk->find('\n');
    const size_t take = newline == std::string::npos ? chunk->size() : newline;
    if (text.size() + take > max) co_return platform::Errorf("frame over %zu bytes", max);
    if (text.empty()) {
      // A frame that arrives in one piece (the usual case) is taken as it is, not copied.
      chunk->resize(take);
      text = std::move(*chunk);
    } else {
      text.append(*chunk, 0, take);
    }
    if (newline != std::string::npos) break;
  }
  if (text.empty()) co_return platform::Errorf("empty frame");
  co_return Result<std::string>(boost::system::in_place_value, std::move(text));
}

}  // namespace talvenor::federation
