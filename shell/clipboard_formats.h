#pragma once
// The clipboard formats a formula is offered in for word processors. Windows programs look for
// the registered clipboard format "MathML"; Qt names a registered Windows format through its
// Windows MIME form, so this is the one place that spells it. Linux programs read the MIME types.

class QMimeData;
class QString;

namespace vellumo {

inline constexpr char kWindowsMathMLFormat[] = "application/x-qt-windows-mime;value=\"MathML\"";
inline constexpr char kMathMLMimeType[] = "application/mathml+xml";

// MathML in every form this platform's word processors read, the LaTeX as plain text.
QMimeData* formulaMimeData(const QString& mathml, const QString& latex);

}  // namespace vellumo
