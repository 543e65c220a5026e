#pragma once
// Thumbnails of recognised images for the history, made with Qt's image decoders.

#include <string>

#include "base/error.h"

namespace vellumo {

inline constexpr int kThumbnailWidth = 240;
inline constexpr int kThumbnailHeight = 96;

// The image scaled down (never up) to fit kThumbnailWidth x kThumbnailHeight, as PNG bytes.
// Safe on any thread.
Result<std::string> makeThumbnailPng(const std::string& imagePath);

}  // namespace vellumo
