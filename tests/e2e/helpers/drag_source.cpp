// Test equipment for the end-to-end suite: a small window that, when the mouse is pressed on it,
// drags the files named on its command line (as file URLs), the way a file manager would. The test
// moves the pointer onto a window of the program and releases it there (xdotool).
// Usage: vellumo-drag-source FILE...

#include <QApplication>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>

#include <cstdio>

namespace {

class Source final : public QLabel {
public:
    explicit Source(QList<QUrl> urls) : QLabel(QStringLiteral("drag me")), urls_(std::move(urls)) {
        setWindowTitle(QStringLiteral("vellumo-drag-source"));
        setAlignment(Qt::AlignCenter);
        resize(160, 100);
    }

protected:
    void mousePressEvent(QMouseEvent*) override {
        auto* drag = new QDrag(this);
        auto* mime = new QMimeData;
        mime->setUrls(urls_);
        drag->setMimeData(mime);
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        // The test reads the outcome from the output.
        std::printf("drop %s\n", action == Qt::CopyAction ? "accepted" : "refused");
        std::fflush(stdout);
    }

private:
    QList<QUrl> urls_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QList<QUrl> urls;
    for (int i = 1; i < argc; ++i) urls << QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i]));
    Source w(urls);
    w.move(0, 0);
    w.show();
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
