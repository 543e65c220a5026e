#include <string>
#include <string_view>

#include "oshelpers/clipboard.h"

namespace vellumo {

namespace {

// Every line ends in a line feed and one comes first: the text PowerShell receives is exactly this.
constexpr std::string_view kSaveScriptTemplate =
    "\n"
    "$ErrorActionPreference = 'Stop'\n"
    "Add-Type -AssemblyName System.Windows.Forms\n"
    "Add-Type -AssemblyName System.Drawing\n"
    "if (-not [Windows.Forms.Clipboard]::ContainsImage()) {\n"
    "  throw 'Clipboard does not contain an image.'\n"
    "}\n"
    "$img = [Windows.Forms.Clipboard]::GetImage()\n"
    "$img.Save('%s', [Drawing.Imaging.ImageFormat]::Png)\n"
    "$img.Dispose()\n";

// U+2018..U+201B are E2 80 98..9B in UTF-8.
bool isUnicodeSingleQuoteAt(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' &&
           static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B;
}

}  // namespace

std::string powershellSingleQuoted(std::string_view utf8Path) {
    // PowerShell ends a single-quoted string at any of the five quote characters and reads two of
    // them in a row as the second one; doubling each keeps every character as it is.
    std::string out;
    out.reserve(utf8Path.size() + 8);
    for (std::size_t i = 0; i < utf8Path.size();) {
        if (utf8Path[i] == '\'') {
            out += "''";
            ++i;
        } else if (isUnicodeSingleQuoteAt(utf8Path, i)) {
            const std::string_view q = utf8Path.substr(i, 3);
            out += q;
            out += q;
            i += 3;
        } else {
            out += utf8Path[i++];
        }
    }
    return out;
}

std::string clipboardSaveScript(std::string_view utf8Path) {
    const std::size_t at = kSaveScriptTemplate.find("%s");
    std::string script(kSaveScriptTemplate.substr(0, at));
    script += powershellSingleQuoted(utf8Path);
    script += kSaveScriptTemplate.substr(at + 2);
    return script;
}

}  // namespace vellumo
