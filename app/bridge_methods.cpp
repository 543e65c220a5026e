#include "app/bridge_methods.h"

#include <fmt/format.h>

#include "app/client_service.h"

namespace vellumo {

namespace {

BridgeReply success(const Json& value) { return {true, toWire(value)}; }
BridgeReply failure(const std::string& text) { return {false, toWire(Json(text))}; }

template <class T>
BridgeReply answer(const Result<T>& result) {
    return result ? success(Json(result.value())) : failure(result.error().text());
}

// A record that comes with an error: on failure only the error's text reaches the page.
template <class T>
BridgeReply answer(const std::pair<T, MaybeError>& result) {
    return result.second ? failure(result.second->text()) : success(Json(result.first));
}

// Argument decoding: a call whose arguments do not fit fails before the method runs. Typed
// readers join here as methods with arguments are bound.
struct Args {
    const Json& array;
    std::string problem;

    bool count(std::size_t n) {
        if (array.size() != n) problem = fmt::format("expected {} arguments, got {}", n, array.size());
        return problem.empty();
    }
};

}  // namespace

BridgeMethods::BridgeMethods(ClientService& s) {
    // Methods without arguments.
    const auto noArgs = [this](std::string name, std::function<BridgeReply()> run) {
        table_.emplace(std::move(name), [run = std::move(run)](const Json& args) {
            Args a{args, {}};
            if (!a.count(0)) return failure(a.problem);
            return run();
        });
    };
    const auto none = [](auto&& f) {
        return [f]() {
            f();
            return success(nullptr);
        };
    };

    noArgs("GetStatus", [&s] { return success(Json(s.GetStatus())); });
    noArgs("GetLogs", [&s] { return success(Json(s.GetLogs())); });
    noArgs("ClearLogs", [&s] { return success(Json(s.ClearLogs())); });
    noArgs("GetBatchStatus", [&s] { return success(Json(s.GetBatchStatus())); });
    noArgs("OpenLogWindow", none([&s] { s.OpenLogWindow(); }));
    noArgs("OpenBatchWindow", none([&s] { s.OpenBatchWindow(); }));
    noArgs("Shutdown", none([&s] { s.Shutdown(); }));
    noArgs("StartPix2Text", [&s] { return answer(s.StartPix2Text()); });
    noArgs("StopPix2Text", [&s] { return answer(s.StopPix2Text()); });
    noArgs("PickPDF", [&s] { return answer(s.PickPDF()); });
    noArgs("PickOutputFolder", [&s] { return answer(s.PickOutputFolder()); });
    noArgs("EnsureRuntime", [&s] { return answer(s.EnsureRuntime()); });
    noArgs("PickPDFs", [&s] {
        auto picked = s.PickPDFs();
        if (!picked) return failure(picked.error().text());
        return picked.value() ? success(Json(*picked.value())) : success(nullptr);
    });
}

BridgeReply BridgeMethods::call(std::string_view method, std::string_view argsJson) const {
    const auto it = table_.find(method);
    if (it == table_.end()) return failure(fmt::format("unknown method {}", method));
    Json args = Json::parse(argsJson, nullptr, false);
    if (args.is_discarded() || !args.is_array()) return failure("arguments must be a JSON array");
    return it->second(args);
}

bool BridgeMethods::has(std::string_view method) const { return table_.count(method) > 0; }

}  // namespace vellumo
