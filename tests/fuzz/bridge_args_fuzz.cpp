// The pages' argument arrays are outside bytes to the service: any text must be refused or decoded
// before a method runs, exactly when it does not match the method's declared arguments, and every
// answer must be JSON. Methods that start processes or dialogs are only decoded, never run.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/bridge_methods.h"
#include "app/client_service.h"
#include "app/endpoints.h"
#include "fuzz_check.h"
#include "p2t/pix2text_runner.h"
#include "pyruntime/python_runtime.h"

namespace {

using namespace vellumo;

enum class Arg { Text, Texts, Id, Flag };

// What each bound method takes, written out apart from the bridge's own table.
const std::map<std::string, std::vector<Arg>>& shapes() {
    static const std::map<std::string, std::vector<Arg>> m = {
        {"GetStatus", {}},
        {"EnsureRuntime", {}},
        {"StartPix2Text", {}},
        {"StopPix2Text", {}},
        {"RecognizeClipboardImage", {}},
        {"ConvertPDF", {Arg::Text, Arg::Text, Arg::Text}},
        {"PickPDF", {}},
        {"PickPDFs", {}},
        {"PickOutputFolder", {}},
        {"StartBatchConvert", {Arg::Texts, Arg::Text, Arg::Text}},
        {"GetBatchStatus", {}},
        {"CancelBatch", {}},
        {"GetLogs", {}},
        {"ClearLogs", {}},
        {"OpenLogWindow", {}},
        {"OpenBatchWindow", {}},
        {"CheckForUpdate", {}},
        {"PerformUpdate", {}},
        {"Shutdown", {}},
        {"RecognizeScreenRegion", {}},
        {"GetCopyForm", {}},
        {"SetCopyForm", {Arg::Text}},
        {"GetServiceWarmUp", {}},
        {"SetServiceWarmUp", {Arg::Flag}},
        {"CopyText", {Arg::Text}},
        {"CopyMathML", {Arg::Text, Arg::Text}},
        {"ConvertPDFPages", {Arg::Text, Arg::Text, Arg::Text, Arg::Text}},
        {"StartBatchConvertSkippingConverted", {Arg::Texts, Arg::Text, Arg::Text}},
        {"GetInterruptedBatch", {}},
        {"DiscardInterruptedBatch", {}},
        {"OpenOutputFolder", {Arg::Text}},
        {"OpenMarkdown", {Arg::Text}},
        {"ImportModelPack", {}},
        {"GetHistory", {Arg::Text}},
        {"DeleteHistoryEntry", {Arg::Id}},
        {"ClearHistory", {}},
        {"OpenHistoryImage", {Arg::Id}},
        {"CopyHistoryText", {Arg::Text}},
    };
    return m;
}

// Safe to run here: no process, no dialog, no network, no quitting. The service has no shell, so
// the window calls only look up their handles.
const std::set<std::string> kRunnable = {"GetLogs", "ClearLogs", "OpenLogWindow", "OpenBatchWindow", "GetBatchStatus",
                                         "CancelBatch"};

bool fits(const Json& args, const std::vector<Arg>& shape) {
    if (!args.is_array() || args.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const Json& a = args[i];
        if (shape[i] == Arg::Text && !a.is_string()) return false;
        if (shape[i] == Arg::Flag && !a.is_boolean()) return false;
        // A whole number that fits a signed 64-bit id.
        if (shape[i] == Arg::Id &&
            (!a.is_number_integer() ||
             (a.is_number_unsigned() && a.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))))
            return false;
        if (shape[i] == Arg::Texts) {
            if (!a.is_array()) return false;
            for (const Json& e : a)
                if (!e.is_string()) return false;
        }
    }
    return true;
}

struct World {
    PythonRuntime runtime{"3.12.10", runtimeSources()};
    Pix2TextRunner runner{runtime};
    ClientService service{runtime, runner};
    BridgeMethods bridge{service};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* world = new World();  // lives to the end: the runner's threads may outlast a return
    const BridgeMethods& bridge = world->bridge;
    const std::string_view input = vellumo::fuzz::asView(data, size);
    static const bool sameTable = [&] {
        std::vector<std::string> declared;
        for (const auto& [name, shape] : shapes()) declared.push_back(name);
        return declared == bridge.names();
    }();
    FUZZ_CHECK(sameTable, "", "the bridge binds other methods than the shapes here list");

    FuzzedDataProvider in(data, size);
    std::string method;
    const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, shapes().size());
    if (pick == shapes().size()) {
        method = in.ConsumeRandomLengthString(32);
    } else {
        method = std::next(shapes().begin(), static_cast<std::ptrdiff_t>(pick))->first;
    }
    const std::string argsJson = in.ConsumeRemainingBytesAsString();

    const std::optional<std::string> refused = bridge.refusal(method, argsJson);
    const auto shape = shapes().find(method);
    if (shape == shapes().end()) {
        FUZZ_CHECK(refused && *refused == "unknown method " + method, input, refused.value_or(""));
        FUZZ_CHECK(!bridge.has(method), input, method);
    } else {
        const Json args = Json::parse(argsJson, nullptr, false);
        FUZZ_CHECK(refused.has_value() == !fits(args, shape->second), input, refused.value_or("(runs)"));
    }

    if (shape == shapes().end() || kRunnable.count(method)) {
        const BridgeReply reply = bridge.call(method, argsJson);
        FUZZ_CHECK(reply.ok == !refused, input, reply.resultJson);
        if (refused) FUZZ_CHECK(reply.resultJson == toWire(Json(*refused)), input, reply.resultJson);
        FUZZ_CHECK(vellumo::fuzz::isWellFormedUtf8(reply.resultJson), input, reply.resultJson);
        FUZZ_CHECK(!Json::parse(reply.resultJson, nullptr, false).is_discarded(), input, reply.resultJson);
    }
    return 0;
}
