#pragma once
// Streaming one HTTP download into a file: progress lines in the log, the SHA-256 digest computed
// while the bytes arrive (never a second read, never the whole file in memory), and no partial
// file left behind on any failure. Used by the Python installer and the update installer.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log_func.h"
#include "net/http_client.h"
#include "net/sha256.h"

namespace vellumo {

struct DownloadSpec {
    HttpRequest request;
    HttpClientConfig client;
    std::stop_token stop{};
    std::optional<SteadyClock::time_point> deadline{};
    // Called once the final answer is a 2xx, before any body byte: makes the destination file and
    // answers its path. The download then writes it from the start.
    std::function<Result<std::string>(const HttpResponse& head)> createFile;
    // Progress lines go here, at most every 2 seconds.
    LogFunc logf{};
    std::string scope{};
    NowFunc now = systemNow();
    // More body bytes than this end the download as a copy failure (the file is deleted), so an
    // endless or oversized answer never fills the disk. Unset: no bound of our own.
    std::optional<std::int64_t> maxBytes{};
};

struct DownloadedFile {
    std::string path;
    std::int64_t bytes = 0;
    std::int64_t declaredLength = -1;  // -1 when the server declared none
    Sha256Digest sha256{};
    std::string finishedLine;  // "下载完成: %.1f MB，用时 %s"
};

struct DownloadFailure {
    // Where it broke: sending (no connection, time limits, before any file), the answer's status,
    // making the file, copying the body (the file is deleted), closing the file (deleted too).
    enum class Stage { Send, Status, Create, Copy, Close } stage = Stage::Send;
    Error error;
    long statusCode = 0;  // for Stage::Status
};

struct DownloadResult {
    std::optional<DownloadedFile> file;
    std::optional<DownloadFailure> failure;
};

DownloadResult downloadToFile(const DownloadSpec& spec);

}  // namespace vellumo
