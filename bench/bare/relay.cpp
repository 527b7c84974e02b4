// The bare relay, for text messages. A connection is read on its own thread in large chunks; every
// whole message of a sender is unmasked in place and appended, framed, to its recipient's pending
// bytes under that recipient's lock, one lock per chunk. The recipient's writer sends everything
// pending in one write, so one wake-up of the recipient's thread carries as many frames as arrived
// meanwhile.
#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/bare/frames.h"
#include "bench/bare/server.h"

namespace talvenor::bench::bare {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using platform::kUseTuple;
using platform::Task;

constexpr size_t kReadChunk = 64 << 10;
constexpr size_t kMaxMessage = 1 << 20;
// A recipient that stops reading is dropped once this much waits for it.
constexpr size_t kMaxPending = 16 << 20;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(tcp::socket s) : socket_(std::move(s)) {}
  tcp::socket& socket() { return socket_; }

  // Any thread: queues the frames (each a payload to frame as `opcode`) and wakes the writer.
  void Push(uint8_t opcode, const std::vector<std::span<const char>>& payloads) {
    bool start = false, drop = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      for (auto p : payloads) {
        AppendHeader(pending_, opcode, p.size());
        pending_.append(p.data(), p.size());
      }
      drop = pending_.size() > kMaxPending;
      if (!drop && !writing_) writing_ = start = true;
    }
    if (drop) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
    } else if (start) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Write(); });
    }
  }

  // Own thread: closes the socket now, dropping what is pending.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      pending_.clear();
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // Own thread: closes the socket once what is pending has been written.
  void CloseAfterWrites() {
    {
      std::lock_guard lock(mu_);
      if (writing_) {
        closing_ = true;
        return;
      }
    }
    Close();
  }

 private:
  // Own thread: sends what is pending, then looks again.
  void Write() {
    bool close = false;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty() || closed_) {
        writing_ = false;
        close = closing_ && !closed_;
      } else {
        out_.swap(pending_);
      }
    }
    if (out_.empty()) {
      if (close) Close();
      return;
    }
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        self->out_.clear();
                        if (!ec) return self->Write();
                        {
                          std::lock_guard lock(self->mu_);
                          self->writing_ = false;
                        }
                        self->Close();
                      });
  }

  tcp::socket socket_;
  std::mutex mu_;
  std::string pending_;   // guarded by mu_
  bool writing_ = false;  // guarded by mu_: a Write is posted or under way
  bool closed_ = false;   // guarded by mu_
  bool closing_ = false;  // guarded by mu_: close once the writer has nothing left
  std::string out_;       // the bytes of the write under way
};

struct Table {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<Conn>> recipients;
};

Table& Recipients() {
  static Table* table = new Table;  // lives as long as the child
  return *table;
}

std::shared_ptr<Conn> FindRecipient(const std::string& pair) {
  auto& t = Recipients();
  std::lock_guard lock(t.mu);
  auto it = t.recipients.find(pair);
  return it == t.recipients.end() ? nullptr : it->second.lock();
}

// The envelope id the node's receipt names: the first "id" string of the message.
std::string_view EnvelopeId(std::string_view message) {
  constexpr std::string_view kKey = R"("id":")";
  size_t at = message.find(kKey);
  if (at == std::string_view::npos) return {};
  at += kKey.size();
  size_t end = message.find('"', at);
  return end == std::string_view::npos ? std::string_view{} : message.substr(at, end - at);
}

enum class Role { kUnknown, kRecipient, kSender, kSenderWithReceipt };

Task<void> Relay(std::shared_ptr<Conn> conn) {
  auto& socket = conn->socket();
  // The upgrade through Beast; its response is all it writes, then framing is ours.
  beast::flat_buffer head;
  http::request<http::empty_body> req;
  auto [rec, rn] = co_await http::async_read(socket, head, req, kUseTuple);
  if (rec) co_return;
  {
    websocket::stream<tcp::socket&> ws(socket);
    auto [aec] = co_await ws.async_accept(req, kUseTuple);
    if (aec) co_return;
  }
  std::vector<char> buf(std::max(kReadChunk, head.size()));
  size_t have = head.size();
  std::memcpy(buf.data(), head.data().data(), have);

  Role role = Role::kUnknown;
  std::string pair;
  std::shared_ptr<Conn> peer;
  std::string partial;  // a fragmented message so far
  std::vector<std::span<const char>> batch, receipts;
  std::string receipt_text;
  std::vector<size_t> receipt_ends;
  bool open = true;
  while (open) {
    size_t at = 0;
    batch.clear();
    receipt_text.clear();
    receipt_ends.clear();
    auto flush = [&] {
      if (!batch.empty()) {
        if (!peer) peer = FindRecipient(pair);
        if (peer) peer->Push(kText, batch);
        batch.clear();
      }
    };
    while (open) {
      Frame f;
      size_t used = 0;
      Parsed p = ParseFrame(From::kClient, std::span<char>(buf.data() + at, have - at), kMaxMessage,
                            &f, &used);
      if (p == Parsed::kNeedMore) break;
      if (p == Parsed::kBad) {
        open = false;
        break;
      }
      at += used;
      if (f.opcode == kClose) {
        std::vector<std::span<const char>> echo{
            f.payload.subspan(0, std::min<size_t>(2, f.payload.size()))};
        conn->Push(kClose, echo);
        open = false;
        break;
      }
      if (f.opcode == kPing) {
        conn->Push(kPong, {f.payload});
        continue;
      }
      if (f.opcode == kPong) continue;
      std::span<const char> message = f.payload;
      const bool fragmented = !f.fin || f.opcode == kContinuation;
      if (fragmented) {
        if (f.opcode != kContinuation) partial.clear();
        partial.append(f.payload.data(), f.payload.size());
        if (partial.size() > kMaxMessage) {
          open = false;
          break;
        }
        if (!f.fin) continue;
        message = std::span<const char>(partial.data(), partial.size());
      }
      std::string_view text(message.data(), message.size());
      if (role == Role::kUnknown) {
        if (text.size() < 3 || text[1] != ' ') {
          open = false;
          break;
        }
        pair = std::string(text.substr(2));
        role = text[0] == 'R'   ? Role::kRecipient
               : text[0] == 'A' ? Role::kSenderWithReceipt
                                : Role::kSender;
        if (role == Role::kRecipient) {
          auto& t = Recipients();
          std::lock_guard lock(t.mu);
          t.recipients[pair] = conn;
        }
        continue;
      }
      if (role == Role::kRecipient) continue;
      batch.push_back(message);
      if (role == Role::kSenderWithReceipt) {
        receipt_text.append(R"({"type":"send_ack","payload":{"envelope_id":")")
            .append(EnvelopeId(text))
            .append(R"("}})");
        receipt_ends.push_back(receipt_text.size());
      }
      if (fragmented) flush();  // `partial` is reused by the next fragmented message
    }
    flush();
    if (!receipt_ends.empty()) {
      receipts.clear();
      size_t from = 0;
      for (size_t end : receipt_ends) {
        receipts.emplace_back(receipt_text.data() + from, end - from);
        from = end;
      }
      conn->Push(kText, receipts);
    }
    if (!open) break;
    // Keep the start of an unfinished frame; grow only for a message larger than a chunk.
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
    if (have == buf.size()) buf.resize(std::min(buf.size() * 2, kMaxMessage + 16));
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(buf.data() + have, buf.size() - have), kUseTuple);
    if (ec) break;
    have += n;
  }
  if (role == Role::kRecipient) {
    auto& t = Recipients();
    std::lock_guard lock(t.mu);
    auto it = t.recipients.find(pair);
    if (it != t.recipients.end() && it->second.lock() == conn) t.recipients.erase(it);
  }
  conn->CloseAfterWrites();  // a close frame we answered still goes out
}

}  // namespace

void ServeRelay(tcp::socket socket) {
  auto conn = std::make_shared<Conn>(std::move(socket));
  auto ex = conn->socket().get_executor();
  asio::co_spawn(ex, Relay(std::move(conn)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

}  // namespace talvenor::bench::bare
