/*
 * Downloads one HTTP body into a file while hashing and counting it, and sorts failures into
 * stages the caller can tell apart. The HTTP client calls onHead with the final head; that checks
 * the status, makes the file and hands back a sink that writes each block. These callbacks share
 * the locals of downloadToFile, which outlive the blocking send call. Once created is set, a later
 * failure deletes the file.
 */
#include "net/download.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/file_text.h"
#include "base/fs_path.h"
#include "net/download_progress.h"

namespace vellumo {

DownloadResult downloadToFile(const DownloadSpec& spec) {
    using Stage = DownloadFailure::Stage;
    std::ofstream out;
    std::string path;
    bool created = false;
    std::optional<DownloadFailure> early;  // a status or creation failure decided in onHead
    std::optional<DownloadProgress> progress;
    std::int64_t declared = -1;
    Sha256 digest;

    SendOptions options;
    options.stop = spec.stop;
    options.deadline = spec.deadline;
    options.onHead = [&](const HttpResponse& head) -> Result<BodySink> {
        // Refused before createFile runs, so the body of an error answer never reaches the disk.
        if (!head.ok()) {
            Error err("HTTP " + head.status());
            early = DownloadFailure{Stage::Status, err, head.statusCode};
            return err;
        }
        auto made = spec.createFile(head);
        if (!made) {
            early = DownloadFailure{Stage::Create, made.error(), 0};
            return made.error();
        }
        path = made.value();
        out.open(fsPath(path), std::ios::binary | std::ios::trunc | std::ios::out);
        if (!out.is_open()) {
            Error err(fmt::format("open {}: {}", path, std::strerror(errno)));
            // createFile may already have made the file, so it is removed even though it could not
            // be opened here.
            removeFileQuietly(path);
            early = DownloadFailure{Stage::Create, err, 0};
            return err;
        }
        created = true;
        declared = head.contentLength;
        progress.emplace(head.contentLength, spec.logf, spec.scope, spec.now);
        return BodySink([&](std::string_view block) -> MaybeError {
            // Checked before the write: with a bound of 100 and 90 bytes written, a block of 10
            // passes and one of 11 ends the download.
            if (spec.maxBytes && progress->written + static_cast<std::int64_t>(block.size()) > *spec.maxBytes)
                return Error(fmt::format("more than the expected {} bytes", *spec.maxBytes));
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            if (!out) return Error(fmt::format("write {}: {}", path, std::strerror(errno)));
            digest.update(block);
            progress->Write(block);
            return std::nullopt;
        });
    };

    auto response = HttpClient(spec.client).send(spec.request, options);
    if (!response.ok()) {
        if (created) {
            out.close();
            removeFileQuietly(path);
            return {std::nullopt, DownloadFailure{Stage::Copy, response.error(), 0}};
        }
        // send hands back only the Error; early also kept the stage that refused and the status
        // code.
        if (early) return {std::nullopt, *early};
        return {std::nullopt, DownloadFailure{Stage::Send, response.error(), 0}};
    }
    // The client hands every successful head to onHead, body or not.
    if (!created) {
        return {std::nullopt,
                DownloadFailure{Stage::Send, Error(fmt::format("GET \"{}\": no response", spec.request.url)), 0}};
    }
    out.close();
    // Buffered bytes may reach the disk as late as close, so a failed last write can show up only
    // here.
    if (out.fail()) {
        removeFileQuietly(path);
        return {std::nullopt, DownloadFailure{Stage::Close, Error(fmt::format("close {}: {}", path, std::strerror(errno))), 0}};
    }
    return {DownloadedFile{path, progress->written, declared, digest.digest(), progress->finishedLine()}, std::nullopt};
}

}  // namespace vellumo
