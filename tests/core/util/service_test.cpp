/*
 * Checks that a service builds its default on demand and keeps replaced instances alive.
 */
#include "core/util/service.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {
struct Thing {
    int n;
};
} // namespace

TEST(Service, ReplacementsKeepEveryInstanceHandedOutAlive) {
    int made = 0;
    Service<Thing> s([&] { return std::make_shared<Thing>(Thing{++made}); });
    // Weak pointers, because a shared one held here would itself keep the instance alive and prove
    // nothing.
    const std::weak_ptr<Thing> first = s.get();
    EXPECT_EQ(s.get()->n, 1);
    s.replace(std::make_shared<Thing>(Thing{42}));
    EXPECT_EQ(s.get()->n, 42);
    EXPECT_FALSE(first.expired()) << "a replaced default stays alive";
    const std::weak_ptr<Thing> replacement = s.get();
    s.replace(nullptr);
    EXPECT_EQ(s.get()->n, 2) << "null brings a fresh default";
    EXPECT_FALSE(replacement.expired());
    EXPECT_EQ(made, 2);
}
