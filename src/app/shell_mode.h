#pragma once

namespace larko {

/// The windowed kiosk shell: builds the application, runs its event loop and
/// stops the device agent when it ends. Returns the exit status; a restart
/// of the window shell replaces the process instead of returning.
int run_shell_mode(int argc, char** argv);

}  // namespace larko
