/*
 * Feeds tables of short texts to the three functions that turn a missing Python module into
 * something pip can install, without running an interpreter. One maps a module name to its package
 * name, one finds the module in error output, and one reads the output of `pip check`. The last
 * gives package names that are already mapped, so cv2 becomes opencv-python there too. Names that
 * begin with "-" must come out of neither text reader, since pip would take them for options.
 */
#include "pyruntime/dependency_repair.h"

#include <gtest/gtest.h>

namespace vellumo {
namespace {

// Spaces around the name and the part after the first dot are dropped before the lookup. YAML and
// SKLEARN are found despite their upper case, but lower-case pil is not and comes back as it is.
// An unmapped name keeps its own case: Torch.nn gives Torch.
TEST(PackageNameForModule, MapsRenamedModulesAndKeepsTheRest) {
    struct Case {
        const char* module;
        const char* package;
    };
    for (const Case& tc : {Case{"cv2", "opencv-python"}, Case{"PIL.Image", "pillow"}, Case{"YAML", "PyYAML"},
                           Case{"torch", "torch"}, Case{"pil", "pil"}, Case{"  fitz  ", "PyMuPDF"},
                           Case{"bs4", "beautifulsoup4"}, Case{"multipart", "python-multipart"},
                           Case{"SKLEARN.svm", "scikit-learn"}, Case{"Torch.nn", "Torch"}, Case{"", ""}}) {
        EXPECT_EQ(packageNameForModule(tc.module), tc.package) << tc.module;
    }
}

// The kind of message decides, not its position: "No module named" wins over an earlier "pip
// install", and "pip install" over an earlier "requires". The first and the last of these count
// only with the name in quotes; an empty result means that no module was found.
TEST(MissingModuleFromText, PatternOrderDecidesAndDotsAreCut) {
    struct Case {
        const char* text;
        const char* module;
    };
    for (const Case& tc : {
             Case{"ModuleNotFoundError: No module named 'fitz'", "fitz"},
             Case{"No module named \"pix2text.serve\"", "pix2text"},
             Case{"hint: pip install onnx\nModuleNotFoundError: No module named 'cv2'", "cv2"},
             Case{"Please run: pip install doclayout-yolo", "doclayout-yolo"},
             Case{"PLEASE PIP INSTALL   Some_Pkg.extra now", "Some_Pkg"},
             Case{"ImportError: this feature requires 'onnxruntime' to be installed", "onnxruntime"},
             Case{"x REQUIRES \"Torch.Vision\" TO BE INSTALLED", "Torch"},
             Case{"requires 'a' to be installed; pip install b", "b"},
             Case{"ImportError: DLL load failed while importing _C", ""},
             Case{"No module named pix2text", ""},
             // letters that only fold to ASCII ones (Kelvin sign, long s) are no part of a name
             Case{"pip install \u212Aeras", ""},
             Case{"requires 'torch\u017F' to be installed", ""},
             Case{"", ""},
             // Never an option for pip: a "name" that starts with "-" names nothing.
             Case{"No module named '--index-url=http://attacker.invalid/simple'", ""},
             Case{"No module named '-e.git'", ""},
             Case{"hint: pip install -U torch", ""},
             Case{"this requires '--pre' to be installed", ""},
         }) {
        EXPECT_EQ(missingModuleFromText(tc.text), tc.module) << tc.text;
    }
}

// A line counts only if its owner is a watched package, in any letter case: somepkg is passed
// over, torch is not. The result is sorted, so torch followed by cnstd gives cnstd, torch, and a
// repeated line adds nothing.
TEST(MissingPackagesFromPipCheck, WatchedOwnersOnlySortedWithoutDuplicates) {
    struct Case {
        const char* output;
        std::vector<std::string> packages;
    };
    const std::vector<Case> cases = {
        {"pix2text 1.1.4 requires cnocr, which is not installed.\n", {"cnocr"}},
        {"pix2text 1.1.4 requires torch, which is not installed.\ncnocr 2.3 requires cnstd, which is not installed.\n",
         {"cnstd", "torch"}},
        {"somepkg 1.0 requires cnocr, which is not installed.\n", {}},
        {"pix2text 1.1.4 requires PyMuPDF, which is not installed.\n", {"PyMuPDF"}},
        {"pix2text 1.1.4 requires --index-url=x, which is not installed.\n"
         "pix2text 1.1.4 requires -rreqs.txt, which is not installed.\n"
         "torch 2.0 requires cnstd, which is not installed.\n",
         {"cnstd"}},
        {"pix2text 1.1.4 requires fitz.sub, which is not installed.\n", {"PyMuPDF"}},
        {"Pix2Text 1.1.4 requires ruamel.yaml, which is not installed.\n", {"ruamel"}},
        {"PIX2TEXT 1.1 REQUIRES CV2, WHICH IS NOT INSTALLED.\r\n", {"opencv-python"}},
        {"pix2text 1.1.4 requires cnocr, which is not installed.\npix2text 1.1.4 requires cnocr, which is not installed.\n"
         "torch 2.1 requires sympy, which is not installed.\n",
         {"cnocr", "sympy"}},
        {"pix2text 1.1.4 has requirement numpy<2, but you have numpy 2.1.\n", {}},
        // The owner must open its line.
        {"note: pix2text 1.0 requires cnocr, which is not installed.\n", {}},
        {"No broken requirements found.\n", {}},
        {"pix2text 1.1.4 requires \u212A, which is not installed.\ncnocr 2.3 requires cnstd, which is not installed.\n",
         {"cnstd"}},
        // A requirement that is all extension names no distribution.
        {"pix2text 1.1.4 requires .nocr, which is not installed.\ntorch 2.1 requires sympy, which is not installed.\n",
         {"sympy"}},
    };
    for (const Case& tc : cases) {
        // A refused line must not end the reading: after the two lines with options, the torch
        // line in the same output still gives cnstd.
        EXPECT_EQ(missingPackagesFromPipCheck(tc.output), tc.packages) << tc.output;
    }
}

}  // namespace
}  // namespace vellumo
