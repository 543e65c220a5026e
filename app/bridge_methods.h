#pragma once
// The bound-method table of the page bridge: method name -> decode the JSON argument array ->
// run -> encode the answer. The shell's QWebChannel object forwards `call` here untouched.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.h"

namespace vellumo {

class ClientService;

struct BridgeReply {
    bool ok = false;
    // ok: the result as JSON ("null" for a method without results).
    // not ok: a JSON string holding the error text.
    std::string resultJson;
};

class BridgeMethods {
public:
    explicit BridgeMethods(ClientService& service);

    // Decodes argsJson (a JSON array of the arguments in order); a call whose arguments do not
    // decode, or an unknown method, fails before anything runs. Thread-safe: calls run concurrently.
    BridgeReply call(std::string_view method, std::string_view argsJson) const;
    // The failure text `call` would answer before running anything (unknown method, arguments that
    // do not decode); nothing when the method would run. Runs nothing itself.
    std::optional<std::string> refusal(std::string_view method, std::string_view argsJson) const;

    bool has(std::string_view method) const;
    std::vector<std::string> names() const;

private:
    struct Method {
        std::function<std::optional<std::string>(const Json& args)> check;  // the refusal, if any
        std::function<BridgeReply(const Json& args)> run;                    // after a passed check
    };
    // A method taking arguments of types A... (text, list of texts), each checked before `run`.
    template <class... A, class F>
    void bind(std::string name, F run);
    // The method and its decoded argument array, or the refusal.
    const Method* find(std::string_view method, std::string_view argsJson, Json& args, std::string& refusal) const;
    std::map<std::string, Method, std::less<>> table_;
};

}  // namespace vellumo
