#pragma once
// The bound-method table of the page bridge: method name -> decode the JSON argument array ->
// run -> encode the answer. The shell's QWebChannel object forwards `call` here untouched.

#include <functional>
#include <map>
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

    bool has(std::string_view method) const;
    std::vector<std::string> names() const;

private:
    using Handler = std::function<BridgeReply(const Json& args)>;
    // A method taking arguments of types A... (text, list of texts), each checked before `run`.
    template <class... A, class F>
    void bind(std::string name, F run);
    std::map<std::string, Handler, std::less<>> table_;
};

}  // namespace vellumo
