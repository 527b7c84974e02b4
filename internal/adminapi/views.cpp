/*
 * Turns the admin API's view structs into JSON text, one ToJson overload per type. Keys are
 * literals written in the order of the calls, independent of the C++ field names, so renaming a
 * field leaves the output alone while editing a key changes what clients read. Nested lists are
 * rendered element by element first and then inserted as finished JSON.
 */
#include "internal/adminapi/views.h"

#include "platform/json/json.h"

namespace talvenor::adminapi {

using platform::json::Writer;

// Groups the flat fields of the snapshot into nested objects such as process, dht and media.
std::string ToJson(const Snapshot& s) {
  // RawList takes elements that are already JSON, so each storage entry is rendered to text before
  // the outer object is begun.
  std::vector<std::string> storage;
  storage.reserve(s.storage.size());
  for (const StorageStat& st : s.storage) {
    storage.push_back(Writer()
                          .String("name", st.name)
                          .Int("fileBytes", st.file_bytes)
                          .Int("records", st.records)
                          .Text());
  }
  return Writer()
      .Object("process", Writer()
                             .String("version", s.version)
                             .Int("uptimeSec", s.uptime_sec)
                             .Int("tasks", s.tasks)
                             .Uint("allocBytes", s.alloc_bytes)
                             .Uint("sysBytes", s.sys_bytes))
      .Object("online", Writer().Int("count", s.online))
      .Object("dht", Writer()
                         .String("id", s.dht_id)
                         .Int("peerCount", s.dht_peer_count)
                         .Bool("bootstrapped", s.dht_bootstrapped))
      .RawList("storage", storage)
      .Object("media",
              Writer().Int("usedBytes", s.media_used_bytes).Int("limitBytes", s.media_limit_bytes))
      .Object("messages", Writer()
                              .Uint("deliveredLive", s.delivered_live)
                              .Uint("queuedOffline", s.queued_offline)
                              .Int("waiting", s.waiting))
      .Object("auth", Writer().Uint("noCredentialRejects", s.no_credential_rejects))
      .Text();
}

// The key connectedAt drops the _ms suffix of the field, but the number is passed on unconverted.
std::string ToJson(const ClientView& v) {
  return Writer()
      .String("pubkey", v.pubkey)
      .StringOmitEmpty("username", v.username)
      .String("ip", v.ip)
      .Int("connectedAt", v.connected_at_ms)
      .Text();
}

std::string ToJson(const QueueEntry& v) {
  return Writer()
      .String("pubkey", v.pubkey)
      .StringOmitEmpty("username", v.username)
      .Int("count", v.count)
      .Text();
}

std::string ToJson(const UserEntry& v) {
  return Writer()
      .String("username", v.username)
      .String("pubkey", v.pubkey)
      .Bool("online", v.online)
      .Text();
}

// A ban without a username has no such key at all: key pk1 with reason spam and time 5 gives
// {"pubkey":"pk1","reason":"spam","bannedAt":5}.
std::string ToJson(const BanView& v) {
  return Writer()
      .String("pubkey", v.pubkey)
      .StringOmitEmpty("username", v.username)
      .String("reason", v.reason)
      .Int("bannedAt", v.banned_at_ms)
      .Text();
}

// The keys here are in snake case, unlike the camel case of the other views in this file, so they
// should not be aligned without changing the readers too.
std::string ToJson(const ReportView& v) {
  return Writer()
      .String("target_kind", v.target_kind)
      .String("channel_id", v.channel_id)
      .String("target_id", v.target_id)
      .Int("count", v.count)
      .StringList("reasons", v.reasons)
      .Int("last_at_ms", v.last_at_ms)
      .Bool("hidden", v.hidden)
      .StringOmitEmpty("text", v.text)
      .Text();
}

// The node's own identity goes under "self" and its peers under "neighbors"; with no peers the
// list is written as [].
std::string ToJson(const NeighborsResponse& v) {
  std::vector<std::string> neighbors;
  neighbors.reserve(v.neighbors.size());
  for (const NeighborView& n : v.neighbors) {
    // lastError is present only when there is an error text, so a reader has to treat the key as
    // optional.
    neighbors.push_back(Writer()
                            .String("peerID", n.peer_id)
                            .StringList("addrs", n.addrs)
                            .String("label", n.label)
                            .String("direction", n.direction)
                            .String("state", n.state)
                            .Bool("connected", n.connected)
                            .Int("lastSeen", n.last_seen)
                            .StringOmitEmpty("lastError", n.last_error)
                            .Int("forwarded", n.forwarded)
                            .Text());
  }
  return Writer()
      .Object("self",
              Writer().String("peerID", v.self_peer_id).StringList("multiaddrs", v.self_multiaddrs))
      .RawList("neighbors", neighbors)
      .Text();
}

// Hands over to the ledger's own encoder, so an entry has the same form here as audit::Encode
// gives it elsewhere.
std::string ToJson(const audit::Entry& e) { return audit::Encode(e); }

}  // namespace talvenor::adminapi
