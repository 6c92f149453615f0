/*
 * Draws one PNG per entry of TRAY_STATES with cairo and finds an entry by name; both work from
 * that one table, so a new state gets its picture and its lookup together.
 */
#include "desktop/tray_image.h"

#include <cairo.h>

#include <cmath>
#include <system_error>

namespace tavelo::desktop {

const TrayState& tray_state(const std::string& name) {
    for (const auto& s : TRAY_STATES)
        if (name == s.name) return s;
    // Index 1 is "waiting", so reordering the table changes this fallback.
    return TRAY_STATES[1];
}

bool write_tray_images(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    bool ok = true;
    for (const auto& s : TRAY_STATES) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgba(cr, s.rgba[0] / 255.0, s.rgba[1] / 255.0, s.rgba[2] / 255.0,
                              s.rgba[3] / 255.0);
        // The circle fills the square from (8, 8) to (56, 56).
        cairo_arc(cr, 32, 32, 24, 0, 2 * M_PI);
        cairo_fill(cr);
        const auto file = folder / (std::string("tavelo-") + s.name + ".png");
        // The write stands left of `&&` so that it still runs after an earlier picture failed. A
        // folder that could not be created shows up here as a failed write.
        ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS && ok;
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    return ok;
}

}  // namespace tavelo::desktop
