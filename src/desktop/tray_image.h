// The tray icon's pictures: a filled circle in the state's colour on a transparent 64 x 64
// square, written as PNG files named tavelo-<state>.png into a folder of icons.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tavelo::desktop {

struct TrayState {
    const char* name;  // "live", "waiting", "attention"
    std::array<std::uint8_t, 4> rgba;
    const char* tooltip;
};

inline constexpr TrayState TRAY_STATES[] = {
    {"live", {127, 212, 160, 255}, "Tavelo - playing"},
    {"waiting", {90, 85, 76, 255}, "Tavelo - waiting for a track"},
    {"attention", {217, 138, 127, 255}, "Tavelo needs attention - see /status"},
};

// The state of that name, else "waiting".
const TrayState& tray_state(const std::string& name);

// Writes the three pictures into `folder`; false when it cannot.
bool write_tray_images(const std::filesystem::path& folder);

}  // namespace tavelo::desktop
