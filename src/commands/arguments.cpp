/*
 * Reads single arguments from a request: lookup finds the raw value, present adds the missing-key
 * failure, and the typed readers check its JSON type, with every detail text wrapped by failure
 * into the router's form.
 */
#include "commands/arguments.h"

#include "commands/json_reader.h"

namespace halvane {

Failure Arguments::failure(std::string_view key, const std::string& detail) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + request_.name + "`: " + detail);
}

Outcome<const nlohmann::json*> Arguments::lookup(std::string_view key) const {
  const nlohmann::json* args = request_.arguments();
  // A raw byte body has no keys at all, so every read fails here, even for optional arguments.
  if (args == nullptr) {
    return failure(key, "command " + request_.name + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
  }
  // A payload that is JSON but not an object, such as the null from an empty body, reads as if
  // every key were absent.
  if (!args->is_object()) return static_cast<const nlohmann::json*>(nullptr);
  auto it = args->find(key);
  return it == args->end() ? nullptr : &*it;
}

Outcome<const nlohmann::json*> Arguments::present(std::string_view key) const {
  auto value = lookup(key);
  if (!value) return value;
  if (*value == nullptr) {
    return failure(key, "command " + request_.name + " missing required key " + std::string(key));
  }
  return value;
}

Outcome<std::string> Arguments::string(std::string_view key) const {
  HALVANE_TRY(value, present(key));
  if (!value->is_string()) return failure(key, json_reader::invalid_type(*value, "a string"));
  return value->get<std::string>();
}

Outcome<std::int64_t> Arguments::i64(std::string_view key) const {
  HALVANE_TRY(value, present(key));
  if (json_reader::is_i64(*value)) return value->get<std::int64_t>();
  // 9223372036854775808 parses as unsigned and fails as an invalid value; 5.0 or "5" fails as an
  // invalid type.
  if (value->is_number_unsigned()) return failure(key, json_reader::invalid_value(*value, "i64"));
  return failure(key, json_reader::invalid_type(*value, "i64"));
}

namespace {

Outcome<std::vector<std::string>> strings_of(const nlohmann::json& value) {
  if (!value.is_array()) return fail(json_reader::invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return fail(json_reader::invalid_type(element, "a string"));
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

Outcome<std::vector<std::string>> Arguments::string_list(std::string_view key) const {
  HALVANE_TRY(value, present(key));
  auto list = strings_of(*value);
  // The element's failure text becomes the detail after the router prefix.
  if (!list) return failure(key, list.error());
  return list;
}

Outcome<std::optional<std::vector<std::string>>> Arguments::optional_string_list(std::string_view key) const {
  HALVANE_TRY(value, lookup(key));
  // Absent and explicit null both give nullopt, but any other non-array value still fails.
  if (value == nullptr || value->is_null()) return std::optional<std::vector<std::string>>{};
  auto list = strings_of(*value);
  if (!list) return failure(key, list.error());
  return std::optional<std::vector<std::string>>(std::move(list).value());
}

Outcome<JsonValues> Arguments::json_list(std::string_view key) const {
  HALVANE_TRY(value, present(key));
  if (!value->is_array()) return failure(key, json_reader::invalid_type(*value, "a sequence"));
  // The span points into the request's own array, so it is valid only while the request lives.
  return JsonValues(value->get_ref<const nlohmann::json::array_t&>());
}

}  // namespace halvane
