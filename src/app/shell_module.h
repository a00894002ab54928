#pragma once

// The windowed shell lives in a module of its own beside the executable, so
// that the helper and applier modes never load GTK or WebKit: loading those
// libraries alone takes tens of milliseconds, which a biometric helper's
// ready line must not wait for.

/// The module's file name in the resource directory.
#define LARKO_SHELL_MODULE "liblarko-shell.so"
/// Its one entry point: runs the shell mode, returns the exit status.
#define LARKO_SHELL_ENTRY "larko_shell_main"

extern "C" int larko_shell_main(int argc, char** argv);

namespace larko {

/// Loads the shell module from the executable's directory and runs it.
/// A module that cannot be loaded is fatal ("error while building larko shell").
int run_shell_module(int argc, char** argv);

}  // namespace larko
