#pragma once

// A signal handler's connection as an owned value: disconnected when it
// goes away, so a handler whose data is an object never outlives it.

#include <glib-object.h>

#include <utility>

#include "core/glib_ptr.h"

namespace larko {

/// One handler connected to one signal of one GObject. It holds a reference
/// to the object, so the disconnection never reaches a finalised one.
/// Move-only; the empty connection holds nothing.
class GSignalConnection {
 public:
  GSignalConnection() = default;
  GSignalConnection(GSignalConnection&& other) noexcept
      : instance_(std::move(other.instance_)), id_(std::exchange(other.id_, 0)) {}
  GSignalConnection& operator=(GSignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      instance_ = std::move(other.instance_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  GSignalConnection(const GSignalConnection&) = delete;
  GSignalConnection& operator=(const GSignalConnection&) = delete;
  ~GSignalConnection() { disconnect(); }

  /// Connects `handler` to `signal` ("name" or "name::detail") of
  /// `instance`, with `data`, which the caller keeps alive while connected.
  static GSignalConnection connect(gpointer instance, const char* signal, GCallback handler,
                                   gpointer data, GConnectFlags flags = GConnectFlags(0)) {
    GSignalConnection connection;
    connection.instance_ = GRefPtr<GObject>::retain(G_OBJECT(instance));
    connection.id_ = g_signal_connect_data(instance, signal, handler, data, nullptr, flags);
    return connection;
  }
  /// As connect(), the handler running after the signal's default handler.
  static GSignalConnection connect_after(gpointer instance, const char* signal, GCallback handler,
                                         gpointer data) {
    return connect(instance, signal, handler, data, G_CONNECT_AFTER);
  }

  /// Disconnects now (also during the signal's emission); nothing when empty.
  void disconnect() {
    if (id_ != 0) g_signal_handler_disconnect(instance_.get(), id_);
    id_ = 0;
    instance_ = nullptr;
  }
  bool connected() const { return id_ != 0; }

 private:
  GRefPtr<GObject> instance_;
  gulong id_ = 0;
};

}  // namespace larko
