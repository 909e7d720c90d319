#pragma once
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace talven::linux_platform::portal {

// The desktop portals (org.freedesktop.portal.*) over the session bus, through GDBus.

inline constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using Bus = std::unique_ptr<GDBusConnection, ObjectUnref>;

// The session bus; none with `error` set when there is none.
Bus session_bus(std::string& error);

// The version of a portal interface the desktop offers; none (with `error`) when it offers none.
std::optional<std::uint32_t> interface_version(GDBusConnection* bus, const char* interface,
                                               std::chrono::milliseconds timeout,
                                               std::string& error);

// A token for a request or session handle, unique in this process.
std::string new_token();
// The object path the portal gives a request or session made with `token` by this connection.
std::string handle_path(GDBusConnection* bus, const char* kind, const std::string& token);

struct Response {
  std::uint32_t code = 2;  // 0 done, 1 cancelled by the person, 2 ended otherwise
  Variant results;         // a{sv}
};

// Calls a portal method that answers through a Request object and waits for the request's
// Response, at most `timeout`. `arguments` builds the call's arguments around the request's
// handle token (the "handle_token" option). Runs the waiting on a main context of its own, so it
// may be called from any thread. `cancel` (may be null) ends the wait early, as a time-out does.
std::optional<Response> request(GDBusConnection* bus, const char* interface, const char* method,
                                const std::function<GVariant*(const std::string& token)>& arguments,
                                std::chrono::milliseconds timeout, std::string& error,
                                GCancellable* cancel = nullptr);

// The D-Bus error's message without GDBus's "GDBus.Error:name: " prefix.
std::string error_text(const GError* error);

}  // namespace talven::linux_platform::portal
