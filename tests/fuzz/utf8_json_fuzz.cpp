// toValidUtf8, trimUnicodeSpace and toWire against an independent reading of UTF-8: any bytes in
// strings and keys must come out as well-formed UTF-8 and valid JSON, each bad byte one U+FFFD.
#include <fuzzer/FuzzedDataProvider.h>
#include <utf8proc.h>

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "fuzz_check.h"

namespace {

using namespace vellumo;
using vellumo::fuzz::wellFormedAt;

const std::string kReplacement = "\xEF\xBF\xBD";

std::string repairReference(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = wellFormedAt(s, i);
        if (n == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// White_Space of the Unicode character database: the separators plus the ASCII controls and NEL.
bool whiteSpaceReference(char32_t cp) {
    if (cp == 0x09 || cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x85) return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return true;
        default:
            return false;
    }
}

std::string_view trimReference(std::string_view s) {
    std::size_t begin = 0, end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = wellFormedAt(s, i);
        const bool space = n > 0 && whiteSpaceReference(vellumo::fuzz::codePointAt(s, i, n));
        const std::size_t step = n > 0 ? n : 1;
        if (!space) {
            if (!seen) begin = i;
            seen = true;
            end = i + step;
        }
        i += step;
    }
    return seen ? s.substr(begin, end - begin) : std::string_view();
}

// A JSON value built from the input: strings and keys are raw input bytes.
Json build(FuzzedDataProvider& in, int depth) {
    switch (depth > 6 ? in.ConsumeIntegralInRange(0, 2) : in.ConsumeIntegralInRange(0, 4)) {
        case 0: return in.ConsumeRandomLengthString(64);
        case 1: return in.ConsumeIntegral<std::int32_t>();
        case 2: return in.ConsumeBool() ? Json(in.ConsumeBool()) : Json(nullptr);
        case 3: {
            Json a = Json::array();
            for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) a.push_back(build(in, depth + 1));
            return a;
        }
        default: {
            Json o = Json::object();
            for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
                std::string key = in.ConsumeRandomLengthString(16);
                o[key] = build(in, depth + 1);
            }
            return o;
        }
    }
}

// The same value with every string and key repaired by the reference; keys that become equal
// merge the way the wire encoder merges them (the first position, the later value).
Json repairedReference(const Json& j) {
    if (j.is_string()) return repairReference(j.get_ref<const std::string&>());
    if (j.is_array()) {
        Json a = Json::array();
        for (const Json& e : j) a.push_back(repairedReference(e));
        return a;
    }
    if (j.is_object()) {
        Json o = Json::object();
        for (const auto& [k, v] : j.items()) o[repairReference(k)] = repairedReference(v);
        return o;
    }
    return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = vellumo::fuzz::asView(data, size);

    const std::string valid = toValidUtf8(bytes);
    FUZZ_CHECK(valid == repairReference(bytes), bytes, valid);
    FUZZ_CHECK(trimUnicodeSpace(bytes) == trimReference(bytes), bytes, trimUnicodeSpace(bytes));

    FuzzedDataProvider in(data, size);
    const Json value = build(in, 0);
    const std::string wire = toWire(value);
    FUZZ_CHECK(vellumo::fuzz::isWellFormedUtf8(wire), bytes, wire);
    const Json back = Json::parse(wire, nullptr, false);
    FUZZ_CHECK(!back.is_discarded(), bytes, wire);
    FUZZ_CHECK(wire == repairedReference(value).dump(), bytes, wire);
    return 0;
}
