#pragma once
// The per-user folders the client lives in.

#include <string>

#include "base/error.h"

namespace vellumo {

// The user's home folder; an error when it cannot be determined.
Result<std::string> homeDir();

// The local application-data folder. Windows: LOCALAPPDATA, else home\AppData\Local.
// Linux: LOCALAPPDATA if set, else XDG_DATA_HOME, else ~/.local/share.
// Fails only with homeDir()'s error.
Result<std::string> localAppDataDir();

// The client's data folder (local app-data + "VellumoClient"), created with its parents on every
// call; a creation failure is ignored. With no home folder at all it is the relative path
// AppData/Local/VellumoClient (Linux: .local/share/VellumoClient).
std::string appDataDir();

// The temporary folder: GetTempPath on Windows; TMPDIR, else /tmp on Linux.
std::string tempDir();

}  // namespace vellumo
