#pragma once
// The desktop portal's Screenshot interface (interactive: the desktop lets the user pick the
// region), over the session D-Bus: the way to the screen where an application may not grab it
// (Wayland).

#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "base/error.h"

namespace vellumo {

inline constexpr char kNoPortalText[] =
    "没有可用的桌面截图服务（xdg-desktop-portal 未应答），无法截图识别；“识别剪贴板图片”仍可使用";

// One request. Answers exactly once on the GUI thread: the PNG bytes, nothing when the user
// cancelled, or an error; then deletes itself.
class PortalScreenshot final : public QObject {
    Q_OBJECT
public:
    using Answer = std::function<void(Result<std::optional<std::string>>)>;

    // `parentWindow` in the portal's form ("x11:<hex>", "wayland:<handle>") or empty.
    static void request(const QString& parentWindow, Answer answer);

private Q_SLOTS:
    void onResponse(uint response, const QVariantMap& results);

private:
    explicit PortalScreenshot(Answer answer);
    void finish(Result<std::optional<std::string>> result);

    Answer answer_;
    QString requestPath_;
    bool answered_ = false;
};

}  // namespace vellumo
