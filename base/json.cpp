#include "base/json.h"

#include "base/utf8.h"

namespace vellumo {

namespace {

// nlohmann's own replacement gives one U+FFFD per broken sequence; the wire wants one per byte.
void repairStrings(Json& j) {
    if (j.is_string()) {
        j = toValidUtf8(j.get_ref<const std::string&>());
    } else if (j.is_array()) {
        for (Json& e : j) repairStrings(e);
    } else if (j.is_object()) {
        Json fixed = Json::object();
        for (auto& [key, value] : j.items()) {
            repairStrings(value);
            fixed[toValidUtf8(key)] = std::move(value);
        }
        j = std::move(fixed);
    }
}

}  // namespace

std::string toWire(const Json& j) {
    try {
        return j.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
        Json copy = j;
        repairStrings(copy);
        return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace vellumo
