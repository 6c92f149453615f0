// What a capture of a StageLinQ network holds: every discovery message, every main-connection
// message and every state map frame parsed with the same code the client uses, the TCP streams
// reassembled first. For `tavelo-stagelinq-capture` and the tests against real captures.
#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "devices/stagelinq/stagelinq_messages.h"

namespace tavelo::stagelinq {

struct CapturedDevice {
    Announcement ann;                               // its newest announcement
    std::map<std::string, std::uint16_t> services;  // from its main connection
};

struct CaptureReport {
    std::vector<CapturedDevice> devices;  // in order of first announcement
    // Deck key (device name, blank, deck number) -> state name -> the last JSON value, as text.
    std::map<std::string, std::map<std::string, std::string>> deck_values;
    std::size_t discovery = 0;      // discovery messages that parsed
    std::size_t main_messages = 0;  // main-connection messages that parsed (greetings too)
    std::size_t state_values = 0;   // state map value payloads that parsed
    std::size_t state_other = 0;    // state map payloads of other kinds (subscriptions, acks)
    std::size_t other_frames = 0;   // frames of other services (beat info, file transfer, ...)
    std::map<std::string, std::size_t> bad;  // reason -> how many messages
    std::size_t bad_total() const;
};

// Throws capture::CaptureError when the file cannot be read.
CaptureReport analyse_capture(const std::string& path);

}  // namespace tavelo::stagelinq
