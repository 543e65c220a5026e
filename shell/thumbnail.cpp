/*
 * Decodes an image file and returns it as PNG bytes, shrunk if it exceeds the thumbnail box, with
 * the dimensions checked before the decode.
 */
#include "shell/thumbnail.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

namespace vellumo {

Result<std::string> makeThumbnailPng(const std::string& imagePath) {
    QImageReader reader(QString::fromStdString(imagePath));
    // A hostile file could claim huge dimensions: refuse to decode beyond this.
    constexpr qint64 kMaxPixels = 64LL * 1024 * 1024;
    const QSize size = reader.size();
    // Widened before multiplying so the product can't overflow an int; 8192 x 8192 is exactly the
    // limit and still passes.
    if (size.isValid() && static_cast<qint64>(size.width()) * size.height() > kMaxPixels) {
        return Error("图片过大，不生成缩略图: " + imagePath);
    }
    QImage image = reader.read();
    if (image.isNull()) return Error("无法读取图片 " + imagePath + ": " + reader.errorString().toStdString());
    // One side over is enough: 1000 x 100 becomes 240 x 24, and 480 x 480 becomes 96 x 96.
    if (image.width() > kThumbnailWidth || image.height() > kThumbnailHeight) {
        image = image.scaled(kThumbnailWidth, kThumbnailHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return Error("无法生成缩略图: " + imagePath);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace vellumo
