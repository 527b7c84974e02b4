// The username registry: publishes the records of users registered at this node into the DHT
// under "/talvenor/user/<username>" and "/talvenor/user-by-pubkey/<pubkey>", keeps them in the
// user store so they survive restarts, answers lookups by name and by key, and tracks which
// usernames have a session here.
//
// Threads: every operation may be called from any thread or coroutine at once. The reverse index
// and the connected set each have their own lock, never held together nor across a DHT call or a
// store call.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/handles/republisher.h"
#include "internal/handles/values.h"
#include "internal/identity/identity.h"
#include "platform/asio/asio.h"

namespace talvenor::identity {

using handles::Clock;
using platform::Task;

// Tells the network that this node is a home of the user (the presence provider).
class HomeAdvertiser {
 public:
  virtual ~HomeAdvertiser() = default;
  // Returns at once; the announcement runs on its own task.
  virtual void AdvertiseHome(std::string pubkey) = 0;
};

struct RegistryDeps {
  std::shared_ptr<handles::DhtValues> node;  // required
  std::shared_ptr<Store> store;              // without it nothing is kept across restarts
  // "/ip4/<public-host>/tcp/<P+1>/p2p/<peer id>": given to records published without home nodes.
  std::string home_node_addr;
  // Each stored record's two puts of a republish pass share this limit.
  Clock::duration republish_record_limit = std::chrono::seconds(10);
};

class Registry : public handles::UserRepublisher {
 public:
  explicit Registry(RegistryDeps deps) : deps_(std::move(deps)) {}

  // The presence provider, installed once it exists (before serving).
  void SetHomeAdvertiser(std::shared_ptr<HomeAdvertiser> advertiser);

  // Registers a user here: refused with ErrTaken() or ErrStaleTimestamp() when the record known
  // for the name (in the DHT, or decisively in the user store) belongs to another key or is not
  // newer than this one; otherwise as Publish.
  Task<Status> Register(UserRecord rec, Clock::time_point deadline);
  // VerifyRecord ("invalid record: .."), fills "home_nodes" with this node's address when empty,
  // lets the store decide (its ErrTaken()/ErrStaleTimestamp() are returned and nothing is
  // published), then publishes the kept record under both keys, indexes it by key and advertises
  // this node as the user's home. A failed put of the name key is returned; of the key index,
  // logged.
  Task<Status> Publish(UserRecord rec, Clock::time_point deadline);
  // "not found: .." for a miss; errors wrapping ErrCorruptRecord() for a value that does not
  // decode, does not verify or names another user.
  Task<Result<UserRecord>> Lookup(std::string username, Clock::time_point deadline);
  // As Lookup, through the name this node published for the key or else the key index; a record
  // that names another key is not found.
  Task<Result<UserRecord>> LookupByPubKey(std::string pubkey, Clock::time_point deadline);
  // Forgets the user's stored record (only while it is the key's own), index entry and
  // connected mark. DHT values stay. Always succeeds.
  Task<void> DeleteUser(std::string pubkey, Clock::time_point deadline);
  // Puts every stored record into the DHT again, each record with its own republish_record_limit;
  // a failure is logged ("registry: republish <name>: ..") and the pass goes on. Only a failure to
  // list the store is returned.
  Task<Status> RepublishAll() override;
  // Looks the user up and puts that record again under both keys.
  Task<Status> RepublishUser(std::string username, Clock::time_point deadline);

  void MarkConnected(std::string_view username);
  void MarkDisconnected(std::string_view username);
  std::vector<std::string> ConnectedUsernames() const;

  const std::shared_ptr<Store>& store() const { return deps_.store; }

 private:
  // Both puts, the reverse index and the home advertisement of a record already decided on.
  Task<Status> Announce(UserRecord rec, Clock::time_point deadline);
  Task<Status> PutBoth(const UserRecord& rec, std::string value, Clock::time_point deadline);
  Task<Result<UserRecord>> Fetch(std::string key, Clock::time_point deadline);

  RegistryDeps deps_;
  std::atomic<std::shared_ptr<HomeAdvertiser>> advertiser_;

  mutable std::shared_mutex index_mu_;
  std::unordered_map<std::string, std::string> reverse_idx_;  // pubkey -> username

  mutable std::shared_mutex connected_mu_;
  std::unordered_set<std::string> connected_;
};

}  // namespace talvenor::identity
