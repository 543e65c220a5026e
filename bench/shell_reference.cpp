// The reference for the shell benchmark: the smallest Qt WebEngine window, one view with one
// inline page, nothing else.

#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(1120, 760);
    view.setHtml(QStringLiteral("<!doctype html><html data-view=\"reference\"><body>reference</body></html>"));
    view.show();
    return QApplication::exec();
}
