#pragma once
// JSON as the client writes it: keys keep the order they were written in, and text that is not
// valid UTF-8 goes out with one U+FFFD per bad byte.

#include <string>

#include <nlohmann/json.hpp>

namespace vellumo {

using Json = nlohmann::ordered_json;

// JSON text for the wire: compact, each undecodable byte in a string or key as U+FFFD.
std::string toWire(const Json& j);

}  // namespace vellumo
