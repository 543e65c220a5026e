#pragma once
// The pages are served from the program's own resources under one fixed origin,
// vellumo://app. Nothing else is ever loaded into the views.

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace vellumo {

inline constexpr char kPageScheme[] = "vellumo";
inline constexpr char kPageHost[] = "app";

// Must run before the QApplication is created.
void registerPageScheme();

// The address of a page: "/" plus the optional query ("view=logs").
QUrl pageUrl(const QString& query);

// True for addresses of the app's own origin.
bool isAppUrl(const QUrl& url);

struct PageResource {
    QString resourcePath;  // empty when the address names nothing served
    QByteArray mimeType;
};

// Maps a request path to the embedded file behind it; exposed for the tests.
PageResource resolvePagePath(const QString& path);

class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace vellumo
