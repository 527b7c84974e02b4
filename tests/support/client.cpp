// The test client's WebSocket side; the only test translation unit with Beast's client stream.
#include "tests/support/client.h"

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <utility>

#include "platform/asio/asio.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::testsupport {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using asio::ip::tcp;
using platform::Error;
using Clock = std::chrono::steady_clock;

// Runs ctx until done() holds or the time is up; true when done() held.
bool RunUntil(asio::io_context& ctx, const std::function<bool()>& done, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  // The condition is tested before the clock, so one that already holds succeeds even with a
  // timeout of zero.
  while (!done()) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    // A context that ran out of work is stopped, and run_one_for would return at once until it is
    // restarted.
    if (ctx.stopped()) ctx.restart();
    // Runs at most one handler before done() is tested again, so no further handlers run once the
    // condition holds.
    ctx.run_one_for(deadline - now);
  }
  return true;
}

// Connects with a time limit by running ctx itself. The host has to be a numeric address, because
// make_address does no name lookup: "localhost" gives "bad host localhost".
Result<tcp::socket> ConnectTcp(asio::io_context& ctx, const std::string& host, uint16_t port,
                               Millis timeout, const std::string& source = "") {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error("bad host " + host);
  tcp::socket socket(ctx);
  if (!source.empty()) {
    // Each step runs only if the one before left ec clear, so the first failure is the one
    // reported. Binding to port 0 fixes the source address and leaves the port to the kernel.
    auto from = asio::ip::make_address(source, ec);
    if (!ec) socket.open(from.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) socket.bind(tcp::endpoint(from, 0), ec);
    if (ec) return Error("bind " + source + ": " + ec.message());
  }
  bool done = false;
  socket.async_connect(tcp::endpoint(addr, port), [&](boost::system::error_code e) {
    ec = e;
    done = true;
  });
  if (!RunUntil(
          ctx, [&] { return done; }, timeout)) {
    // Closing the socket aborts the connect, but its handler still has to run. It writes to ec and
    // done in this frame, so the context is run a little longer before returning.
    socket.close(ec);
    RunUntil(
        ctx, [&] { return done; }, Millis(1000));
    return Error("connect timed out");
  }
  if (ec) return Error("connect: " + ec.message());
  return socket;
}

}  // namespace

Identity Identity::Generate() {
  Identity id;
  crypto::GenerateKeyPair(id.pub, id.priv);
  id.pubkey = crypto::EncodePublicKey(id.pub);
  return id;
}

std::string Identity::Sign(std::string_view message) const { return crypto::Sign(priv, message); }

// Gives an empty string when the payload is absent or malformed, the key is missing or its value
// is not a string. A caller cannot tell these from a value that is really empty.
std::string Frame::PayloadString(std::string_view key) const {
  std::string_view object = payload.empty() ? std::string_view("null") : std::string_view(payload);
  auto reader = platform::json::Reader::Parse(object);
  if (!reader) return {};
  const std::string_view* raw = reader->Find(key);
  if (raw == nullptr || !platform::json::IsString(*raw)) return {};
  auto text = platform::json::ParseString(*raw);
  return text ? *text : std::string();
}

// Takes a frame apart but keeps payload as raw JSON, to be parsed later on demand. Text that is
// not a JSON object is an error.
Result<Frame> ParseFrame(std::string text) {
  auto reader = platform::json::Reader::Parse(text);
  if (!reader || reader->is_null()) return Error("frame is not a JSON object: " + text);
  Frame frame;
  reader->String("type", &frame.type);
  if (const std::string_view* payload = reader->Find("payload")) frame.payload = *payload;
  if (const std::string_view* req_id = reader->Find("req_id")) {
    // Records that the key was there even if its value is not a string: "req_id":null sets this
    // flag and leaves req_id without a value.
    frame.has_req_id_key = true;
    if (platform::json::IsString(*req_id)) {
      auto value = platform::json::ParseString(*req_id);
      if (value) frame.req_id = *value;
    }
  }
  // Errors met by the reader are collected and tested once here. The text is moved only
  // afterwards, since the reader was built over it.
  if (!reader->ok()) return reader->status().error();
  frame.text = std::move(text);
  return frame;
}

// Holds the stream and its state for one connection. There is no background thread: handlers run
// only while a call drives the context through RunUntil, so the flags need no lock. At most one
// read and one write are under way at a time.
struct Client::Impl {
  Impl(std::unique_ptr<asio::io_context> context, tcp::socket socket)
      : owned_ctx(std::move(context)), ws(std::move(socket)) {}

  asio::io_context* ctx() { return owned_ctx.get(); }

  void StartRead() {
    // Beast allows one outstanding read per stream, so a second start does nothing. The same goes
    // for a closed connection or after StopReading.
    if (reading || closed || stop_reading) return;
    reading = true;
    ws.async_read(buffer, [this](boost::system::error_code ec, size_t) {
      reading = false;
      if (ec) {
        // A failed read, which includes the node's close frame, is final: closed is not reset.
        // Frames already in the inbox can still be taken.
        closed = true;
        reason = ec.message();
        return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      // Without this the next message would be appended to the one just copied out.
      buffer.consume(buffer.size());
      // ParseFrame gets a copy, so the text is still here if parsing fails. Such a frame is queued
      // with only its text set, and Next can return it for a test to inspect.
      auto frame = ParseFrame(text);
      if (frame) {
        inbox.push_back(std::move(*frame));
      } else {
        Frame raw;
        raw.text = std::move(text);
        inbox.push_back(std::move(raw));
      }
      // Reading goes on only while a caller waits for something not yet there, so that no read
      // is left pending between calls (a pending read would answer the node's pings).
      if (waiting_for != nullptr && !(*waiting_for)()) StartRead();
    });
  }

  // Runs the context, reading, until pred holds or the time is up.
  bool Pump(const std::function<bool()>& pred, Millis timeout) {
    // Collected frames may already satisfy the caller, in which case nothing is read at all.
    if (pred()) return true;
    // Points at the caller's predicate, so it is valid only during this call and is cleared before
    // returning.
    waiting_for = &pred;
    StartRead();
    // Also ends early once the connection is closed with no operation under way, as nothing more
    // can arrive. If time runs out, the read stays pending and the next call carries on with it.
    RunUntil(
        *ctx(), [&] { return pred() || (closed && !reading && !writing); }, timeout);
    waiting_for = nullptr;
    return pred();
  }

  // The first collected or arriving frame for which match holds, taken out of the inbox; the
  // others stay. `missing` is the error when none came in time.
  Result<Frame> Take(const std::function<bool(const Frame&)>& match, Millis timeout,
                     const std::string& missing) {
    // Searches afresh on each call, because a push_back on the deque invalidates iterators.
    auto find = [&] { return std::find_if(inbox.begin(), inbox.end(), match); };
    if (!Pump([&] { return find() != inbox.end(); }, timeout)) {
      // A closed connection is reported in preference to the caller's timeout message.
      if (closed) return Error("connection closed: " + reason);
      return Error(missing);
    }
    auto it = find();
    Frame frame = std::move(*it);
    inbox.erase(it);
    return frame;
  }

  Status Write(std::string_view data, bool text, Millis timeout) {
    // asio::buffer only refers to the bytes, so the copy is kept in this frame while RunWrite
    // waits for the handler.
    std::string copy(data);
    return RunWrite(
        [&](auto done) {
          ws.text(text);
          ws.async_write(asio::buffer(copy),
                         [done](boost::system::error_code e, size_t) { done(e); });
        },
        timeout);
  }

  // Sends one piece of a text message; fin marks the last. A message in two pieces takes a call
  // with fin false and then one with fin true.
  Status WriteFragment(std::string_view data, bool fin, Millis timeout) {
    std::string copy(data);
    return RunWrite(
        [&](auto done) {
          ws.text(true);
          ws.async_write_some(fin, asio::buffer(copy),
                              [done](boost::system::error_code e, size_t) { done(e); });
        },
        timeout);
  }

  // Sends an empty pong that answers no particular ping, without starting a read.
  Status WritePong(Millis timeout) {
    return RunWrite([&](auto done) { ws.async_pong({}, done); }, timeout);
  }

  // Starts one write through start(done) and runs the context until done(ec) or the timeout.
  template <class Start>
  Status RunWrite(Start start, Millis timeout) {
    if (closed) return Error("connection closed: " + reason);
    if (broken) return Error("an earlier write did not finish");
    writing = true;
    boost::system::error_code ec;
    // The handler refers to ec in this frame, so RunWrite waits for it, also after a timeout.
    start([this, &ec](boost::system::error_code e) {
      ec = e;
      writing = false;
    });
    if (!RunUntil(
            *ctx(), [&] { return !writing; }, timeout)) {
      // An unfinished write may have left half a message on the wire, so the socket is closed and
      // later writes are refused. closed is left alone here; a failing read sets it.
      broken = true;
      beast::get_lowest_layer(ws).close(ec);
      RunUntil(
          *ctx(), [&] { return !writing; }, Millis(1000));
      return Error("write timed out");
    }
    if (ec) return Error("write: " + ec.message());
    return platform::Ok();
  }

  std::unique_ptr<asio::io_context> owned_ctx;  // declared first: outlives the stream
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
  // Frames in order of arrival, including those passed over by a caller that was looking for
  // another one.
  std::deque<Frame> inbox;
  std::string reason;
  bool reading = false;
  bool writing = false;
  bool closed = false;
  bool broken = false;
  bool stop_reading = false;
  const std::function<bool()>* waiting_for = nullptr;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  if (!impl_) return;
  asio::io_context* ctx = impl_->ctx();
  boost::system::error_code ec;
  // Closes the TCP socket directly, without a WebSocket close handshake, so the node sees the
  // connection drop.
  beast::get_lowest_layer(impl_->ws).close(ec);
  // Let the aborted operations finish before the stream goes away.
  RunUntil(
      *ctx, [&] { return !impl_->reading && !impl_->writing; }, Millis(1000));
  impl_.reset();
}

// Connects over TCP and then upgrades, without logging in. The timeout applies to each of the two
// steps, so 5 s can become about 10 s.
Result<std::unique_ptr<Client>> Client::Dial(uint16_t port, std::string path, std::string host,
                                             Millis timeout, std::string source) {
  auto ctx = std::make_unique<asio::io_context>(1);
  auto socket = ConnectTcp(*ctx, host, port, timeout, source);
  if (!socket) return socket.error();
  auto impl = std::make_unique<Impl>(std::move(ctx), std::move(*socket));
  std::unique_ptr<Client> client(new Client(std::move(impl)));
  Impl& im = *client->impl_;
  // Turns off Beast's own handshake and idle timeouts and its keep-alive pings. Time limits come
  // from RunUntil, and a connection left idle between calls stays open.
  im.ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
  // 256 shifted left by 20 is 268435456 bytes, or 256 MiB, the largest message accepted.
  im.ws.read_message_max(256u << 20);
  bool done = false;
  boost::system::error_code ec;
  im.ws.async_handshake(host + ":" + std::to_string(port), path, [&](boost::system::error_code e) {
    ec = e;
    done = true;
  });
  if (!RunUntil(
          *im.ctx(), [&] { return done; }, timeout))
    return Error("upgrade timed out");
  if (ec) return Error("upgrade: " + ec.message());
  return client;
}

// Dials and logs in, and succeeds only on an "ack". The timeout covers five steps separately:
// connect, upgrade, challenge, sending the answer and the reply. To look at a refusal, use Dial
// and Authenticate, which returns the frame whatever its type.
Result<std::unique_ptr<Client>> Client::Connect(uint16_t port, const Identity& id,
                                                std::string device_id, Millis timeout,
                                                std::string source) {
  auto client = Dial(port, "/ws", "127.0.0.1", timeout, std::move(source));
  if (!client) return client.error();
  auto answer = (*client)->Authenticate(id, device_id, timeout);
  if (!answer) return answer.error();
  if (answer->type != "ack") return Error("handshake refused: " + answer->text);
  return std::move(*client);
}

// Takes the oldest frame in the inbox or the next to arrive, and anything but a challenge with a
// nonce is an error. It therefore belongs before other traffic.
Result<std::string> Client::ReadChallenge(Millis timeout) {
  auto frame = Next(timeout);
  if (!frame) return frame.error();
  if (frame->type != "auth_challenge") return Error("expected auth_challenge, got " + frame->text);
  std::string nonce = frame->PayloadString("nonce");
  if (nonce.empty()) return Error("challenge without nonce: " + frame->text);
  return Result<std::string>(boost::system::in_place_value, std::move(nonce));
}

// Signs the nonce exactly as received and sends it back with the signature. No req_id is sent, so
// the frame that comes next is taken as the answer.
Result<Frame> Client::Authenticate(const Identity& id, std::string_view device_id, Millis timeout) {
  auto nonce = ReadChallenge(timeout);
  if (!nonce) return nonce.error();
  std::string payload = platform::json::Writer()
                            .String("pubkey", id.pubkey)
                            .String("device_id", device_id)
                            .String("nonce", *nonce)
                            .Bytes("sig", id.Sign(*nonce))
                            .Text();
  if (auto st = Send("auth", payload, {}, timeout); !st) return st.error();
  return Next(timeout);
}

Status Client::SendText(std::string_view text, Millis timeout) {
  return impl_->Write(text, true, timeout);
}

Status Client::SendBinary(std::string_view data, Millis timeout) {
  return impl_->Write(data, false, timeout);
}

Status Client::SendFragment(std::string_view text, bool fin, Millis timeout) {
  return impl_->WriteFragment(text, fin, timeout);
}

Status Client::SendPong(Millis timeout) { return impl_->WritePong(timeout); }

// The payload has to be JSON already, as it goes in raw. Empty parts are left out: type
// get_turn_credentials with req_id turn1 gives {"type":"get_turn_credentials","req_id":"turn1"}.
Status Client::Send(std::string_view type, std::string_view payload, std::string_view req_id,
                    Millis timeout) {
  platform::json::Writer w;
  w.String("type", type).RawOmitEmpty("payload", payload).StringOmitEmpty("req_id", req_id);
  return SendText(w.Text(), timeout);
}

Result<Frame> Client::Next(Millis timeout) {
  return impl_->Take([](const Frame&) { return true; }, timeout, "no frame within timeout");
}

Result<Frame> Client::AwaitReply(std::string_view req_id, Millis timeout) {
  return impl_->Take([&](const Frame& f) { return f.req_id && *f.req_id == req_id; }, timeout,
                     "no reply with req_id " + std::string(req_id) + " within timeout");
}

// The reply is matched by req_id, so frames that arrive before it stay in the inbox. Use a new
// req_id per request: an older reply still queued under the same one would be returned first.
Result<Frame> Client::Request(std::string_view type, std::string_view payload,
                              std::string_view req_id, Millis timeout) {
  if (auto st = Send(type, payload, req_id, timeout); !st) return st.error();
  return AwaitReply(req_id, timeout);
}

Result<Frame> Client::AwaitPush(std::string_view type, Millis timeout) {
  return impl_->Take([&](const Frame& f) { return f.type == type; }, timeout,
                     "no " + std::string(type) + " frame within timeout");
}

std::vector<Frame> Client::Drain(Millis window) {
  Impl& im = *impl_;
  // The predicate never holds, so reading goes on for the whole window, or until the connection
  // closes. The result also includes frames collected by earlier calls.
  im.Pump([] { return false; }, window);
  std::vector<Frame> out(std::make_move_iterator(im.inbox.begin()),
                         std::make_move_iterator(im.inbox.end()));
  im.inbox.clear();
  return out;
}

// Closure is learnt from a failing read, so this keeps reading; frames that arrive meanwhile are
// kept in the inbox.
bool Client::WaitClosed(Millis timeout) {
  Impl& im = *impl_;
  im.Pump([&] { return im.closed; }, timeout);
  return im.closed;
}

bool Client::closed() const { return impl_->closed; }
std::string Client::close_reason() const { return impl_->reason; }

// Cannot be undone. A read already pending is not cancelled, but no new one starts after it, and
// queued frames can still be taken.
void Client::StopReading() { impl_->stop_reading = true; }

void Client::Close() {
  boost::system::error_code ec;
  beast::get_lowest_layer(impl_->ws).close(ec);
  RunUntil(
      *impl_->ctx(), [&] { return !impl_->reading && !impl_->writing; }, Millis(1000));
  // Set here because with no read pending no handler would have done it.
  impl_->closed = true;
}

// Fetches one page over its own connection and context. The timeout applies to connecting, sending
// and receiving separately. An error status such as 404 is a normal result; only a transport
// failure gives an error.
Result<HttpResponse> HttpGet(uint16_t port, std::string_view target, Millis timeout) {
  asio::io_context ctx(1);
  auto socket = ConnectTcp(ctx, "127.0.0.1", port, timeout);
  if (!socket) return socket.error();
  http::request<http::empty_body> req{http::verb::get, std::string(target), 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  bool done = false;
  boost::system::error_code ec;
  http::async_write(*socket, req, [&](boost::system::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!RunUntil(
          ctx, [&] { return done; }, timeout))
    return Error("request timed out");
  if (ec) return Error("request: " + ec.message());
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // The flag is reused, and left true it would end the wait for the response at once.
  done = false;
  http::async_read(*socket, buffer, res, [&](boost::system::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!RunUntil(
          ctx, [&] { return done; }, timeout)) {
    // As in ConnectTcp, the aborted read must finish first: it refers to buffer, res, ec and done
    // in this frame.
    socket->close(ec);
    RunUntil(
        ctx, [&] { return done; }, Millis(1000));
    return Error("response timed out");
  }
  if (ec) return Error("response: " + ec.message());
  return HttpResponse{static_cast<int>(res.result_int()), res.body()};
}

}  // namespace talvenor::testsupport
