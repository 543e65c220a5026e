/*
 * Serves the embedded pages under the app's own scheme. The scheme is registered first, then
 * addresses are built with pageUrl. For each request the handler checks the method and the origin,
 * maps the path to a resource and replies with its bytes and MIME type. A refused method or origin
 * fails as denied, an unknown path as not found.
 */
#include "shell/page_scheme.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace vellumo {

void registerPageScheme() {
    QWebEngineUrlScheme scheme(kPageScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure so the pages count as a secure context; CORS-enabled so Vite's module scripts load.
    // (As a "local" scheme it would refuse the pages their own scripts.)
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl pageUrl(const QString& query) {
    QUrl url;
    url.setScheme(QString::fromLatin1(kPageScheme));
    url.setHost(QString::fromLatin1(kPageHost));
    url.setPath(QStringLiteral("/"));
    // An empty but non-null query would leave a bare "?" at the end.
    if (!query.isEmpty()) url.setQuery(query);
    return url;
}

bool isAppUrl(const QUrl& url) {
    return url.scheme() == QLatin1String(kPageScheme) && url.host() == QLatin1String(kPageHost) &&
           url.port() == -1 && url.userInfo().isEmpty();
}

namespace {

QByteArray mimeFor(const QString& path) {
    // Only the last suffix counts, in any case: "app.min.JS" gives "js". Browsers refuse module
    // scripts without a JavaScript type.
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "png") return "image/png";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    if (ext == "otf") return "font/otf";
    if (ext == "txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace

PageResource resolvePagePath(const QString& path) {
    if (path.isEmpty() || path == "/" || path == "/index.html") return {":/pages/index.html", "text/html"};
    // Qt's own copy of the WebChannel client, so it always matches the running Qt.
    if (path == "/qwebchannel.js") return {":/qtwebchannel/qwebchannel.js", "text/javascript"};
    // Refuses paths that could name something outside the pages folder; "/assets/a.js" becomes
    // ":/pages/assets/a.js".
    if (!path.startsWith('/') || path.contains("..") || path.contains('\\') || path.contains("//")) return {};
    const QString file = ":/pages" + path;
    const QFileInfo info(file);
    // Resource folders exist too, but have no bytes to serve.
    if (!info.exists() || !info.isFile()) return {};
    return {file, mimeFor(path)};
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    if (!isAppUrl(url)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const PageResource res = resolvePagePath(url.path());
    if (res.resourcePath.isEmpty()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    QFile file(res.resourcePath);
    if (!file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The job reads the buffer after this function returns, so the job owns it and both go
    // together.
    auto* buffer = new QBuffer(job);
    buffer->setData(file.readAll());
    job->reply(res.mimeType, buffer);
}

}  // namespace vellumo
