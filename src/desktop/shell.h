// The desktop program `tavelo`: a window showing the status page of the local service (which it
// starts on a thread of its own), a tray icon whose colour says whether a track is followed,
// desktop notices, the update check, and a clean stop on quit, SIGTERM and session end.
//
//   tavelo [--selftest | --install-login-item | --uninstall-login-item | --help | --version]
//   tavelo [settings...] [PATH]
//
// Without a graphical display it says so and exits with 1 (tavelo-server is the console way).
// Runs on the main thread; GTK is only touched there.
#pragma once

namespace tavelo::desktop {

int desktop_main(int argc, char** argv);

}  // namespace tavelo::desktop
