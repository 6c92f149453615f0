// HTTPS with a certificate authority made for the test: verification passes with that CA and
// fails, with a clear message, against the system's trust store.
#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "hosted/fake_service.h"
#include "hosted/hostclient.h"
#include "hosted/remote.h"

namespace tavelo::hosted {
namespace {

TEST(HostedTls, VerifiedWithTheTestCaRefusedWithoutIt) {
    fixtures::TempDir dir;
    auto ca = fixtures::make_test_ca(dir.path().string());
    fixtures::FakeService fake(ca.server);
    // One answer serves both clients, so the same handler can count the calls of HostClient and
    // Remote together.
    fake.set_handler([](const fixtures::Received&) {
        return std::pair<int, std::string>{200, R"({"ok":true,"plans":[],"total":1})"};
    });

    HostClient trusting(fake.url(), "key", "m", dir / "outbox.jsonl",
                        {.tls = {.ca_file = ca.ca_file}});
    const auto trusted = trusting.plans();
    EXPECT_TRUE(trusted) << trusted.error();
    Remote remote_trusting(fake.url() + "/requests", "key", {.tls = {.ca_file = ca.ca_file}});
    const auto opened = remote_trusting.set_open(true);
    EXPECT_TRUE(opened) << opened.error();
    EXPECT_EQ(fake.received().size(), 2u);

    // Same service and same key, but no ca_file: the only difference from the trusting client is
    // where trust comes from, so a failure here is down to verification.
    HostClient host(fake.url(), "key", "m", dir / "outbox.jsonl");
    const auto plans = host.plans();
    EXPECT_TRUE(host.unreachable());
    EXPECT_NE(plans.error().find("TLS certificate verification failed"), std::string::npos)
        << plans.error();
    Remote remote(fake.url() + "/requests", "key");
    const auto refused = remote.set_open(true);
    // rfind with position 0 looks only at the start of the text, so the hint must come first in
    // the message and not just somewhere in it.
    EXPECT_EQ(refused.error().rfind(TLS_HINT_FIRST_LINE, 0), 0u) << refused.error();
    EXPECT_NE(refused.error().find("root certificates"), std::string::npos);
    // Still the two requests of the trusting clients: the refused handshakes ended before any HTTP
    // was handled.
    EXPECT_EQ(fake.received().size(), 2u) << "nothing reached the handler unverified";
}

}  // namespace
}  // namespace tavelo::hosted
