/*
 * Decodes the `writes` argument of a workspace commit into WorkspaceWrite values, accepting either
 * an object keyed by field name or a positional array for each element. Per-field helpers check
 * JSON types. The two form decoders fill a default WorkspaceWrite, so clear and delete stay false
 * when they are not given. decode_workspace_writes stops at the first element that fails. A
 * write's value is not copied: it points into the request JSON, which must outlive the writes.
 */
#include "sqlite/workspace_write.h"

#include "commands/json_reader.h"

namespace halvane::sqlite {

namespace {

namespace reader = json_reader;

Outcome<std::string> take_bucket(const nlohmann::json& value) {
  if (!value.is_string()) return fail(reader::invalid_type(value, "a string"));
  return value.get<std::string>();
}

Outcome<std::optional<std::string>> take_key(const nlohmann::json& value) {
  // A null key counts as absent, the same as leaving it out, so {bucket, key: null, clear: true}
  // is accepted.
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return fail(reader::invalid_type(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

Outcome<bool> take_flag(const nlohmann::json& value) {
  if (!value.is_boolean()) return fail(reader::invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// Fields are taken in their order: bucket, key, value, clear, delete.
Outcome<WorkspaceWrite> decode_object(const nlohmann::json& object) {
  WorkspaceWrite write;
  auto bucket = object.find("bucket");
  if (bucket == object.end()) return fail(reader::missing_field("bucket"));
  HALVANE_TRY(name, take_bucket(*bucket));
  write.bucket = std::move(name);
  if (auto key = object.find("key"); key != object.end()) {
    HALVANE_TRY(taken, take_key(*key));
    write.key = std::move(taken);
  }
  // Any JSON kind is kept here unchecked, as a pointer into the object rather than a copy.
  if (auto value = object.find("value"); value != object.end()) write.value = &*value;
  if (auto clear = object.find("clear"); clear != object.end()) {
    HALVANE_TRY(flag, take_flag(*clear));
    write.clear = flag;
  }
  if (auto remove = object.find("delete"); remove != object.end()) {
    HALVANE_TRY(flag, take_flag(*remove));
    write.remove = flag;
  }
  return write;
}

// Positions are taken in order, as a sequence is read: a missing required
// position is a length failure, a surplus one is noticed after the rest.
Outcome<WorkspaceWrite> decode_array(const nlohmann::json& array) {
  constexpr const char* kExpectedLength = "struct WorkspaceWrite with 5 elements";
  const std::size_t count = array.size();
  WorkspaceWrite write;
  // Each required position is checked just before it is read, so ["meta", 3] fails on the type of
  // 3 before its missing third position is reported.
  if (count < 1) return fail(reader::invalid_length(count, kExpectedLength));
  HALVANE_TRY(name, take_bucket(array[0]));
  write.bucket = std::move(name);
  if (count < 2) return fail(reader::invalid_length(count, kExpectedLength));
  HALVANE_TRY(key, take_key(array[1]));
  write.key = std::move(key);
  if (count < 3) return fail(reader::invalid_length(count, kExpectedLength));
  // The value position is required in this form though optional in the object form; a JSON null
  // here still gives a non-null pointer.
  write.value = &array[2];
  if (count >= 4) {
    HALVANE_TRY(flag, take_flag(array[3]));
    write.clear = flag;
  }
  if (count >= 5) {
    HALVANE_TRY(flag, take_flag(array[4]));
    write.remove = flag;
  }
  // The flags are read first, so a sixth element is reported only when the first five are valid.
  if (count > 5) return fail(reader::invalid_length(count, "fewer elements in array"));
  return write;
}

}  // namespace

Outcome<std::vector<WorkspaceWrite>> decode_workspace_writes(const nlohmann::json& value) {
  if (!value.is_array()) return fail(reader::invalid_type(value, "a sequence"));
  std::vector<WorkspaceWrite> writes;
  writes.reserve(value.size());
  for (const auto& element : value) {
    // Strings, numbers, booleans and null are refused as a whole element, naming the struct.
    Outcome<WorkspaceWrite> write =
        element.is_object()  ? decode_object(element)
        : element.is_array() ? decode_array(element)
                             : Outcome<WorkspaceWrite>(fail(reader::invalid_type(element, "struct WorkspaceWrite")));
    if (!write) return write.failure();
    writes.push_back(std::move(write).value());
  }
  return writes;
}

}  // namespace halvane::sqlite
