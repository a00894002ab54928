/*
 * Gives GDeleter the matching unref function for three reference-counted WebKit types, because
 * g_object_unref works only on GObjects.
 */
#pragma once

// Owning pointers for WebKit's boxed (non-GObject) types.

#include <webkit2/webkit2.h>

#include "core/glib_ptr.h"

namespace larko {

template <>
struct GDeleter<WebKitUserScript> {
  void operator()(WebKitUserScript* p) const {
    // Null is skipped because the unref function requires a valid pointer.
    if (p) webkit_user_script_unref(p);
  }
};

template <>
struct GDeleter<WebKitScriptMessageReply> {
  void operator()(WebKitScriptMessageReply* p) const {
    if (p) webkit_script_message_reply_unref(p);
  }
};

template <>
struct GDeleter<WebKitApplicationInfo> {
  void operator()(WebKitApplicationInfo* p) const {
    // Drops one reference; the object is freed only with its last.
    if (p) webkit_application_info_unref(p);
  }
};

}  // namespace larko
