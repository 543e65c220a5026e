#pragma once
// Reading pip's and Python's own error texts to find what is missing, and naming the pip
// distribution that provides a Python module. Pure functions over fixed tables.

#include <string>
#include <string_view>
#include <vector>

namespace vellumo {

// The pip distribution that provides a module: the part before the first "." looked up exactly,
// then in lower case, in the table of modules whose distribution has another name; otherwise that
// part unchanged ("cv2" -> "opencv-python", "PIL.Image" -> "pillow", "torch" -> "torch").
std::string packageNameForModule(std::string_view module);

// The module that an import failure or an installation advice names, cut before its first ".";
// empty when the text names none.
std::string missingModuleFromText(std::string_view text);

// The missing requirements of the watched distributions in a `pip check` report, as distribution
// names, sorted and without duplicates.
std::vector<std::string> missingPackagesFromPipCheck(std::string_view output);

}  // namespace vellumo
