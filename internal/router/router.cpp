#include "internal/router/router.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace talvenor::router {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const Error& ErrTokenInvalid() {
  static const Error e = Error::Sentinel("push: token invalid (410)");
  return e;
}

const Error& ErrPlatformUnavailable() {
  static const Error e = Error::Sentinel("push: platform unavailable (503)");
  return e;
}

const Error& ErrOfflineNoStore() {
  static const Error e = Error::Sentinel("recipient offline and no store configured");
  return e;
}

Router::Router() = default;
Router::~Router() = default;

void Router::SetStore(std::shared_ptr<homenode::Store> store) { store_ = std::move(store); }

void Router::SetPush(std::shared_ptr<PushTokens> store, std::shared_ptr<WakeNotifier> notifier) {
  push_store_ = std::move(store);
  push_notifier_ = std::move(notifier);
}

void Router::SetFederation(std::shared_ptr<Federation> federation) {
  federation_ = std::move(federation);
}

void Router::SetPresence(std::shared_ptr<Presence> presence) { presence_ = std::move(presence); }

void Router::Register(std::string_view pubkey, std::string_view device_id,
                      std::shared_ptr<Conn> conn, std::string_view ip) {
  bool first_device = false;
  {
    std::unique_lock lock(mu_);
    auto [it, inserted] = clients_.try_emplace(std::string(pubkey));
    first_device = inserted;
    it->second.insert_or_assign(std::string(device_id),
                                ClientEntry{std::move(conn), std::string(ip), NowMs()});
  }
  if (first_device && presence_) presence_->Online(std::string(pubkey));
}

void Router::Unregister(std::string_view pubkey, std::string_view device_id,
                        const std::shared_ptr<Conn>& conn) {
  bool now_offline = false;
  // The removed entry's connection is released after the lock.
  std::shared_ptr<Conn> removed;
  {
    std::unique_lock lock(mu_);
    auto user = clients_.find(std::string(pubkey));
    if (user == clients_.end()) return;
    auto dev = user->second.find(std::string(device_id));
    if (dev == user->second.end() || dev->second.conn != conn) return;
    removed = std::move(dev->second.conn);
    user->second.erase(dev);
    if (user->second.empty()) {
      clients_.erase(user);
      now_offline = true;
    }
  }
  if (now_offline && presence_) presence_->Offline(std::string(pubkey));
}

std::vector<Router::Target> Router::SelectTargets(std::string_view pubkey,
                                                  std::string_view device_id) const {
  std::vector<Target> targets;
  std::shared_lock lock(mu_);
  auto user = clients_.find(std::string(pubkey));
  if (user == clients_.end()) return targets;
  if (device_id.empty()) {
    targets.reserve(user->second.size());
    for (const auto& [id, entry] : user->second) targets.push_back(Target{id, entry.conn});
  } else if (auto dev = user->second.find(std::string(device_id)); dev != user->second.end()) {
    targets.push_back(Target{dev->first, dev->second.conn});
  }
  return targets;
}

bool Router::HasDevice(std::string_view pubkey) const {
  std::shared_lock lock(mu_);
  return clients_.contains(std::string(pubkey));
}

std::vector<ClientInfo> Router::OnlineClients() const {
  std::vector<ClientInfo> out;
  std::shared_lock lock(mu_);
  for (const auto& [pubkey, devices] : clients_) {
    for (const auto& [id, entry] : devices) {
      out.push_back(ClientInfo{pubkey, entry.ip, entry.connected_at_ms});
    }
  }
  return out;
}

bool Router::Kick(std::string_view pubkey) {
  std::unordered_map<std::string, ClientEntry> devices;
  {
    std::unique_lock lock(mu_);
    auto user = clients_.find(std::string(pubkey));
    if (user == clients_.end()) return false;
    devices = std::move(user->second);
    clients_.erase(user);
  }
  for (auto& [id, entry] : devices) entry.conn->Close();
  if (presence_) presence_->Offline(std::string(pubkey));
  return true;
}

bool Router::KickDevice(std::string_view pubkey, std::string_view device_id) {
  std::shared_ptr<Conn> conn;
  bool now_offline = false;
  {
    std::unique_lock lock(mu_);
    auto user = clients_.find(std::string(pubkey));
    if (user == clients_.end()) return false;
    auto dev = user->second.find(std::string(device_id));
    if (dev == user->second.end()) return false;
    conn = std::move(dev->second.conn);
    user->second.erase(dev);
    if (user->second.empty()) {
      clients_.erase(user);
      now_offline = true;
    }
  }
  conn->Close();
  if (now_offline && presence_) presence_->Offline(std::string(pubkey));
  return true;
}

MsgMetrics Router::Metrics() const {
  return MsgMetrics{delivered_live_.load(std::memory_order_relaxed),
                    queued_offline_.load(std::memory_order_relaxed)};
}

}  // namespace talvenor::router
