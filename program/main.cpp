// The program's start: the process-wide objects in their order, then the desktop shell.

#include <string>

#include "app/client_service.h"
#include "app/endpoints.h"
#include "app/records.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"
#include "shell/shell_app.h"

namespace {

// One of each for the whole process; never destroyed, since worker threads may use them until
// the very end.
vellumo::PythonRuntime* g_runtime = nullptr;
vellumo::Pix2TextRunner* g_runner = nullptr;
vellumo::ClientService* g_service = nullptr;

}  // namespace

int main(int argc, char** argv) {
    g_runtime = new vellumo::PythonRuntime(std::string(vellumo::kPythonVersion), vellumo::runtimeSources());
    g_runner = new vellumo::Pix2TextRunner(*g_runtime);  // starts "Stopped"
    g_service = new vellumo::ClientService(*g_runtime, *g_runner);
    g_runtime->SetLogger(g_service->logFunc());
    g_runner->SetLogger(g_service->logFunc());
    return vellumo::runDesktopShell(argc, argv, *g_service);
}
