#pragma once
// Where the Pix2Text toolkit keeps its models: one set of folders under the client's data folder,
// shared by every Pix2Text process (model fetch, service, PDF conversion), so a model fetched once
// is found by all of them and nothing lands in the user's home folder.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vellumo {

struct ModelHomes {
    std::string pix2text;  // PIX2TEXT_HOME
    std::string cnocr;     // CNOCR_HOME
    std::string cnstd;     // CNSTD_HOME
};

// Under appDataDir()/"models"; the folders are not created here.
ModelHomes modelHomes();

// The variables every Pix2Text process gets on top of the UTF-8 ones: the three homes; the hub's
// plain HTTP file transfer (its chunked transfer service is not reachable through mirrors); and the
// switches that keep the toolkit quiet: no usage reports (the hub library's, and the YOLO packages'
// through their settings in toolkitSettingsDir()), no pip installs at run time, no connectivity probe
// of the newer YOLO package. Writes those settings first where they do not say so already.
std::vector<std::pair<std::string, std::string>> pix2textEnv();

// The YOLO packages' settings folder (YOLO_CONFIG_DIR): under appDataDir(), never the user's own.
std::string toolkitSettingsDir();

// Makes the YOLO packages' settings files in `dir` turn their usage reports off ("sync"), leaving a
// file that says so already as the toolkit wrote it. Each package keeps every other setting at its
// default when the file names only this one.
MaybeError writeQuietToolkitSettings(const std::string& dir);

// The first line of a Pix2Text process's output in which the toolkit says that a model could not be
// had from any of its sources (its last word before it fails to load the model), or empty. A single
// source failing is not such a line: the toolkit goes on to the next one.
std::string modelProblemFromText(std::string_view text);

}  // namespace vellumo
