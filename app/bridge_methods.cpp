/*
 * Turns a call from the page, a method name and a JSON argument array, into a call on the client
 * service and its outcome back into JSON. The constructor fills the table through `bind`, which
 * wraps each typed handler in two closures sharing one decoder: one only reports a refusal, the
 * other decodes and runs. `call` and `refusal` both start with `find`, so they refuse an unknown
 * name or malformed array with the same text. Handlers pass service results to the `answer`
 * overloads, which choose between success and failure. The table changes only during construction,
 * so concurrent lookups need no lock.
 */
#include "app/bridge_methods.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "app/client_service.h"

namespace vellumo {

namespace {

BridgeReply success(const Json& value) { return {true, toWire(value)}; }
// The text is wrapped as a JSON value first, so quotes and line breaks in an error are escaped and
// the page can parse failures as it parses results.
BridgeReply failure(const std::string& text) { return {false, toWire(Json(text))}; }

// Method results, by shape: a value, a value or an error, a record that comes with an error (on
// failure only the error's text reaches the page), nothing.
template <class T>
BridgeReply answer(const T& value) {
    return success(Json(value));
}
template <class T>
BridgeReply answer(const Result<T>& result) {
    // True means a value here, whereas a true MaybeError below means failure; the two tests read
    // the opposite way round.
    return result ? success(Json(result.value())) : failure(result.error().text());
}
template <class T>
BridgeReply answer(const std::pair<T, MaybeError>& result) {
    // The error decides alone: when it is set, the record is dropped even if it was filled in.
    return result.second ? failure(result.second->text()) : success(Json(result.first));
}
inline BridgeReply answer(const MaybeError& error) { return error ? failure(error->text()) : success(nullptr); }
// PickPDFs: an absent list (a cancelled dialog) goes out as null.
inline BridgeReply answer(const Result<std::optional<std::vector<std::string>>>& result) {
    // Being no template, this overload wins over the general Result one for exactly this type.
    if (!result) return failure(result.error().text());
    return result.value() ? success(Json(*result.value())) : success(nullptr);
}

// RecognizeScreenRegion: a cancelled capture answers null, so the page keeps what it shows.
template <class T>
BridgeReply answer(const std::pair<std::optional<T>, MaybeError>& result) {
    // More specialised than the plain pair overload, so partial ordering picks it when the first
    // member is an optional. The error is tested before absence, so a failed capture is not
    // mistaken for a cancelled one.
    if (result.second) return failure(result.second->text());
    return result.first ? success(Json(*result.first)) : success(nullptr);
}

// Argument decoding: each argument must have its declared JSON type; nothing is converted.
const char* jsonTypeName(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a flag";
        case Json::value_t::string: return "text";
        case Json::value_t::array: return "a list";
        case Json::value_t::object: return "an object";
        // Signed, unsigned and floating-point numbers are separate kinds in the library and all
        // end here.
        default: return "a number";
    }
}

// Left undefined on purpose of the types below: binding a method with an argument type that has no
// specialisation fails to compile. Each one supplies `from`, empty on a mismatch, and `kName` for
// the refusal text.
template <class T>
struct Decode;

template <>
struct Decode<std::string> {
    static constexpr const char* kName = "text";
    static std::optional<std::string> from(const Json& j) {
        if (!j.is_string()) return std::nullopt;
        return j.get<std::string>();
    }
};

// An id: a whole JSON number (a page's number arrives as one when it has no fraction).
template <>
struct Decode<std::int64_t> {
    static constexpr const char* kName = "a whole number";
    static std::optional<std::int64_t> from(const Json& j) {
        // Goes by how the number was written: 3 passes, while 3.0 is parsed as floating point and
        // refused.
        if (!j.is_number_integer()) return std::nullopt;
        // The parser stores non-negative integers as unsigned, so 9223372036854775808 would arrive
        // intact and turn negative in the cast below. It is refused instead.
        if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return j.get<std::int64_t>();
    }
};

template <>
struct Decode<bool> {
    static constexpr const char* kName = "true or false";
    static std::optional<bool> from(const Json& j) {
        if (!j.is_boolean()) return std::nullopt;
        return j.get<bool>();
    }
};

template <>
struct Decode<std::vector<std::string>> {
    static constexpr const char* kName = "a list of texts";
    static std::optional<std::vector<std::string>> from(const Json& j) {
        if (!j.is_array()) return std::nullopt;
        std::vector<std::string> out;
        out.reserve(j.size());
        for (const Json& e : j) {
            // One wrong element refuses the whole list; an empty list is accepted.
            if (!e.is_string()) return std::nullopt;
            out.push_back(e.get<std::string>());
        }
        return out;
    }
};

// The index pack pairs each type with its position in the array. The caller must have checked the
// count already, since indexing a const array past its end is undefined.
template <class... A, std::size_t... I>
std::optional<std::tuple<A...>> decodeAll(const Json& args, std::string& problem, std::index_sequence<I...>) {
    std::tuple<std::optional<A>...> parts{Decode<A>::from(args[I])...};
    std::size_t bad = 0;
    // The fold stops at the first empty part, leaving its 1-based position in `bad`. For three
    // texts given ["a", 5, null], `bad` is 2 and the refusal reads "argument 2 must be text, got a
    // number".
    const bool ok = ((std::get<I>(parts) ? true : (bad = I + 1, false)) && ...);
    if (!ok) {
        constexpr const char* names[] = {Decode<A>::kName...};
        problem = fmt::format("argument {} must be {}, got {}", bad, names[bad - 1], jsonTypeName(args[bad - 1]));
        return std::nullopt;
    }
    // Dereferencing is valid here because the fold has shown that every part holds a value.
    return std::tuple<A...>{std::move(*std::get<I>(parts))...};
}

}  // namespace

// The argument types are spelled out at the call and F is deduced; with none given, the method
// takes an empty array.
template <class... A, class F>
void BridgeMethods::bind(std::string name, F run) {
    const auto decode = [](const Json& args, std::string& problem) -> std::optional<std::tuple<A...>> {
        // Too many arguments are refused as well as too few, and this must come before the
        // elements are indexed.
        if (args.size() != sizeof...(A)) {
            problem = fmt::format("expected {} arguments, got {}", sizeof...(A), args.size());
            return std::nullopt;
        }
        return decodeAll<A...>(args, problem, std::index_sequence_for<A...>{});
    };
    Method m;
    // The decoded values are thrown away; an empty result means the arguments fit.
    m.check = [decode](const Json& args) -> std::optional<std::string> {
        std::string problem;
        if (decode(args, problem)) return std::nullopt;
        return problem;
    };
    // Decodes for itself, because `call` comes straight here without going through `check`.
    m.run = [decode, run = std::move(run)](const Json& args) -> BridgeReply {
        std::string problem;
        auto decoded = decode(args, problem);
        if (!decoded) return failure(problem);
        return std::apply(run, std::move(*decoded));
    };
    // An existing key is kept by emplace, so a second binding under the same name would have no
    // effect.
    table_.emplace(std::move(name), std::move(m));
}

// The handlers hold the service by reference, so it must outlive this table.
BridgeMethods::BridgeMethods(ClientService& s) {
    // Adapts service methods returning void, which have no value to hand to `answer`; the page
    // gets null once they return.
    const auto none = [](auto&& f) {
        return [f]() {
            f();
            return success(nullptr);
        };
    };
    using Text = std::string;
    using Texts = std::vector<std::string>;
    using Id = std::int64_t;

    bind("GetStatus", [&s] { return answer(s.GetStatus()); });
    bind("EnsureRuntime", [&s] { return answer(s.EnsureRuntime()); });
    bind("StartPix2Text", [&s] { return answer(s.StartPix2Text()); });
    bind("StopPix2Text", [&s] { return answer(s.StopPix2Text()); });
    bind("RecognizeClipboardImage", [&s] { return answer(s.RecognizeClipboardImage()); });
    bind("RecognizeScreenRegion", [&s] { return answer(s.RecognizeScreenRegion()); });
    bind<Text, Text, Text>("ConvertPDF", [&s](Text pdf, Text root, Text languages) {
        return answer(s.ConvertPDF(pdf, root, languages));
    });
    bind("PickPDF", [&s] { return answer(s.PickPDF()); });
    bind("PickPDFs", [&s] { return answer(s.PickPDFs()); });
    bind("PickOutputFolder", [&s] { return answer(s.PickOutputFolder()); });
    bind<Texts, Text, Text>("StartBatchConvert", [&s](Texts pdfs, Text root, Text languages) {
        return answer(s.StartBatchConvert(pdfs, root, languages));
    });
    bind("GetBatchStatus", [&s] { return answer(s.GetBatchStatus()); });
    bind("CancelBatch", [&s] { return answer(s.CancelBatch()); });
    bind("GetLogs", [&s] { return answer(s.GetLogs()); });
    bind("ClearLogs", [&s] { return answer(s.ClearLogs()); });
    bind("OpenLogWindow", none([&s] { s.OpenLogWindow(); }));
    bind("OpenBatchWindow", none([&s] { s.OpenBatchWindow(); }));
    bind("CheckForUpdate", [&s] { return answer(s.CheckForUpdate()); });
    bind("ImportModelPack", [&s] { return answer(s.ImportModelPack()); });
    bind("PerformUpdate", [&s] { return answer(s.PerformUpdate()); });
    bind("Shutdown", none([&s] { s.Shutdown(); }));
    bind("GetCopyForm", [&s] { return answer(s.GetCopyForm()); });
    bind<Text>("SetCopyForm", [&s](Text form) { return answer(s.SetCopyForm(form)); });
    bind("GetServiceWarmUp", [&s] { return answer(s.GetServiceWarmUp()); });
    bind<bool>("SetServiceWarmUp", [&s](bool on) { return answer(s.SetServiceWarmUp(on)); });
    bind<Text>("CopyText", [&s](Text text) { return answer(s.CopyText(text)); });
    bind<Text, Text>("CopyMathML", [&s](Text latex, Text mathml) { return answer(s.CopyMathML(latex, mathml)); });
    bind<Text, Text, Text, Text>("ConvertPDFPages", [&s](Text pdf, Text root, Text languages, Text pages) {
        return answer(s.ConvertPDFPages(pdf, root, languages, pages));
    });
    bind<Texts, Text, Text>("StartBatchConvertSkippingConverted", [&s](Texts pdfs, Text root, Text languages) {
        return answer(s.StartBatchConvertSkippingConverted(pdfs, root, languages));
    });
    // An optional without an error matches none of the special `answer` shapes, so absence is
    // turned into null by hand.
    bind("GetInterruptedBatch", [&s] {
        const auto b = s.GetInterruptedBatch();
        return b ? success(Json(*b)) : success(nullptr);
    });
    bind("DiscardInterruptedBatch", none([&s] { s.DiscardInterruptedBatch(); }));
    bind<Text>("OpenOutputFolder", [&s](Text folder) { return answer(s.OpenOutputFolder(folder)); });
    bind<Text>("OpenMarkdown", [&s](Text markdown) { return answer(s.OpenMarkdown(markdown)); });
    bind<Text>("GetHistory", [&s](Text query) { return answer(s.GetHistory(query)); });
    bind<Id>("DeleteHistoryEntry", [&s](Id id) { return answer(s.DeleteHistoryEntry(id)); });
    bind("ClearHistory", [&s] { return answer(s.ClearHistory()); });
    bind<Id>("OpenHistoryImage", [&s](Id id) { return answer(s.OpenHistoryImage(id)); });
    bind<Text>("CopyHistoryText", [&s](Text text) { return answer(s.CopyHistoryText(text)); });
}

const BridgeMethods::Method* BridgeMethods::find(std::string_view method, std::string_view argsJson, Json& args,
                                                 std::string& refusal) const {
    // The map's transparent comparison lets the string_view be looked up without building a
    // string.
    const auto it = table_.find(method);
    if (it == table_.end()) {
        refusal = fmt::format("unknown method {}", method);
        return nullptr;
    }
    // With exceptions turned off, bad JSON yields a discarded value, tested next. Empty text is
    // refused too: a call without arguments must send [].
    args = Json::parse(argsJson, nullptr, false);
    if (args.is_discarded() || !args.is_array()) {
        refusal = "arguments must be a JSON array";
        return nullptr;
    }
    // Points into the table, whose entries stay in place after construction, so it remains valid
    // as long as this object lives.
    return &it->second;
}

BridgeReply BridgeMethods::call(std::string_view method, std::string_view argsJson) const {
    Json args;
    std::string refused;
    const Method* m = find(method, argsJson, args, refused);
    if (!m) return failure(refused);
    return m->run(args);
}

std::optional<std::string> BridgeMethods::refusal(std::string_view method, std::string_view argsJson) const {
    Json args;
    std::string refused;
    const Method* m = find(method, argsJson, args, refused);
    if (!m) return refused;
    // Only the decoding closure is used, so the service is not touched.
    return m->check(args);
}

bool BridgeMethods::has(std::string_view method) const { return table_.count(method) > 0; }

// The names come out in the map's sorted order, not in the order of binding.
std::vector<std::string> BridgeMethods::names() const {
    std::vector<std::string> out;
    for (const auto& [name, handler] : table_) out.push_back(name);
    return out;
}

}  // namespace vellumo
