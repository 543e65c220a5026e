/*
 * Turns the records that cross the page bridge into JSON objects, one to_json overload per record.
 * The JSON library finds an overload by argument type when Json(record) is built, which is how the
 * toWire template in the header reaches this code. The initializer lists fix both key spelling and
 * key order, so swapping two entries changes the bytes sent. Fields are written even when empty,
 * zero or false, so a page can rely on the keys being present.
 */
#include "app/records.h"

namespace vellumo {

void to_json(Json& j, const RuntimeStatus& v) {
    // A braced list becomes an object because each entry is a pair whose first half is a string.
    // One entry without its key would turn the whole value into an array.
    j = Json{{"appVersion", v.AppVersion},
             {"pythonVersion", v.PythonVersion},
             {"pythonPath", v.PythonPath},
             {"pythonReady", v.PythonReady},
             {"pipReady", v.PipReady},
             {"pix2textReady", v.Pix2TextReady},
             {"pix2textStatus", v.Pix2TextStatus},
             {"pix2textPort", v.Pix2TextPort},
             {"hotkey", v.Hotkey},
             {"runtimeRoot", v.RuntimeRoot},
             {"lastError", v.LastError},
             {"clipboardImageOK", v.ClipboardImageOK},
             {"updateBaseUrl", v.UpdateBaseURL}};
}

void to_json(Json& j, const OCRResult& v) {
    j = Json{{"text", v.Text},
             {"raw", v.Raw},
             {"imagePath", v.ImagePath},
             {"imageDataUrl", v.ImageDataURL},
             {"error", v.Error}};
}

void to_json(Json& j, const ConvertResult& v) {
    j = Json{{"outputDir", v.OutputDir}, {"markdown", v.Markdown}, {"log", v.Log}, {"error", v.Error}};
}

void to_json(Json& j, const BatchItem& v) {
    j = Json{{"pdf", v.PDF},           {"name", v.Name},         {"status", v.Status},
             {"outputDir", v.OutputDir}, {"markdown", v.Markdown}, {"error", v.Error}};
}

void to_json(Json& j, const BatchStatus& v) {
    // Starts as an explicit array so that a batch without items goes out as [] and not as null.
    // Each push_back converts its item through the BatchItem overload above.
    Json items = Json::array();
    for (const auto& item : v.Items) items.push_back(item);
    j = Json{{"running", v.Running},   {"canceled", v.Canceled},     {"items", std::move(items)},
             {"current", v.Current},   {"total", v.Total},           {"done", v.Done},
             {"failed", v.Failed},     {"skipped", v.Skipped},       {"languages", v.Languages},
             {"outputRoot", v.OutputRoot}, {"message", v.Message}};
}

void to_json(Json& j, const TaskUpdate& v) {
    j = Json{{"kind", v.Kind}, {"status", v.Status}, {"message", v.Message}};
}

void to_json(Json& j, const CommandLog& v) {
    j = Json{{"time", v.Time}, {"scope", v.Scope}, {"line", v.Line}};
}

void to_json(Json& j, const UpdateInfo& v) {
    j = Json{{"currentVersion", v.CurrentVersion},
             {"latestVersion", v.LatestVersion},
             {"baseUrl", v.BaseURL},
             {"versionUrl", v.VersionURL},
             {"updateAvailable", v.UpdateAvailable},
             {"error", v.Error}};
}

void to_json(Json& j, const PdfProgress& v) {
    // A missing estimate travels as the number 0, not as null or an absent key, so the receiver
    // has to test estimatedEndAt and secondsPerPage for 0.
    j = Json{{"scope", v.Scope},         {"running", v.Running},       {"pagesDone", v.PagesDone},
             {"pagesTotal", v.PagesTotal}, {"pagesKnown", v.PagesKnown}, {"startedAt", v.StartedAt},
             {"estimatedEndAt", v.EstimatedEndAt}, {"secondsPerPage", v.SecondsPerPage}};
}

void to_json(Json& j, const ModelProgress& v) {
    j = Json{{"phase", v.phase},         {"file", v.file},
             {"files", v.files},         {"name", v.name},
             {"doneBytes", v.doneBytes}, {"totalBytes", v.totalBytes},
             {"bytesPerSecond", v.bytesPerSecond}, {"secondsLeft", v.secondsLeft},
             {"source", v.source}};
}

void to_json(Json& j, const DroppedFiles& v) {
    j = Json{{"view", v.View}, {"pdfs", v.PDFs}, {"refused", v.Refused}};
}

void to_json(Json& j, const InterruptedBatch& v) {
    j = Json{{"pdfs", v.PDFs}, {"outputRoot", v.OutputRoot}, {"languages", v.Languages},
             {"skipConverted", v.SkipConverted}};
}

// Used for the history event after a recognition is stored. Without a thumbnail the last key still
// goes out, holding an empty string.
void to_json(Json& j, const HistoryEntry& v) {
    j = Json{{"id", v.ID},
             {"time", v.Time},
             {"text", v.Text},
             {"raw", v.Raw},
             {"imagePath", v.ImagePath},
             {"thumbnailDataUrl", v.ThumbnailDataURL}};
}

}  // namespace vellumo
