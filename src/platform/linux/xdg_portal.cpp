/*
 * Talks to the desktop portals with blocking GDBus calls. A portal request has two answers: the
 * method call returns a handle path at once, and the outcome arrives later as a signal on that
 * path. The waiting code therefore subscribes on a main context of its own, makes the call, then
 * turns that context until the signal handler fills a shared local record, time runs out or the
 * caller cancels. Failures come back as an empty result with a readable text in `error`.
 */
#include "platform/linux/xdg_portal.h"

#include <atomic>
#include <unistd.h>

namespace talven::linux_platform::portal {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};

// Capped at 24 hours, 86,400,000 ms, because GDBus takes a 32-bit count: 30 days would be
// 2,592,000,000 ms and would not fit.
gint timeout_ms(std::chrono::milliseconds timeout) {
  return static_cast<gint>(std::min<long long>(timeout.count(), 24LL * 3600 * 1000));
}

}  // namespace

std::string error_text(const GError* error) {
  if (error == nullptr) return "unknown error";
  // Stripping edits the message in place, so it is done on a copy and the caller's error stays as
  // it was.
  Error copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message;
}

Bus session_bus(std::string& error) {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  // Takes ownership whether or not the call failed; `raw` stays readable until the function
  // returns.
  Error owned(raw);
  if (bus == nullptr) {
    error = "no session bus: " + error_text(raw);
    return nullptr;
  }
  return Bus(bus);
}

std::optional<std::uint32_t> interface_version(GDBusConnection* bus, const char* interface,
                                               std::chrono::milliseconds timeout,
                                               std::string& error) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms(timeout), nullptr, &raw);
  Error owned(raw);
  if (reply == nullptr) {
    error = error_text(raw);
    return std::nullopt;
  }
  Variant held(reply);
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  Variant value(boxed);
  // GDBus has checked only the outer "(v)" shape of the reply; the type inside the variant is the
  // portal's choice and must be checked before it is read as a number.
  if (!g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) {
    error = "the portal gave a version that is not a number";
    return std::nullopt;
  }
  return g_variant_get_uint32(boxed);
}

std::string new_token() {
  static std::atomic<unsigned> next{0};
  return "talven_" + std::to_string(::getpid()) + "_" + std::to_string(++next);
}

// With sender ":1.42", kind "request" and token "talven_4321_1" this gives
// "/org/freedesktop/portal/desktop/request/1_42/talven_4321_1". The connection must be one to a
// message bus, since a peer-to-peer connection has no unique name.
std::string handle_path(GDBusConnection* bus, const char* kind, const std::string& token) {
  // The portal names the handle after the caller's unique name, ":1.42" becoming "1_42".
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(kObjectPath) + "/" + kind + "/" + sender + "/" + token;
}

std::optional<Response> request(GDBusConnection* bus, const char* interface, const char* method,
                                const std::function<GVariant*(const std::string& token)>& arguments,
                                std::chrono::milliseconds timeout, std::string& error,
                                GCancellable* cancel) {
  std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
  // GDBus delivers a signal on the context that was the thread's default when it was subscribed,
  // so this push has to come before `subscribe` runs.
  g_main_context_push_thread_default(context.get());
  struct Wait {
    bool done = false;
    Response response;
  } wait;
  const std::string token = new_token();
  std::string path = handle_path(bus, "request", token);
  // Subscribed before the call, so a response that comes at once is not missed.
  auto subscribe = [&](const std::string& object) {
    return g_dbus_connection_signal_subscribe(
        bus, kBusName, "org.freedesktop.portal.Request", "Response", object.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          // The first well-formed response wins; later ones and those of another shape are
          // ignored, and the wait goes on.
          if (w->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
          GVariant* results = nullptr;
          g_variant_get(parameters, "(u@a{sv})", &w->response.code, &results);
          w->response.results.reset(results);
          w->done = true;
        },
        &wait, nullptr);
  };
  guint subscription = subscribe(path);
  guint second = 0;

  // Fixed before the call, so the call's own time counts: with a 30 s timeout and a call taking 5
  // s, 25 s are left for the response.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kBusName, kObjectPath, interface, method, arguments(token), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms(timeout), cancel, &raw);
  Error owned(raw);
  std::optional<Response> result;
  if (reply == nullptr) {
    error = error_text(raw);
  } else {
    const gchar* handle = nullptr;
    // "&o" borrows the string from `reply`, so the path is copied before the reply is released.
    g_variant_get(reply, "(&o)", &handle);
    // Portals older than the handle tokens choose the path themselves.
    if (handle != nullptr && path != handle) {
      path = handle;
      second = subscribe(path);
    }
    g_variant_unref(reply);
    const auto cancelled = [cancel] { return cancel != nullptr && g_cancellable_is_cancelled(cancel); };
    while (!wait.done && !cancelled() && std::chrono::steady_clock::now() < deadline) {
      // Wakes at least every 100 ms to look at the deadline.
      GSource* tick = g_timeout_source_new(100);
      g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context.get());
      g_main_context_iteration(context.get(), TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    // A response that has arrived counts even if the deadline passed or `cancel` was set
    // meanwhile. Codes 1 and 2 are returned here as well, with `error` untouched, so callers must
    // look at the code.
    if (wait.done) {
      result = std::move(wait.response);
    } else {
      error = cancelled() ? "cancelled" : "the desktop did not answer in time";
      // The portal may still be asking the person: the request is withdrawn.
      g_dbus_connection_call(bus, kBusName, path.c_str(), "org.freedesktop.portal.Request",
                             "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                             nullptr, nullptr);
    }
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  if (second != 0) g_dbus_connection_signal_unsubscribe(bus, second);
  // Callbacks of the subscriptions may still be queued on the context; they see `wait` only
  // until it is popped, so the context is drained first.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(context.get());
  return result;
}

}  // namespace talven::linux_platform::portal
