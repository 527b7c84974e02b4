#include <memory>
#include <string>
#include <vector>

#include "internal/channels/comments.h"
#include "internal/channels/posts.h"
#include "internal/channels/replication.h"
#include "internal/channels/requests.h"
#include "internal/channels/subs.h"
#include "internal/protocol/protocol.h"
#include "internal/reports/reports.h"
#include "internal/router/fanout.h"
#include "internal/wsapi/detail/handlers.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::wsapi {
namespace {

namespace asio = platform::asio;
namespace json = platform::json;
using channel_detail::kMaxSmallPayload;
using channel_detail::MaxDocumentPayload;
using channel_detail::ReasonOf;
using channel_detail::ReplyChannelError;
using platform::Error;

constexpr int64_t kDefaultPageLimit = 50;
constexpr int64_t kMaxPageLimit = 200;

std::string Short(std::string_view s) { return std::string(LogPrefix(s)); }

int64_t PageLimit(int64_t limit) {
  return limit < 1 || limit > kMaxPageLimit ? kDefaultPageLimit : limit;
}

void LogRouteFailure(const std::string& to, const Error& err) {
  platform::log::Printf("fanOutPostNotify: route to %s err=%s", Short(to).c_str(), err.c_str());
}

// Tells every local subscriber of the post's channel but the caller about the accepted version.
// Each notification is routed on its own task; the session waits only until all have started, which
// takes longer only while the node's routes in flight are at their bound.
Task<void> FanOutPostNotify(const ChannelDeps& deps, std::string caller, channels::Post post) {
  if (!deps.subs || !deps.fanout) co_return;
  auto subs = deps.subs->List(post.channel_id);
  if (!subs) {
    platform::log::Printf("fanOutPostNotify: list subs ch=%s err=%s",
                          Short(post.channel_id).c_str(), subs.error().c_str());
    co_return;
  }
  std::erase(*subs, caller);
  bool started = co_await NotifyPost(*deps.fanout, std::move(*subs), post, std::move(caller),
                                     &LogRouteFailure);
  (void)started;  // false only once shutdown began
}

// Keeps the items not marked hidden in the channel; items without a usable ID stay.
std::vector<std::string> DropHidden(reports::Store* reports, std::string_view channel_id,
                                    std::vector<std::string> items, std::string_view id_member) {
  if (reports == nullptr || items.empty()) return items;
  std::vector<std::string> kept;
  kept.reserve(items.size());
  for (std::string& item : items) {
    std::string id;
    if (auto r = json::Reader::ParseStrict(item)) {
      const std::string_view* raw = r->Find(id_member);
      if (raw != nullptr && json::IsString(*raw)) r->String(id_member, &id);
    }
    if (!id.empty()) {
      auto hidden = reports->IsHidden(channel_id, id);
      if (hidden && *hidden) continue;
    }
    kept.push_back(std::move(item));
  }
  return kept;
}

// {"channel_id", "<doc_member>"} of a publish request; the refusal to send otherwise.
struct DocumentRequest {
  std::string channel_id;
  std::string doc;
};
Result<DocumentRequest> ReadDocumentRequest(std::string_view payload, std::string_view doc_member,
                                            size_t max_doc, bool channel_required) {
  if (payload.size() > MaxDocumentPayload(max_doc)) return channels::ErrTooLarge();
  auto r = json::Reader::Parse(payload);
  if (!r) return channels::ErrBadJson();
  DocumentRequest req;
  r->String("channel_id", &req.channel_id);
  r->String(doc_member, &req.doc);
  if (!r->ok() || (channel_required && req.channel_id.empty())) return channels::ErrBadJson();
  return req;
}

Task<void> OnPostPublish(const ChannelDeps& deps, Session& session, std::string payload) {
  auto req = ReadDocumentRequest(payload, "post_json", channels::kMaxPostBytes, true);
  if (!req) {
    co_await ReplyChannelError(session, "", ReasonOf(req.error()));
    co_return;
  }
  const std::string ch = req->channel_id;
  if (req->doc.size() > channels::kMaxPostBytes) {
    co_await ReplyChannelError(session, ch, "too_large");
    co_return;
  }
  // A post notifies the subscribers of the request's channel, so it must be that channel's own.
  auto parsed = channels::ParsePost(req->doc);
  Result<channels::Post> post = parsed && parsed->channel_id != ch
                                    ? Result<channels::Post>(channels::ErrBadJson())
                                : deps.posts ? deps.posts->Put(req->doc)
                                             : Result<channels::Post>(Error("no store"));
  if (!post) {
    co_await ReplyChannelError(session, ch, ReasonOf(post.error()));
    co_return;
  }
  platform::log::Printf("channel_post_publish: ch=%s post=%s v=%lld from=%s",
                        Short(post->channel_id).c_str(), Short(post->post_id).c_str(),
                        static_cast<long long>(post->version), Short(session.pub_key()).c_str());
  Status st =
      co_await session.Reply("channel_post_publish_ack", json::Writer()
                                                             .String("channel_id", post->channel_id)
                                                             .String("post_id", post->post_id)
                                                             .Int("version", post->version)
                                                             .Text());
  (void)st;
  if (deps.replication) {
    auto executor = co_await asio::this_coro::executor;
    channel_detail::StartPublication(
        deps, executor, "gossip-post", "gossip PublishPost", post->channel_id,
        deps.replication->PublishPost(post->channel_id, std::move(req->doc)));
  }
  co_await FanOutPostNotify(deps, session.pub_key(), std::move(*post));
}

Task<void> OnPostsFetch(const ChannelDeps& deps, Session& session, std::string payload) {
  auto r = payload.size() > kMaxSmallPayload ? Result<json::Reader>(channels::ErrTooLarge())
                                             : json::Reader::Parse(payload);
  std::string ch;
  int64_t since_ms = 0, limit = 0;
  if (r) {
    r->String("channel_id", &ch);
    r->Int64("since_ms", &since_ms);
    r->Int64("limit", &limit);
  }
  if (!r || !r->ok()) {
    co_await ReplyChannelError(session, "", r ? "bad_json" : ReasonOf(r.error()));
    co_return;
  }
  if (!deps.posts) {
    co_await ReplyChannelError(session, ch, "internal");
    co_return;
  }
  const auto n = static_cast<size_t>(PageLimit(limit));
  std::vector<std::string> posts;
  int64_t next = 0;
  if (since_ms != 0) {
    auto page = deps.posts->List(ch, since_ms, n);
    if (page) {
      posts = std::move(page->posts);
      next = page->next_since_ms;
    }
    r = page ? std::move(r) : Result<json::Reader>(page.error());
  } else {
    auto last = deps.posts->ListLast(ch, n);
    if (last) posts = std::move(*last);
    if (!last) r = last.error();
  }
  if (!r) {
    co_await ReplyChannelError(session, ch, "internal");
    co_return;
  }
  posts = DropHidden(deps.reports.get(), ch, std::move(posts), "post_id");
  Status st = co_await session.Reply("channel_posts_page", json::Writer()
                                                               .String("channel_id", ch)
                                                               .RawList("posts", posts)
                                                               .IntOmitEmpty("next_since_ms", next)
                                                               .Text());
  (void)st;
}

Task<void> OnCommentPublish(const ChannelDeps& deps, Session& session, std::string payload) {
  auto req = ReadDocumentRequest(payload, "comment_json", channels::kMaxCommentBytes, false);
  if (!req) {
    co_await ReplyChannelError(session, "", ReasonOf(req.error()));
    co_return;
  }
  const std::string ch = req->channel_id;
  if (req->doc.size() > channels::kMaxCommentBytes) {
    co_await ReplyChannelError(session, ch, "too_large");
    co_return;
  }
  std::chrono::milliseconds wait{0};
  auto comment = deps.comments ? deps.comments->Put(req->doc, session.pub_key(), &wait)
                               : Result<channels::Comment>(Error("no store"));
  if (!comment) {
    co_await ReplyChannelError(session, ch, ReasonOf(comment.error()), wait);
    co_return;
  }
  platform::log::Printf("channel_comment_publish: ch=%s comment=%s v=%lld from=%s",
                        Short(comment->channel_id).c_str(), Short(comment->comment_id).c_str(),
                        static_cast<long long>(comment->version), Short(session.pub_key()).c_str());
  Status st = co_await session.Reply("channel_comment_publish_ack",
                                     json::Writer()
                                         .String("channel_id", comment->channel_id)
                                         .String("comment_id", comment->comment_id)
                                         .Int("version", comment->version)
                                         .Text());
  (void)st;
  if (deps.replication) {
    auto executor = co_await asio::this_coro::executor;
    channel_detail::StartPublication(
        deps, executor, "gossip-comment", "gossip PublishComment", comment->channel_id,
        deps.replication->PublishComment(comment->channel_id, std::move(req->doc)));
  }
}

Task<void> OnCommentsFetch(const ChannelDeps& deps, Session& session, std::string payload) {
  auto r = payload.size() > kMaxSmallPayload ? Result<json::Reader>(channels::ErrTooLarge())
                                             : json::Reader::Parse(payload);
  std::string ch, parent;
  int64_t since_ms = 0, limit = 0;
  if (r) {
    r->String("channel_id", &ch);
    r->String("parent_post_id", &parent);
    r->Int64("since_ms", &since_ms);
    r->Int64("limit", &limit);
  }
  if (!r || !r->ok()) {
    co_await ReplyChannelError(session, "", r ? "bad_json" : ReasonOf(r.error()));
    co_return;
  }
  auto page = deps.comments
                  ? deps.comments->List(ch, parent, since_ms, static_cast<size_t>(PageLimit(limit)))
                  : Result<channels::CommentStore::Page>(Error("no store"));
  if (!page) {
    co_await ReplyChannelError(session, ch, "internal");
    co_return;
  }
  auto comments = DropHidden(deps.reports.get(), ch, std::move(page->comments), "comment_id");
  Status st = co_await session.Reply("channel_comments_page",
                                     json::Writer()
                                         .String("channel_id", ch)
                                         .String("parent_post_id", parent)
                                         .RawList("comments", comments)
                                         .IntOmitEmpty("next_since_ms", page->next_since_ms)
                                         .Text());
  (void)st;
}

Task<void> ReplyReportError(Session& session, std::string channel_id, std::string target_id,
                            std::string reason) {
  Status st = co_await session.Reply("report_error", json::Writer()
                                                         .String("channel_id", channel_id)
                                                         .String("target_id", target_id)
                                                         .String("reason", reason)
                                                         .Text());
  (void)st;
}

Task<void> OnReportPublish(const ChannelDeps& deps, Session& session, std::string payload) {
  auto r = payload.size() > kMaxSmallPayload ? Result<json::Reader>(channels::ErrTooLarge())
                                             : json::Reader::Parse(payload);
  reports::Report rep;
  if (r) reports::Read(*r, &rep);
  if (!r || !r->ok()) {
    co_await ReplyReportError(session, "", "", "bad_target");
    co_return;
  }
  if (!deps.reports) {
    co_await ReplyReportError(session, rep.channel_id, rep.target_id, "internal");
    co_return;
  }
  // The reporter is the session, whatever the request says.
  rep.reporter_pub = session.pub_key();
  rep.created_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (Status st = deps.reports->Put(rep); !st) {
    std::string reason = st.error().Is(reports::ErrBadTarget())   ? "bad_target"
                         : st.error().Is(reports::ErrBadReason()) ? "bad_reason"
                                                                  : "internal";
    co_await ReplyReportError(session, rep.channel_id, rep.target_id, std::move(reason));
    co_return;
  }
  platform::log::Printf("report_publish: kind=%s ch=%s target=%s reason=%s from=%s",
                        rep.target_kind.c_str(), Short(rep.channel_id).c_str(),
                        Short(rep.target_id).c_str(), rep.reason.c_str(),
                        Short(session.pub_key()).c_str());
  Status st = co_await session.Reply("report_ack", json::Writer()
                                                       .String("channel_id", rep.channel_id)
                                                       .String("target_id", rep.target_id)
                                                       .Text());
  (void)st;
}

}  // namespace

Task<bool> NotifyPost(router::Fanout& fanout, std::vector<std::string> recipients,
                      const channels::Post& post, std::string from,
                      void (*on_failure)(const std::string& recipient, const Error& err)) {
  protocol::Envelope common;
  common.from = std::move(from);
  common.payload = json::Writer()
                       .String("channel_id", post.channel_id)
                       .String("post_id", post.post_id)
                       .Int("post_version", post.version)
                       .String("author_pub_key", post.author_pub_key)
                       .Int("created_at_ms", post.created_at_ms)
                       .Text();
  common.ts = UnixSeconds(std::chrono::system_clock::now());
  common.kind = std::string(protocol::kKindChannelPostNotify);
  bool started = co_await fanout.RouteEach(std::move(recipients), std::move(common),
                                           &protocol::NewEnvelopeId, on_failure);
  co_return started;
}

void RegisterPostHandlers(const ChannelDeps& deps, HandlerTable& handlers) {
  if (!deps.channels) return;
  AddHandlers(deps, handlers,
              {{"channel_post_publish", &OnPostPublish},
               {"channel_posts_fetch", &OnPostsFetch},
               {"channel_comment_publish", &OnCommentPublish},
               {"channel_comments_fetch", &OnCommentsFetch},
               {"report_publish", &OnReportPublish}});
}

}  // namespace talvenor::wsapi
