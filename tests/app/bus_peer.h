// The other side of the tray icon in tests: a connection of its own to the
// test's session bus, calls made on it while the test's main context turns
// (the icon answers on that same context), and a fake
// org.kde.StatusNotifierWatcher that records who registers.
//
//   BusPeer peer(desktop->bus_address());
//   FakeWatcher watcher(desktop->bus_address());
//   GVariant* reply = peer.call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
//                               g_variant_new("(s)", "org.kde.StatusNotifierItem"));
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kv::test {

// Turns the default main context until `condition` holds or `limit` passes.
template <class F>
bool spin_until(std::chrono::milliseconds limit, F condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void spin_for(std::chrono::milliseconds span) {
  spin_until(span, [] { return false; });
}

inline GDBusConnection* connect_to_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) {
    ADD_FAILURE() << "bus " << address << ": " << error->message;
    g_error_free(error);
  }
  return c;
}

class BusPeer {
 public:
  explicit BusPeer(const std::string& address) : bus_(connect_to_bus(address)) {}
  ~BusPeer() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // A loaded machine can keep a program's main loop busy for seconds; the
  // deadline only bounds a peer that never answers.
  static constexpr int kCallTimeoutMs = 60'000;

  // The reply (owned by the caller), or null after an error, which is kept
  // in last_error().
  GVariant* call(const std::string& dest, const std::string& path, const char* interface, const char* method,
                 GVariant* params = nullptr) {
    struct Call {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    } c;
    g_dbus_connection_call(
        bus_, dest.c_str(), path.c_str(), interface, method, params, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallTimeoutMs, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          GError* error = nullptr;
          call->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error != nullptr) {
            call->error = error->message;
            g_error_free(error);
          }
          call->done = true;
        },
        &c);
    EXPECT_TRUE(spin_until(std::chrono::milliseconds(kCallTimeoutMs + 10'000), [&] { return c.done; })) << method;
    last_error_ = c.error;
    return c.reply;
  }

  // One property of the item, or null.
  GVariant* property(const std::string& dest, const char* name) {
    GVariant* reply = call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  [[nodiscard]] const std::string& last_error() const { return last_error_; }
  [[nodiscard]] GDBusConnection* bus() const { return bus_; }

 private:
  GDBusConnection* bus_;
  std::string last_error_;
};

// Owns org.kde.StatusNotifierWatcher on a connection of its own while it
// lives, and records the services registered with it.
class FakeWatcher {
 public:
  explicit FakeWatcher(const std::string& address) : bus_(connect_to_bus(address)) {
    if (bus_ == nullptr) return;
    static constexpr char kXml[] =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
        "</interface></node>";
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static constexpr GDBusInterfaceVTable kVTable{
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer data) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          static_cast<FakeWatcher*>(data)->registered_.emplace_back(service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &kVTable,
                                                this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeWatcher*>(data)->owned_ = true; },
        nullptr, this, nullptr);
    EXPECT_TRUE(spin_until(std::chrono::seconds(10), [&] { return owned_; }));
  }
  ~FakeWatcher() {
    if (bus_ == nullptr) return;
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_node_info_unref(node_);
    // Closed, so that the bus sees the name go at once.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  [[nodiscard]] const std::vector<std::string>& registered() const { return registered_; }

 private:
  GDBusConnection* bus_;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  std::vector<std::string> registered_;
};

}  // namespace kv::test
