#include "util/containers/allocator.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Item {
    int id = -1;
    std::vector<int> payload;
};

// Numbers the objects in creation order, so tests can tell which one they got.
struct CountingPool {
    int made = 0;
    util::Allocator<Item> pool;
    explicit CountingPool(std::size_t initialCount = 0, const std::string &name = "test pool")
        : pool(
              [this] {
                  auto item = std::make_unique<Item>();
                  item->id = made++;
                  return item;
              },
              name, initialCount) {}
};

// Seen from the factory: objects are made five at a time when none is free,
// and every object held at once is a different one.
TEST(Allocator, MakesObjectsFiveAtATimeUpToOneHundred) {
    struct Case {
        int held;
        int made;
    };
    for (Case c : {Case{1, 5}, Case{5, 5}, Case{6, 10}, Case{11, 15}, Case{99, 100}, Case{100, 100}}) {
        CountingPool counting;
        std::vector<std::shared_ptr<Item>> held;
        std::set<Item *> distinct;
        for (int i = 0; i < c.held; ++i) {
            held.push_back(counting.pool.acquire());
            distinct.insert(held.back().get());
        }
        EXPECT_EQ(counting.made, c.made) << c.held << " held";
        EXPECT_EQ(distinct.size(), std::size_t(c.held));
        EXPECT_EQ(counting.pool.size(), std::size_t(c.made));
    }
}

// Cycling through a few objects at a time never makes more than the first five.
TEST(Allocator, ReleasedObjectsAreHandedOutAgainInsteadOfNewOnes) {
    CountingPool counting;
    std::set<Item *> seen;
    for (int round = 0; round < 50; ++round) {
        std::vector<std::shared_ptr<Item>> held;
        for (int i = 0; i < 1 + round % 5; ++i) held.push_back(counting.pool.acquire());
        for (const auto &item : held) seen.insert(item.get());
    }
    EXPECT_EQ(counting.made, 5);
    EXPECT_EQ(seen.size(), 5u);
}

// The search for a free object starts one past the last one looked at.
TEST(Allocator, FirstAcquireHandsOutTheSecondObjectMade) {
    CountingPool counting;
    EXPECT_EQ(counting.pool.acquire()->id, 1);
}

TEST(Allocator, HandsOutFreeObjectsRoundRobinAndEachOnlyOnce) {
    CountingPool counting;
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 5; ++i) held.push_back(counting.pool.acquire());
    std::vector<int> ids;
    for (const auto &item : held) ids.push_back(item->id);
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 0}));
    // The sixth grows the pool and gets the first new object.
    auto sixth = counting.pool.acquire();
    EXPECT_EQ(sixth->id, 5);
    EXPECT_EQ(counting.pool.size(), 10u);
}

TEST(Allocator, DroppedObjectIsReusedWithoutReset) {
    CountingPool counting(1);
    Item *first = nullptr;
    {
        auto item = counting.pool.acquire();
        first = item.get();
        item->payload = {7, 8, 9};
    }
    auto again = counting.pool.acquire();
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(again->payload, (std::vector<int>{7, 8, 9}));
    EXPECT_EQ(counting.pool.size(), 1u);
}

TEST(Allocator, CopiesOfAPointerKeepTheObjectInUse) {
    CountingPool counting(1);
    auto item = counting.pool.acquire();
    auto copy = item;
    item.reset();
    EXPECT_NE(counting.pool.acquire().get(), copy.get());
}

TEST(Allocator, FullPoolThrowsAndRecoversWhenAnObjectIsDropped) {
    CountingPool counting(0, "API output store");
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 100; ++i) {
        held.push_back(counting.pool.acquire());
        held.back()->payload = {i};
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(errorOf([&] { counting.pool.acquire(); }),
                  "Orvanta error: Allocator `API output store` reached max capacity: 100.");
    }
    // The failed calls made nothing and left every held object as it was.
    EXPECT_EQ(counting.made, 100);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(held[std::size_t(i)]->payload, std::vector<int>{i});
    Item *dropped = held[42].get();
    held[42].reset();
    EXPECT_EQ(counting.pool.acquire().get(), dropped);
}

TEST(Allocator, TryAcquireGivesEmptyPointerWhenFull) {
    CountingPool counting;
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 100; ++i) held.push_back(counting.pool.tryAcquire());
    for (const auto &item : held) ASSERT_NE(item, nullptr);
    EXPECT_EQ(counting.pool.tryAcquire(), nullptr);
    held.pop_back();
    EXPECT_NE(counting.pool.tryAcquire(), nullptr);
}

TEST(Allocator, InitialCountAboveMaximumIsKeptAndNeverGrows) {
    CountingPool counting(120);
    EXPECT_EQ(counting.made, 120);
    EXPECT_FALSE(counting.pool.grow());
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 120; ++i) held.push_back(counting.pool.acquire());
    EXPECT_EQ(counting.pool.tryAcquire(), nullptr);
    EXPECT_EQ(counting.pool.size(), 120u);
}

// Counts its own destruction.
struct Tracked {
    int *destroyed;
    std::vector<int> payload;
    explicit Tracked(int *destroyed) : destroyed(destroyed) {}
    ~Tracked() { ++*destroyed; }
};

TEST(Allocator, DroppedObjectsStayAliveInThePool) {
    int destroyed = 0;
    {
        util::Allocator<Tracked> pool([&destroyed] { return std::make_unique<Tracked>(&destroyed); }, "kept", 0);
        for (int round = 0; round < 20; ++round) {
            auto a = pool.acquire(), b = pool.acquire();
        }
        EXPECT_EQ(destroyed, 0);
    }
    // The pool takes its objects with it.
    EXPECT_EQ(destroyed, 5);
}

TEST(Allocator, HeldObjectOutlivesThePool) {
    int destroyed = 0;
    std::shared_ptr<Tracked> held;
    {
        util::Allocator<Tracked> pool([&destroyed] { return std::make_unique<Tracked>(&destroyed); }, "short-lived", 0);
        held = pool.acquire();
        held->payload = {1, 2, 3};
    }
    // The four free objects went with the pool; the held one is intact.
    EXPECT_EQ(destroyed, 4);
    EXPECT_EQ(held->payload, (std::vector<int>{1, 2, 3}));
    held.reset();
    EXPECT_EQ(destroyed, 5);
}

TEST(Allocator, EmptyFactoryIsRefused) {
    EXPECT_EQ(errorOf([] { util::Allocator<Item>(nullptr, "x", 0); }), "Orvanta error: x:54");
}

TEST(Allocator, NameOnlyPoolDefaultConstructsObjects) {
    util::Allocator<Item> pool("defaults");
    auto item = pool.acquire();
    EXPECT_EQ(item->id, -1);
    EXPECT_EQ(pool.size(), 5u);
}

TEST(Allocator, EmptyFactoryResultsAreNeverHandedOut) {
    int calls = 0;
    util::Allocator<Item> pool(
        [&calls]() -> std::unique_ptr<Item> { return calls++ % 2 == 0 ? nullptr : std::make_unique<Item>(); }, "holes",
        0);
    std::vector<std::shared_ptr<Item>> held;
    while (auto item = pool.tryAcquire()) held.push_back(item);
    EXPECT_EQ(pool.size(), 100u);
    EXPECT_EQ(held.size(), 50u);
}

TEST(Allocator, FactoryThatThrowsKeepsObjectsAlreadyMade) {
    int calls = 0;
    util::Allocator<Item> pool(
        [&calls] {
            if (++calls == 3) throw std::runtime_error("factory failed");
            return std::make_unique<Item>();
        },
        "throwing", 0);
    EXPECT_EQ(errorOf([&] { pool.acquire(); }), "factory failed");
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_NE(pool.acquire(), nullptr);
}

// An object released on another thread is reused by the owner: the owner sees
// everything the releasing thread wrote before it dropped the pointer.
TEST(Allocator, ReleaseOnAnotherThreadThenReuse) {
    util::Allocator<Item> pool([] { return std::make_unique<Item>(); }, "cross-thread", 100);
    // Hold all but one object, so that the only free one is the one that
    // comes back from the other thread.
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 99; ++i) held.push_back(pool.acquire());
    for (int round = 0; round < 200; ++round) {
        std::shared_ptr<Item> item = pool.acquire();
        std::thread consumer([item = std::move(item), round]() mutable {
            item->payload.assign(64, round);
            item.reset();
        });
        std::shared_ptr<Item> reused;
        while (!(reused = pool.tryAcquire())) std::this_thread::yield();
        EXPECT_EQ(reused->payload, std::vector<int>(64, round));
        consumer.join();
    }
}

} // namespace
