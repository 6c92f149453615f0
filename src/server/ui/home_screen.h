// The icon and the web app manifest the pages link to (/icon.svg, /manifest.webmanifest), so a
// phone can add the phone page to its home screen and open it full-screen.
#pragma once

namespace tavelo::server {

inline constexpr const char* MANIFEST_TYPE = "application/manifest+json";

// An amber tile with a dark "T"; the phone page draws its raster touch icon from the same design.
inline constexpr const char* APP_ICON_SVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">)"
    R"(<rect width="64" height="64" rx="14" fill="#f5a524"/>)"
    R"(<path d="M16 20h32v7H35.5v23h-7V27H16z" fill="#141210"/></svg>)";

inline constexpr const char* APP_MANIFEST = R"({
  "name": "Tavelo",
  "short_name": "Tavelo",
  "description": "The next five tracks for the one playing, each with its reason.",
  "start_url": "/",
  "scope": "/",
  "display": "standalone",
  "orientation": "portrait",
  "background_color": "#141210",
  "theme_color": "#141210",
  "icons": [{"src": "/icon.svg", "sizes": "any", "type": "image/svg+xml", "purpose": "any"}]
}
)";

}  // namespace tavelo::server
