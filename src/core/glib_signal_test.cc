/*
 * Checks GSignalConnection on real GCancellable objects, with a handler that adds one to the int
 * passed as its data. Two tests read that count after cancelling; the last follows the object's
 * lifetime through a weak reference.
 */
#include "core/glib_signal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <vector>

namespace larko {
namespace {

// GCancellable's "cancelled" is a plain signal of a plain GObject.
void count(GCancellable*, gpointer data) { ++*static_cast<int*>(data); }

// The new object comes with a reference the caller owns; retaining it instead would leak one.
GRefPtr<GCancellable> cancellable() { return GRefPtr<GCancellable>::adopt(g_cancellable_new()); }

TEST(GSignalConnection, DisconnectsWhenItGoesAwayAndNotBefore) {
  int calls = 0;
  auto first = cancellable();
  {
    GSignalConnection connection =
        GSignalConnection::connect(first.get(), "cancelled", G_CALLBACK(count), &calls);
    EXPECT_TRUE(connection.connected());
    g_cancellable_cancel(first.get());
    EXPECT_EQ(calls, 1);
  }
  // Cancelling a cancelled object emits nothing, so without this reset the count would stay 1 even
  // with the handler still connected.
  g_cancellable_reset(first.get());
  g_cancellable_cancel(first.get());
  EXPECT_EQ(calls, 1);
}

TEST(GSignalConnection, AMoveHandsTheConnectionOverAndAnAssignmentEndsTheOldOne) {
  int a = 0, b = 0;
  auto one = cancellable(), two = cancellable();
  std::vector<GSignalConnection> held;
  held.push_back(GSignalConnection::connect(one.get(), "cancelled", G_CALLBACK(count), &a));
  held.reserve(16);  // moves every element
  g_cancellable_cancel(one.get());
  EXPECT_EQ(a, 1);

  // The move assignment disconnects from `one` before it takes over the connection to `two`.
  held[0] = GSignalConnection::connect(two.get(), "cancelled", G_CALLBACK(count), &b);
  g_cancellable_reset(one.get());
  g_cancellable_cancel(one.get());
  g_cancellable_cancel(two.get());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  held.clear();
  g_cancellable_reset(two.get());
  g_cancellable_cancel(two.get());
  EXPECT_EQ(b, 1);
}

TEST(GSignalConnection, KeepsItsObjectAliveUntilItIsDisconnected) {
  int calls = 0;
  GRefPtr<GCancellable> object = cancellable();
  GSignalConnection connection =
      GSignalConnection::connect(object.get(), "cancelled", G_CALLBACK(count), &calls);
  GWeakRef weak;
  g_weak_ref_init(&weak, object.get());
  object = nullptr;  // the connection's reference is the last one
  // g_weak_ref_get returns a strong reference; the adopted temporary drops it within this
  // statement, so the disconnection below can release the last one.
  EXPECT_TRUE(GRefPtr<GObject>::adopt(static_cast<GObject*>(g_weak_ref_get(&weak))));
  connection.disconnect();
  EXPECT_FALSE(connection.connected());
  EXPECT_EQ(g_weak_ref_get(&weak), nullptr);
  g_weak_ref_clear(&weak);
}

}  // namespace
}  // namespace larko
