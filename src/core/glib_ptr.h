#pragma once

// Owning pointers for GLib and GObject handles: every handle the shell holds
// goes through one of these, so no bare unref or free appears elsewhere.

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace larko {

template <class T>
struct GDeleter;

#define LARKO_G_DELETER(Type, free_fn)                  \
  template <>                                           \
  struct GDeleter<Type> {                               \
    void operator()(Type* p) const { if (p) free_fn(p); } \
  };

LARKO_G_DELETER(GError, g_error_free)
LARKO_G_DELETER(gchar, g_free)
LARKO_G_DELETER(GUri, g_uri_unref)
LARKO_G_DELETER(GBytes, g_bytes_unref)
LARKO_G_DELETER(GVariant, g_variant_unref)
LARKO_G_DELETER(GMainLoop, g_main_loop_unref)
LARKO_G_DELETER(GMainContext, g_main_context_unref)
LARKO_G_DELETER(GSource, g_source_unref)
LARKO_G_DELETER(GKeyFile, g_key_file_unref)
LARKO_G_DELETER(GHashTable, g_hash_table_unref)
LARKO_G_DELETER(GPtrArray, g_ptr_array_unref)
LARKO_G_DELETER(GResource, g_resource_unref)
LARKO_G_DELETER(GTimeZone, g_time_zone_unref)
LARKO_G_DELETER(GDateTime, g_date_time_unref)
#undef LARKO_G_DELETER

/// A uniquely owned GLib value freed with its own free function.
template <class T>
using GUniquePtr = std::unique_ptr<T, GDeleter<T>>;

/// A reference to a GObject: takes ownership of one reference (adopt) or adds
/// one (retain), drops it when it goes away.
template <class T>
class GRefPtr {
 public:
  GRefPtr() = default;
  GRefPtr(std::nullptr_t) {}
  GRefPtr(const GRefPtr& other) : ptr_(other.ptr_) {
    if (ptr_) g_object_ref(ptr_);
  }
  GRefPtr(GRefPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GRefPtr& operator=(GRefPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~GRefPtr() {
    if (ptr_) g_object_unref(ptr_);
  }

  /// Takes over a reference the caller owns (a "transfer full" return).
  static GRefPtr adopt(T* ptr) {
    GRefPtr ref;
    ref.ptr_ = ptr;
    return ref;
  }
  /// Adds a reference to a pointer owned elsewhere ("transfer none").
  static GRefPtr retain(T* ptr) {
    if (ptr) g_object_ref(ptr);
    return adopt(ptr);
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  /// Gives up ownership of the reference.
  T* leak() { return std::exchange(ptr_, nullptr); }

 private:
  T* ptr_ = nullptr;
};

}  // namespace larko
