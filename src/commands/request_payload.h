#pragma once
// How the transport turns a request's body into the command's payload: the
// arguments object for a JSON body, the bytes as they came for any other.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/outcome.h"
#include "commands/command_request.h"

namespace halvane {

inline constexpr const char* kArgumentsNotJson = "the command's arguments are not valid JSON";
inline constexpr const char* kArgumentsTooDeep =
    "the command's arguments are nested deeper than 10000 levels; the command was not run";

// True for the media type application/json, whatever its case and parameters
// ("Application/JSON; charset=utf-8").
bool is_json_media_type(std::string_view content_type);

// A JSON body parsed (an empty one is null), or one of the texts above; any
// other body as its bytes.
Outcome<std::variant<nlohmann::json, Bytes>> request_payload(const std::optional<std::string>& content_type,
                                                             Bytes body);

}  // namespace halvane
