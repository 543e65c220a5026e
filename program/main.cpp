// The program's start: the process-wide objects in their order, then the desktop shell.

#include <string>
#include <utility>

#include "app/client_service.h"
#include "app/history.h"
#include "app/endpoints.h"
#include "app/records.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"
#include "oshelpers/app_paths.h"
#include "oshelpers/clipboard.h"
#include "shell/shell_app.h"
#include "shell/thumbnail.h"

namespace {

// One of each for the whole process; never destroyed, since worker threads may use them until
// the very end.
vellumo::PythonRuntime* g_runtime = nullptr;
vellumo::Pix2TextRunner* g_runner = nullptr;
vellumo::ClientService* g_service = nullptr;
vellumo::History* g_history = nullptr;

}  // namespace

int main(int argc, char** argv) {
    g_runtime = new vellumo::PythonRuntime(std::string(vellumo::kPythonVersion), vellumo::runtimeSources());
    g_runner = new vellumo::Pix2TextRunner(*g_runtime);  // starts "Stopped"
    g_service = new vellumo::ClientService(*g_runtime, *g_runner);
    g_runtime->SetLogger(g_service->logFunc());
    g_runner->SetLogger(g_service->logFunc());
    vellumo::HistoryOptions history;
    history.path = vellumo::appDataDir() + "/history.db";
    history.ownImagesDir = vellumo::clipboardDir().valueOr(vellumo::appDataDir() + "/clipboard");
    history.thumbnail = vellumo::makeThumbnailPng;
    history.log = g_service->logFunc();
    g_history = new vellumo::History(std::move(history));
    g_service->attachHistory(g_history);
    const int rc = vellumo::runDesktopShell(argc, argv, *g_service);
    g_history->flush();  // the last results reach the disk before the process ends
    return rc;
}
