#pragma once
// The desktop shell's entry, free of Qt so the program's main() stays on the core's side.

namespace vellumo {

class ClientService;

// Creates the application, its three windows and the tray, calls ServiceStartup, runs the event
// loop until the user quits, then tears the windows down and calls ServiceShutdown. Returns the
// process exit code: 0, or 1 (with a dated line on standard error) when the loop fails.
int runDesktopShell(int argc, char** argv, ClientService& service);

}  // namespace vellumo
