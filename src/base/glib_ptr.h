#pragma once
// Owning pointers for GLib values, each released the way GLib releases it.
// Header-only: the base library links no GLib, so only modules that link
// GLib themselves include this.

#include <memory>
#include <string>

#include <glib-object.h>

namespace halvane {

namespace glib_release {
struct Object {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct Error {
  void operator()(GError* error) const { g_error_free(error); }
};
struct Variant {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct HashTable {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ObjectList {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
struct KeyFile {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct Memory {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct Strv {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
}  // namespace glib_release

// A GObject (or a subclass) holding one reference.
template <class T>
using ObjectPtr = std::unique_ptr<T, glib_release::Object>;
using ErrorPtr = std::unique_ptr<GError, glib_release::Error>;
using VariantPtr = std::unique_ptr<GVariant, glib_release::Variant>;
using HashTablePtr = std::unique_ptr<GHashTable, glib_release::HashTable>;
// A list of GObjects (search results, say), each owned by the list.
using ObjectListPtr = std::unique_ptr<GList, glib_release::ObjectList>;
using KeyFilePtr = std::unique_ptr<GKeyFile, glib_release::KeyFile>;
// Text GLib hands over to be freed with g_free.
using GCharPtr = std::unique_ptr<gchar, glib_release::Memory>;
using StrvPtr = std::unique_ptr<gchar*, glib_release::Strv>;

// The error's message, or `fallback` when the call reported none.
inline std::string message_or(const ErrorPtr& error, const char* fallback) {
  return error ? std::string(error->message) : std::string(fallback);
}

}  // namespace halvane
