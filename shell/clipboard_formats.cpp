/*
 * Offers one formula in several formats at once, so the pasting program picks the richest it
 * reads: MathML as typed data and HTML, LaTeX as text.
 */
#include "shell/clipboard_formats.h"

#include <QMimeData>
#include <QString>

namespace vellumo {

QMimeData* formulaMimeData(const QString& mathml, const QString& latex) {
    auto* data = new QMimeData;
    const QByteArray bytes = mathml.toUtf8();
#ifdef _WIN32
    data->setData(QString::fromLatin1(kWindowsMathMLFormat), bytes);
#endif
    data->setData(QString::fromLatin1(kMathMLMimeType), bytes);
    data->setHtml(mathml);
    data->setText(latex);
    return data;
}

}  // namespace vellumo
