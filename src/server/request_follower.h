// The audience-request side of the live session: the request-page queue (one worker thread for
// the whole process, "tavelo-request-page", that runs slow calls to the request page one at a
// time in the order given and drops their failures), the follower of the request page that each
// Brain runs while a page is linked, and the publishing of an explicitly configured page.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/brain.h"

namespace tavelo::server {

inline constexpr double REMOTE_POLL_SECONDS = 8.0;
inline constexpr double LOCAL_OPEN_HOLD_S = 20.0;

// Queues a call on the request-page worker.
void _to_request_page(std::function<void()> task);
// Waits until every task queued so far has run (tests and the stopping thread).
void drain_request_page_queue();

// What the follower remembers between rounds.
struct FollowerState {
    std::shared_ptr<hosted::Remote> served;
    std::optional<std::string> announced;  // the id of the last track announced
};

// One round of the follower (the body of watch_remote's loop, without its wait).
void follow_request_page_once(Brain& brain, FollowerState& state);
// Adopts the page's open state and queue; true when the open state was adopted.
bool _follow_request_page(Brain& brain, hosted::Remote& remote);
// The follower thread's body: a round every REMOTE_POLL_SECONDS until the Brain stops.
void watch_remote(std::shared_ptr<Brain> brain);

// Makes the client of an explicitly configured request page, publishes the catalogue, clears
// leftovers and opens requests (the console shows the progress).
void publish_request_page(Brain& brain);

}  // namespace tavelo::server
