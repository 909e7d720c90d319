/*
 * Gathers hot key registrations on the UI thread, binds them together on a worker thread and sends
 * key events back to the UI thread. add() fills `bindings` and posts start(), which launches
 * run(); that makes a portal session, subscribes to its signals, lists what is already bound, asks
 * for a binding if something is missing, then loops until the destructor stops it. `mutex` guards
 * the bindings, the state flags and the session path, which both threads use. `bus` needs no lock,
 * as it is settled before the worker starts and only read afterwards.
 */
#include "platform/linux/portal_shortcuts.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/xdg_portal.h"

namespace talven::linux_platform {

namespace {
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// How long the first registration waits for the bus to say whether the portal exists (a portal
// started on demand may take a moment).
constexpr std::chrono::seconds kProbeTimeout{5};

struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
}  // namespace

// The spelling has to stay the same from one program start to the next: run() looks for these ids
// among those the desktop remembers, and a changed one would count as unbound and bring the
// question up again.
std::string portal_shortcut_id(const Shortcut& s) {
  std::string id;
  if (s.ctrl) id += "ctrl-";
  if (s.shift) id += "shift-";
  if (s.alt) id += "alt-";
  return id + static_cast<char>(std::tolower(static_cast<unsigned char>(s.key)));
}

// Only a suggestion to the desktop, which may settle on other keys. Signals are therefore matched
// by id and never by trigger.
std::string portal_trigger(const Shortcut& s) {
  std::string trigger;
  if (s.ctrl) trigger += "CTRL+";
  if (s.shift) trigger += "SHIFT+";
  if (s.alt) trigger += "ALT+";
  return trigger + static_cast<char>(std::tolower(static_cast<unsigned char>(s.key)));
}

struct PortalShortcuts::Impl {
  struct Binding {
    Shortcut shortcut;
    std::string id;
    std::function<void(const Shortcut&, KeyState)> handler;
  };

  Impl(UiThread& ui_thread, std::function<void(const std::string&)> say_line,
       std::chrono::milliseconds timeout)
      : ui(ui_thread), say(std::move(say_line)), answer_timeout(timeout) {}

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      g_cancellable_cancel(cancel);
      // A wake-up stays pending until the worker's next poll, so it is not lost when the worker
      // is between its look at `stopping` and its wait.
      if (worker_context) g_main_context_wakeup(worker_context);
    }
    // Joined with the mutex released, because run() needs it to see `stopping`; holding it here
    // would deadlock. `cancel` is released afterwards, since the worker uses it until it ends.
    if (worker.joinable()) worker.join();
    g_object_unref(cancel);
  }

  // Thread: UI.
  std::optional<std::string> add(const Shortcut& s,
                                 std::function<void(const Shortcut&, KeyState)> handler) {
    const std::string name = shortcut_name(s);
    // Ids and triggers are built from one ASCII letter, so digits and function keys are refused
    // here.
    if (s.key < 'A' || s.key > 'Z') return "unsupported key " + name;
    // The bus is asked once, by the first registration, which may block the UI thread for the
    // probe's timeout. A failure is kept in `absent`, so later registrations fail at once with the
    // same reason.
    if (!probed) {
      probed = true;
      std::string why;
      bus = portal::session_bus(why);
      if (bus && !portal::interface_version(bus.get(), kInterface, kProbeTimeout, why)) bus.reset();
      if (!bus) absent = "the desktop offers no global shortcuts (" + why + ")";
    }
    if (absent) return name + ": " + *absent;
    std::lock_guard lock(mutex);
    // run() works from a copy of `bindings`, so an entry added now would never be sent to the
    // desktop.
    if (started) return name + ": registered after the desktop bound the others";
    bindings.push_back({s, portal_shortcut_id(s), std::move(handler)});
    // With three registrations in one turn, the first posts start() and the other two only add to
    // the list.
    if (!scheduled) {
      scheduled = true;
      // The other registrations of this turn come first, so one request binds them all.
      ui.post([this] { start(); });
    }
    return std::nullopt;
  }

  // Thread: UI.
  void start() {
    std::lock_guard lock(mutex);
    if (started || stopping) return;
    // Set under the lock before the thread exists, so no registration can slip in between the
    // decision to start and the worker's copy.
    started = true;
    worker = std::thread([this] { run(); });
  }

  // The adapter's thread: makes the session, binds, then delivers activations until stopped.
  void run() {
    std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
    // GDBus delivers a signal to the context that was the thread's default when it was subscribed
    // to. Pushing this one first makes the callbacks run on this thread, inside the loop below.
    g_main_context_push_thread_default(context.get());
    std::vector<Binding> wanted;
    {
      std::lock_guard lock(mutex);
      // A copy lets the long waits for the desktop go on without the mutex, and lets quitting
      // clear `wanted` while `bindings` stays whole for deliver().
      wanted = bindings;
      worker_context = context.get();
    }
    GDBusConnection* connection = bus.get();
    std::string why;
    std::string session;
    const std::string session_token = portal::new_token();
    const auto made = portal::request(
        connection, kInterface, "CreateSession",
        [&](const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                g_variant_new_string(session_token.c_str()));
          return g_variant_new("(a{sv})", &options);
        },
        answer_timeout, why, cancel);
    const gchar* handle = nullptr;
    // The handle arrives as a plain string. It is checked to be an object path because the later
    // requests pack it as type "o", which GVariant does not accept for other text.
    if (made && made->code == 0 && made->results &&
        g_variant_lookup(made->results.get(), "session_handle", "&s", &handle) &&
        g_variant_is_object_path(handle))
      session = handle;
    if (session.empty()) {
      if (why.empty()) why = "the desktop made no shortcut session";
      // When the program is quitting, the failure comes from its own cancel request, so nothing is
      // said about the combinations.
      if (g_cancellable_is_cancelled(cancel)) wanted.clear();
      for (const Binding& b : wanted) say(shortcut_name(b.shortcut) + ": " + why);
      g_main_context_pop_thread_default(context.get());
      return;
    }

    // Activations of this session, from now on.
    const auto subscribe = [&](const char* member, bool pressed) {
      return g_dbus_connection_signal_subscribe(
          connection, portal::kBusName, kInterface, member, portal::kObjectPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          pressed ? &Impl::on_activated : &Impl::on_deactivated, this, nullptr);
    };
    {
      std::lock_guard lock(mutex);
      // deliver() drops signals whose session differs from this path, so it is filled in before
      // the subscriptions are made.
      session_path = session;
    }
    // Subscribed before the binding is asked for, so a key pressed right after the desktop agrees
    // is not missed.
    const guint activated = subscribe("Activated", true);
    const guint deactivated = subscribe("Deactivated", false);

    // The ids in a reply's "shortcuts" (ListShortcuts and BindShortcuts answer alike).
    const auto ids_of = [](const portal::Response& answer) {
      std::vector<std::string> ids;
      if (answer.code != 0 || !answer.results) return ids;
      GVariant* list = g_variant_lookup_value(answer.results.get(), "shortcuts",
                                              G_VARIANT_TYPE("a(sa{sv})"));
      if (list == nullptr) return ids;
      GVariantIter iter;
      g_variant_iter_init(&iter, list);
      const gchar* id = nullptr;
      GVariant* details = nullptr;
      // "&s" borrows the id from the list, hence the copy, while "@a{sv}" hands over a new
      // reference that must be dropped in each round.
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
        ids.emplace_back(id);
        g_variant_unref(details);
      }
      g_variant_unref(list);
      return ids;
    };
    // One missing id is enough to ask for the whole set: if "ctrl-shift-o" is listed but
    // "ctrl-shift-m" is not, the request carries both.
    const auto all_in = [&](const std::vector<std::string>& ids) {
      return std::all_of(wanted.begin(), wanted.end(), [&](const Binding& b) {
        return std::find(ids.begin(), ids.end(), b.id) != ids.end();
      });
    };

    // A desktop keeps what the person chose for this program: when it already binds every
    // combination, asking again would put its question up at every start.
    std::vector<std::string> granted;
    const auto listed = portal::request(
        connection, kInterface, "ListShortcuts",
        [&](const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          return g_variant_new("(oa{sv})", session.c_str(), &options);
        },
        answer_timeout, why, cancel);
    if (listed) granted = ids_of(*listed);
    // A failed listing only means that binding is tried. Its error text is dropped so that it is
    // not later given as the reason for an unbound combination.
    why.clear();
    if (!all_in(granted) && !g_cancellable_is_cancelled(cancel)) {
      const auto bound = portal::request(
          connection, kInterface, "BindShortcuts",
          [&](const std::string& token) {
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
            for (const Binding& b : wanted) {
              GVariantBuilder details;
              g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
              g_variant_builder_add(&details, "{sv}", "description",
                                    g_variant_new_string(shortcut_name(b.shortcut).c_str()));
              g_variant_builder_add(&details, "{sv}", "preferred_trigger",
                                    g_variant_new_string(portal_trigger(b.shortcut).c_str()));
              // Adding a builder as "a{sv}" finishes and clears it, so each round can set up a
              // fresh `details` without cleanup.
              g_variant_builder_add(&list, "(sa{sv})", b.id.c_str(), &details);
            }
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&options, "{sv}", "handle_token",
                                  g_variant_new_string(token.c_str()));
            return g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", &options);
          },
          answer_timeout, why, cancel);
      // The binding's answer replaces the listing instead of adding to it, so a combination listed
      // earlier but absent from the answer is reported as unbound.
      granted.clear();
      if (bound && bound->code == 0) granted = ids_of(*bound);
      else if (bound) why = bound->code == 1 ? "the person declined it" : "the desktop refused it";
    }
    if (g_cancellable_is_cancelled(cancel)) wanted.clear();
    // Checked one by one, as the desktop may bind some combinations and leave out others even when
    // the request succeeds.
    for (const Binding& b : wanted)
      if (std::find(granted.begin(), granted.end(), b.id) == granted.end())
        say(shortcut_name(b.shortcut) + ": " +
            (why.empty() ? std::string("the desktop did not bind it") : why));

    while (true) {
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      // Sleeps until a signal or the destructor's wake-up. The mutex is released first because
      // deliver() runs inside this call and locks it; holding it would deadlock.
      g_main_context_iteration(context.get(), TRUE);
    }
    // Subscriptions end before the session closes. The close call gets no `cancel`, which is
    // already cancelled by now and would fail it at once; its limit of one second bounds how long
    // the destructor waits on it.
    g_dbus_connection_signal_unsubscribe(connection, activated);
    g_dbus_connection_signal_unsubscribe(connection, deactivated);
    // Ending the session gives the combinations back to the desktop.
    g_dbus_connection_call_sync(connection, portal::kBusName, session.c_str(),
                                "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    // Runs what is already queued for this context, without waiting for more, before the thread
    // gives the context up.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    {
      std::lock_guard lock(mutex);
      worker_context = nullptr;
    }
    g_main_context_pop_thread_default(context.get());
  }

  static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar*, GVariant* parameters, gpointer data) {
    static_cast<Impl*>(data)->deliver(parameters, KeyState::Pressed);
  }
  static void on_deactivated(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer data) {
    static_cast<Impl*>(data)->deliver(parameters, KeyState::Released);
  }

  // The adapter's thread.
  void deliver(GVariant* parameters, KeyState state) {
    // g_variant_get requires the value to fit its format string, so a signal of another shape is
    // dropped before it is unpacked.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    std::lock_guard lock(mutex);
    if (session_path != session) return;
    for (const Binding& b : bindings)
      if (b.id == id) {
        // The handler and shortcut are copied into the posted call, so it uses neither this object
        // nor the mutex when it runs on the UI thread. An id that matches no binding is ignored.
        ui.post([handler = b.handler, shortcut = b.shortcut, state] { handler(shortcut, state); });
        return;
      }
  }

  UiThread& ui;
  std::function<void(const std::string&)> say;
  // Given afresh to each request in run(), so making the session, listing and binding may each
  // take this long.
  std::chrono::milliseconds answer_timeout;
  // UI thread only, before the worker starts.
  bool probed = false;
  std::optional<std::string> absent;
  portal::Bus bus;

  std::mutex mutex;
  std::vector<Binding> bindings;
  // Each flag goes from false to true once and is never reset, so there is one worker and one
  // binding round for the object's life.
  bool scheduled = false, started = false, stopping = false;
  std::string session_path;
  // The worker's own context while it runs; the destructor wakes it.
  GMainContext* worker_context = nullptr;
  // Ends a wait for the desktop's answer when the program quits.
  GCancellable* cancel = g_cancellable_new();
  // Stays empty when nothing was registered or start() never ran, which is why the destructor asks
  // whether it can be joined.
  std::thread worker;
};

PortalShortcuts::PortalShortcuts(UiThread& ui, std::function<void(const std::string&)> say,
                                 std::chrono::milliseconds answer_timeout)
    : impl_(std::make_unique<Impl>(ui, std::move(say), answer_timeout)) {}

// Defined where Impl is complete, as unique_ptr needs the full type to delete it.
PortalShortcuts::~PortalShortcuts() = default;

std::optional<std::string> PortalShortcuts::register_shortcut(
    const Shortcut& shortcut, std::function<void(const Shortcut&, KeyState)> handler) {
  return impl_->add(shortcut, std::move(handler));
}

}  // namespace talven::linux_platform
