#pragma once
// The system clipboard's image. Windows goes through powershell.exe; Linux through xclip (X11) or
// wl-paste (Wayland).

#include "base/error.h"

namespace vellumo {

// Whether the clipboard currently holds an image. Starts one short helper process.
Result<bool> ClipboardContainsImage();

}  // namespace vellumo
