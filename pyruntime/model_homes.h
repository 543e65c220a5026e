#pragma once
// Where the Pix2Text toolkit keeps its models: one set of folders under the client's data folder,
// shared by every Pix2Text process (model fetch, service, PDF conversion), so a model fetched once
// is found by all of them and nothing lands in the user's home folder.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumo {

struct ModelHomes {
    std::string pix2text;  // PIX2TEXT_HOME
    std::string cnocr;     // CNOCR_HOME
    std::string cnstd;     // CNSTD_HOME
};

// Under appDataDir()/"models"; the folders are not created here.
ModelHomes modelHomes();

// The variables every Pix2Text process gets on top of the UTF-8 ones: the three homes, and the
// hub's plain HTTP file transfer (its chunked transfer service is not reachable through mirrors).
std::vector<std::pair<std::string, std::string>> pix2textEnv();

// The first line of a Pix2Text process's output in which the toolkit says that a model could not be
// had from any of its sources (its last word before it fails to load the model), or empty. A single
// source failing is not such a line: the toolkit goes on to the next one.
std::string modelProblemFromText(std::string_view text);

}  // namespace vellumo
