// The history's bound methods: what the main page does with earlier recognitions.

#include <filesystem>
#include <system_error>

#include "app/client_service.h"
#include "app/history.h"
#include "base/fs_path.h"

namespace vellumo {

namespace {
// What the main page lists: the newest ones, or the newest matches of a search.
constexpr std::size_t kHistoryPageSize = 100;
const Error kNoHistory("历史记录不可用");
}  // namespace

void ClientService::attachHistory(History* history) { history_ = history; }

Result<std::vector<HistoryEntry>> ClientService::GetHistory(const std::string& query) {
    if (!history_) return kNoHistory;
    return history_->list(query, kHistoryPageSize);
}

MaybeError ClientService::DeleteHistoryEntry(std::int64_t id) {
    if (!history_) return kNoHistory;
    return history_->remove(id);
}

MaybeError ClientService::ClearHistory() {
    if (!history_) return kNoHistory;
    return history_->clear();
}

MaybeError ClientService::OpenHistoryImage(std::int64_t id) {
    if (!history_) return kNoHistory;
    auto entry = history_->get(id);
    if (!entry) return entry.error();
    const std::string& path = entry.value().ImagePath;
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(fsPath(path), ec)) {
        return Error("图片文件已不存在: " + path);
    }
    // The database is outside input (restored, copied from elsewhere): the desktop would run an
    // executable it named, so only the client's own saved images are opened.
    if (!history_->isOwnImage(path)) return Error("只能打开本程序保存的图片: " + path);
    if (!shell_) return Error("桌面程序尚未就绪");
    return shell_->openFile(path);
}

MaybeError ClientService::CopyHistoryText(const std::string& text) {
    if (!shell_) return Error("桌面程序尚未就绪");
    // Again in the form the user chose, as the copy after a recognition.
    return shell_->writeClipboardText(textForCopy(text, copyForm()));
}

}  // namespace vellumo
