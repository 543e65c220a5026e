#pragma once
// The records and events that cross the page bridge. Keys and their order are part of the wire
// contract: ordered_json keeps them as written here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "pyruntime/model_fetch.h"

namespace vellumo {

// The one source of the version is the project() line of the top CMakeLists.txt.
inline constexpr std::string_view kAppVersion = VELLUMO_APP_VERSION;
inline constexpr std::string_view kPythonVersion = "3.12.10";

namespace events {
inline constexpr std::string_view kOcrResult = "ocr:result";
inline constexpr std::string_view kTaskUpdate = "task:update";
inline constexpr std::string_view kLogEntry = "log:entry";
inline constexpr std::string_view kBatchUpdate = "batch:update";
inline constexpr std::string_view kUpdateInfo = "update:info";
inline constexpr std::string_view kAll[] = {kOcrResult, kTaskUpdate, kLogEntry, kBatchUpdate, kUpdateInfo};
// Beside the five: where a conversion stands in pages and time, and files dropped on a window.
inline constexpr std::string_view kPdfProgress = "pdf:progress";
inline constexpr std::string_view kFilesDropped = "files:dropped";
// Beside the five: a recognition was stored in the history (payload: its HistoryEntry).
inline constexpr std::string_view kHistoryAdded = "history:added";
// Beside the five: where a model fetch or a model pack import stands (payload: ModelProgress).
inline constexpr std::string_view kModelProgress = "model:progress";
}  // namespace events

struct RuntimeStatus {
    std::string AppVersion;
    std::string PythonVersion;
    std::string PythonPath;
    bool PythonReady = false;
    bool PipReady = false;
    bool Pix2TextReady = false;
    std::string Pix2TextStatus;
    int64_t Pix2TextPort = 0;
    std::string Hotkey;
    std::string RuntimeRoot;
    std::string LastError;
    bool ClipboardImageOK = false;
    std::string UpdateBaseURL;
};

struct OCRResult {
    std::string Text;
    std::string Raw;
    std::string ImagePath;
    std::string ImageDataURL;
    std::string Error;
};

struct ConvertResult {
    std::string OutputDir;
    std::string Markdown;
    std::string Log;
    std::string Error;
};

struct BatchItem {
    std::string PDF;
    std::string Name;
    std::string Status;
    std::string OutputDir;
    std::string Markdown;
    std::string Error;
};

struct BatchStatus {
    bool Running = false;
    bool Canceled = false;
    std::vector<BatchItem> Items;
    int64_t Current = 0;
    int64_t Total = 0;
    int64_t Done = 0;
    int64_t Failed = 0;
    int64_t Skipped = 0;
    std::string Languages;
    std::string OutputRoot;
    std::string Message;
};

struct TaskUpdate {
    std::string Kind;
    std::string Status;
    std::string Message;
};

struct CommandLog {
    std::string Time;
    std::string Scope;
    std::string Line;
};

struct UpdateInfo {
    std::string CurrentVersion;
    std::string LatestVersion;
    std::string BaseURL;
    std::string VersionURL;
    bool UpdateAvailable = false;
    std::string Error;
};

// Pages and time of the single conversion ("single") or the batch ("batch"). Times are milliseconds
// since the Unix epoch, so a page can count the elapsed time and the time left by itself.
struct PdfProgress {
    std::string Scope;
    bool Running = false;
    int64_t PagesDone = 0;   // pages of the files finished so far
    int64_t PagesTotal = 0;  // pages to convert; 0 when no page count is known
    bool PagesKnown = false; // every file's page count is known
    int64_t StartedAt = 0;
    int64_t EstimatedEndAt = 0;  // 0: no estimate (no earlier conversion measured, or pages unknown)
    double SecondsPerPage = 0;   // this machine's measured average the estimate uses; 0 when none
};

// PDFs dropped on a window ("main" or "batch"), handed to its page; `refused` says what was left out.
struct DroppedFiles {
    std::string View;
    std::vector<std::string> PDFs;
    std::string Refused;
};

// The files of a batch that an earlier run of the program did not finish.
struct InterruptedBatch {
    std::vector<std::string> PDFs;
    std::string OutputRoot;
    std::string Languages;
    bool SkipConverted = false;
};

// One stored recognition of the history (app/history.h).
struct HistoryEntry {
    int64_t ID = 0;
    std::string Time;
    std::string Text;
    std::string Raw;
    std::string ImagePath;
    std::string ThumbnailDataURL;  // empty when no thumbnail could be made
};

void to_json(Json& j, const RuntimeStatus& v);
void to_json(Json& j, const OCRResult& v);
void to_json(Json& j, const ConvertResult& v);
void to_json(Json& j, const BatchItem& v);
void to_json(Json& j, const BatchStatus& v);
void to_json(Json& j, const TaskUpdate& v);
void to_json(Json& j, const CommandLog& v);
void to_json(Json& j, const UpdateInfo& v);
void to_json(Json& j, const PdfProgress& v);
void to_json(Json& j, const ModelProgress& v);
void to_json(Json& j, const DroppedFiles& v);
void to_json(Json& j, const InterruptedBatch& v);
void to_json(Json& j, const HistoryEntry& v);

template <class T>
std::string toWire(const T& record) {
    return toWire(Json(record));
}

}  // namespace vellumo
