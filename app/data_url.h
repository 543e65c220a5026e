#pragma once
// Images inside the page: the data URLs of PNG bytes.

#include <string>
#include <string_view>

namespace vellumo {

// "data:image/png;base64," and the bytes in standard Base64.
std::string pngDataURL(std::string_view bytes);

}  // namespace vellumo
