// The lifetime of the process-wide links, on a fake link and a clock of the test's own.
#include "library/network_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tavelo::library {
namespace {

struct FakeLink : NetworkLink {
    std::atomic<int> stops{0};
    int learned = 0;  // what the link learned from the network, kept across attachments
    void stop() override { ++stops; }
    std::vector<std::string> connected() const override { return {"CDJ-3000 (player 2)"}; }
};

class Links : public ::testing::Test {
  protected:
    LinkLease attach(const core::StopEvent* stop) {
        return links.attach("prolink", stop, [this] {
            ++made;
            last = std::make_shared<FakeLink>();
            return last;
        });
    }
    // One housekeeping pass `seconds` after the previous one.
    void after(double seconds) {
        clock.advance(seconds);
        links.housekeep();
    }

    core::FakeClock clock;
    NetworkLinks links{clock, false};
    int made = 0;
    std::shared_ptr<FakeLink> last;
};

// A library switch: the new Brain attaches, then the old one's stop event is set. The link and
// what it learned carry over.
TEST_F(Links, ALibrarySwitchKeepsTheLinkAndWhatItLearned) {
    core::StopEvent old_brain, new_brain;
    auto first = attach(&old_brain);
    last->learned = 7;
    auto second = attach(&new_brain);
    old_brain.set();
    after(1);
    after(IDLE_STOP_S * 2);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(first.link(), second.link());
    EXPECT_EQ(last->learned, 7);
    EXPECT_EQ(last->stops, 0);
    EXPECT_EQ(links.attachments("prolink"), 1u);
    EXPECT_EQ(second->connected(), std::vector<std::string>{"CDJ-3000 (player 2)"});
}

TEST_F(Links, TheLastReleaseStopsTheLinkAfterTheIdleTime) {
    struct Case {
        const char* how;
        bool by_stop_event;
    };
    for (const Case c : {Case{"stop event", true}, Case{"lease dropped", false}}) {
        SCOPED_TRACE(c.how);
        core::StopEvent brain;
        auto lease = std::make_unique<LinkLease>(attach(&brain));
        auto link = last;
        if (c.by_stop_event)
            brain.set();
        else
            lease.reset();
        after(0);  // the pass that sees it idle
        after(IDLE_STOP_S - 0.5);
        EXPECT_TRUE(links.running("prolink"));
        EXPECT_EQ(link->stops, 0);
        after(0.5);
        EXPECT_FALSE(links.running("prolink"));
        EXPECT_EQ(link->stops, 1);
        after(IDLE_STOP_S);  // stopped once only
        EXPECT_EQ(link->stops, 1);
        lease.reset();  // a lease of a stopped link releases nothing
    }
    // A stopped link is never restarted: the next attach makes a new one.
    core::StopEvent later;
    auto lease = attach(&later);
    EXPECT_EQ(made, 3);
    EXPECT_EQ(last->stops, 0);
}

TEST_F(Links, AnAttachWithinTheIdleTimeCancelsTheStop) {
    core::StopEvent a, b;
    auto first = attach(&a);
    auto link = last;
    a.set();
    after(0);
    after(IDLE_STOP_S - 1);
    auto second = attach(&b);
    after(1);
    after(IDLE_STOP_S * 3);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(link->stops, 0);
    // The idle time starts afresh from the next release.
    b.set();
    after(0);
    after(IDLE_STOP_S - 1);
    EXPECT_EQ(link->stops, 0);
    after(1);
    EXPECT_EQ(link->stops, 1);
}

TEST_F(Links, StoppingTheServiceStopsEveryLinkAndRefusesNewOnes) {
    core::StopEvent brain;
    auto lease = attach(&brain);
    auto other = links.attach("stagelinq", &brain, [] { return std::make_shared<FakeLink>(); });
    auto link = last;
    links.stop_all();
    EXPECT_EQ(link->stops, 1);
    EXPECT_FALSE(links.running("prolink"));
    EXPECT_FALSE(links.running("stagelinq"));
    EXPECT_THROW(attach(&brain), std::runtime_error);
    links.stop_all();
    EXPECT_EQ(link->stops, 1);
}

TEST_F(Links, ALinkThatCannotBeMadeLeavesNothing) {
    EXPECT_THROW(links.attach("prolink", nullptr,
                              []() -> std::shared_ptr<NetworkLink> {
                                  throw std::runtime_error("port 50000 is taken");
                              }),
                 std::runtime_error);
    EXPECT_FALSE(links.running("prolink"));
    auto lease = attach(nullptr);  // no stop event: attached until the lease is dropped
    after(IDLE_STOP_S * 2);
    EXPECT_TRUE(links.running("prolink"));
}

// Brains come and go on several threads at once; the link is made once and outlives them all
// while one stays.
TEST_F(Links, ConcurrentAttachmentsShareOneLink) {
    core::StopEvent keeper;
    auto kept = attach(&keeper);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this] {
            for (int n = 0; n < 50; ++n) {
                core::StopEvent brain;
                auto lease = attach(&brain);
                brain.set();
                links.housekeep();
            }
        });
    for (auto& t : threads) t.join();
    after(IDLE_STOP_S * 2);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(last->stops, 0);
    EXPECT_EQ(links.attachments("prolink"), 1u);
}

}  // namespace
}  // namespace tavelo::library
