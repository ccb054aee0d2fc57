#include "server/address_quota.h"

#include <gtest/gtest.h>

namespace morvo::svc {
namespace {

TEST(AddressQuota, CapsEachAddressAndTheTotal) {
  AddressQuota q(2, 3);
  EXPECT_TRUE(q.tryTake("10.0.0.1"));
  EXPECT_TRUE(q.tryTake("10.0.0.1"));
  EXPECT_FALSE(q.tryTake("10.0.0.1"));  // its own cap
  EXPECT_EQ(q.heldBy("10.0.0.1"), 2u);
  EXPECT_TRUE(q.tryTake("10.0.0.2"));
  EXPECT_FALSE(q.tryTake("10.0.0.3"));  // the overall cap, though this address holds nothing
  EXPECT_EQ(q.total(), 3u);
  EXPECT_EQ(q.heldBy("10.0.0.3"), 0u);
  EXPECT_EQ(q.addresses(), 2u);

  // A release frees one slot, usable by any address under its own cap.
  q.release("10.0.0.1");
  EXPECT_EQ(q.total(), 2u);
  EXPECT_TRUE(q.tryTake("10.0.0.3"));
  EXPECT_FALSE(q.tryTake("10.0.0.1"));
}

TEST(AddressQuota, ForgetsAddressesThatHoldNothing) {
  AddressQuota q(5, 100);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.tryTake("10.1.0." + std::to_string(i)));
  EXPECT_EQ(q.addresses(), 50u);
  for (int i = 0; i < 50; ++i) q.release("10.1.0." + std::to_string(i));
  EXPECT_EQ(q.addresses(), 0u);
  EXPECT_EQ(q.total(), 0u);
  // A release that matches no take must not free a slot or underflow the total.
  q.release("10.9.9.9");
  q.release("10.9.9.9");
  EXPECT_EQ(q.total(), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.tryTake("10.2.0.1"));
  EXPECT_FALSE(q.tryTake("10.2.0.1"));
}

TEST(AddressQuota, ZeroCapsAdmitNothing) {
  AddressQuota perAddress(0, 10), overall(10, 0);
  EXPECT_FALSE(perAddress.tryTake("10.0.0.1"));
  EXPECT_FALSE(overall.tryTake("10.0.0.1"));
  EXPECT_EQ(perAddress.addresses() + overall.addresses(), 0u);
}

// A load balancer's address gets a cap of its own; the total still binds it.
TEST(AddressQuota, AnAddressMayHaveACapOfItsOwn) {
  AddressQuota q(1, 4);
  EXPECT_TRUE(q.tryTake("10.0.0.9", 3));
  EXPECT_TRUE(q.tryTake("10.0.0.9", 3));
  EXPECT_TRUE(q.tryTake("10.0.0.9", 3));
  EXPECT_FALSE(q.tryTake("10.0.0.9", 3));
  EXPECT_FALSE(q.tryTake("10.0.0.9"));  // the usual cap is below what it holds
  EXPECT_TRUE(q.tryTake("10.0.0.1"));
  EXPECT_FALSE(q.tryTake("10.0.0.9", 100));  // the total
  q.release("10.0.0.9");
  EXPECT_EQ(q.heldBy("10.0.0.9"), 2u);
  EXPECT_FALSE(q.tryTake("10.0.0.2", 0));
}

}  // namespace
}  // namespace morvo::svc
