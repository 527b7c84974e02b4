// A test suite whose tests share `Count` real nodes, started once for the whole suite (the node
// binary is the test target's TALVENOR_NODE_BIN):
//
//   class GossipNet : public tests::multinode::SharedNodes<5> { ... };
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "tests/support/multinode/multinode.h"

namespace talvenor::tests::multinode {

template <size_t Count>
class SharedNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { net_ = new MultiNode(MultiNode::Start(TALVENOR_NODE_BIN, Count)); }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(net_->ok()) << net_->error; }
  static int Port(size_t i) { return net_->node(i).port; }

  static inline MultiNode* net_ = nullptr;
};

}  // namespace talvenor::tests::multinode
