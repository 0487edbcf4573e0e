#include "helper/seat.h"

#include <gio/gio.h>

#include <mutex>

namespace zd::helper {
namespace {

constexpr int CALL_TIMEOUT_MS = 2'000;
constexpr const char* LOGIND = "org.freedesktop.login1";

class LogindSeat final : public Seat {
 public:
  explicit LogindSeat(std::string seat) : path_("/org/freedesktop/login1/seat/" + std::move(seat)) {}
  ~LogindSeat() override {
    if (bus_) g_object_unref(bus_);
  }

  SeatState active() override {
    std::lock_guard l(m_);
    if (!connect()) return SeatState::Unknown;
    GVariant* active = property(path_.c_str(), "org.freedesktop.login1.Seat", "ActiveSession", "(so)");
    if (!active) return SeatState::Unknown;
    const char* id = nullptr;
    const char* session = nullptr;
    g_variant_get(active, "(&s&o)", &id, &session);
    SeatState state = SeatState::Unknown;
    if (id && *id && session && std::string_view(session) != "/") {
      if (GVariant* cls = property(session, "org.freedesktop.login1.Session", "Class", "s")) {
        state = std::string_view(g_variant_get_string(cls, nullptr)) == "greeter" ? SeatState::Greeter
                                                                                  : SeatState::LoggedIn;
        g_variant_unref(cls);
      }
    }
    g_variant_unref(active);
    return state;
  }

 private:
  // A private connection, so that a bus that goes away neither ends this process nor stays broken.
  bool connect() {
    if (bus_ && !g_dbus_connection_is_closed(bus_)) return true;
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!address) return false;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return bus_ != nullptr;
  }

  // The property's value when it has the type; none otherwise.
  GVariant* property(const char* object, const char* interface, const char* name, const char* type) {
    GVariant* reply = g_dbus_connection_call_sync(bus_, LOGIND, object, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    if (value && !g_variant_is_of_type(value, G_VARIANT_TYPE(type))) {
      g_variant_unref(value);
      value = nullptr;
    }
    return value;
  }

  std::string path_;
  std::mutex m_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace

std::shared_ptr<Seat> logind_seat(std::string seat) { return std::make_shared<LogindSeat>(std::move(seat)); }

}  // namespace zd::helper
