/*
 * Runs DialableAddresses over a table of cases and compares whole lists, so that order, peer ID
 * suffix and removal of duplicates are checked together.
 */
#include "cmd/node/addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvenor::node {
namespace {

TEST(DialableAddresses, ListenAddressesThenTheAnnouncedOneEachOnce) {
  using List = std::vector<std::string>;
  // The addresses in the table spell this value out, so a change here must be made there too.
  const std::string id = "12D3KooWabc";
  struct Case {
    const char* name;
    // Without the peer ID suffix, which the function adds; home already has it.
    List listen;
    std::string home;
    List want;
  } cases[] = {
      {"announced address among the listeners",
       {"/ip4/127.0.0.1/tcp/8766", "/ip4/10.0.0.5/tcp/8766"},
       "/ip4/127.0.0.1/tcp/8766/p2p/12D3KooWabc",
       {"/ip4/127.0.0.1/tcp/8766/p2p/12D3KooWabc", "/ip4/10.0.0.5/tcp/8766/p2p/12D3KooWabc"}},
      {"announced address behind a NAT",
       {"/ip4/10.0.0.5/tcp/8766"},
       "/ip4/203.0.113.5/tcp/8766/p2p/12D3KooWabc",
       {"/ip4/10.0.0.5/tcp/8766/p2p/12D3KooWabc", "/ip4/203.0.113.5/tcp/8766/p2p/12D3KooWabc"}},
      {"an interface seen twice",
       {"/ip4/10.0.0.5/tcp/8766", "/ip4/10.0.0.5/tcp/8766"},
       "",
       {"/ip4/10.0.0.5/tcp/8766/p2p/12D3KooWabc"}},
      {"no listener yet",
       {},
       "/ip4/203.0.113.5/tcp/8766/p2p/12D3KooWabc",
       {"/ip4/203.0.113.5/tcp/8766/p2p/12D3KooWabc"}},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DialableAddresses(c.listen, id, c.home), c.want);
  }
}

}  // namespace
}  // namespace talvenor::node
