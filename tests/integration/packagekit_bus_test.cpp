// The PackageKit adapter when the system bus goes away under it: a private dbus-daemon stands in
// for the system bus, and a PackageKit of the test's own on it takes the refresh and never
// finishes it. When the daemon then ends, the check fails at once, and the program goes on (GLib's
// shared connection would otherwise raise SIGTERM in it).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/linux/packagekit_updates.h"

extern char** environ;

namespace talven::linux_platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.PackageKit">
    <method name="CreateTransaction"><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.PackageKit.Transaction">
    <method name="SetHints"><arg type="as" direction="in"/></method>
    <method name="RefreshCache"><arg type="b" direction="in"/></method>
    <method name="GetUpdates"><arg type="t" direction="in"/></method>
  </interface>
</node>)";

// A dbus-daemon of its own, at a socket in a temporary folder.
class PrivateBus {
 public:
  PrivateBus() {
    char folder[] = "/tmp/talven-pk-bus.XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    dir_ = folder;
    socket_ = dir_ / "bus";
    address_ = "unix:path=" + socket_.string();
    const std::string listen = "--address=" + address_;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(),
                          nullptr};
    if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char* const*>(argv),
                       environ) != 0)
      pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0 && !fs::exists(socket_); ++i)
      std::this_thread::sleep_for(50ms);
  }
  ~PrivateBus() {
    end();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool up() const { return pid_ > 0 && fs::exists(socket_); }
  const std::string& address() const { return address_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  fs::path dir_, socket_;
  std::string address_;
  pid_t pid_ = -1;
};

// PackageKit as far as a refresh goes: it takes every call, sends no Finished, and, once the
// refresh is asked for, says so through `refresh_asked`.
class SilentPackageKit {
 public:
  explicit SilentPackageKit(const std::string& address) : thread_([this, address] { run(address); }) {
    for (int i = 0; i < 200 && !ready_.load() && !failed_.load(); ++i)
      std::this_thread::sleep_for(25ms);
  }
  ~SilentPackageKit() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() const { return ready_.load(); }
  std::atomic<bool> refresh_asked{false};

 private:
  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (bus != nullptr && info != nullptr) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<SilentPackageKit*>(data);
            const std::string name = method;
            if (name == "CreateTransaction") {
              g_dbus_method_invocation_return_value(invocation,
                                                    g_variant_new("(o)", "/test/transaction"));
              return;
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (name == "RefreshCache") self->refresh_asked.store(true);
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/PackageKit", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_connection_register_object(bus, "/test/transaction", info->interfaces[1], &vtable,
                                        this, nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.PackageKit", 0u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned != nullptr) {
        g_variant_unref(owned);
        loop_ = g_main_loop_new(context, FALSE);
        ready_.store(true);
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
      }
    }
    if (!ready_.load()) failed_.store(true);
    if (error != nullptr) g_error_free(error);
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (bus != nullptr) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::atomic<GMainLoop*> loop_{nullptr};
  std::atomic<bool> ready_{false}, failed_{false};
  std::thread thread_;
};

TEST(PackageKitBus, TheBusGoingAwayFailsTheCheckAndNotTheProgram) {
  PrivateBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  SilentPackageKit packagekit(bus.address());
  ASSERT_TRUE(packagekit.ready());

  PackageKitUpdates::Settings settings;
  settings.program = "/usr/bin/talven";
  settings.repository = "http://www.talven.localhost:1/apt";
  // Long enough that waiting it out would show.
  settings.refresh_timeout = 60s;
  PackageKitUpdates updates(settings);

  std::thread ender([&] {
    for (int i = 0; i < 400 && !packagekit.refresh_asked.load(); ++i)
      std::this_thread::sleep_for(25ms);
    bus.end();
  });
  const auto begun = std::chrono::steady_clock::now();
  const auto found = updates.find_update(std::stop_token());
  const auto took = std::chrono::steady_clock::now() - begun;
  ender.join();
  ASSERT_TRUE(packagekit.refresh_asked.load()) << "the refresh never reached PackageKit";
  const auto* failure = std::get_if<PackageFailure>(&found);
  ASSERT_NE(failure, nullptr) << "a check over a closed bus found something";
  EXPECT_EQ(failure->kind, PackageFailureKind::NoPackageManager) << failure->detail;
  EXPECT_LT(took, 20s);
  // The connection tells of its end on the main context, which the program's event loop runs
  // (Qt's, on GLib's): that is where it would raise SIGTERM.
  const auto settle = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < settle) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(10ms);
  }

  // Later checks, with no bus at all, fail as quickly.
  const auto again_begun = std::chrono::steady_clock::now();
  const auto again = updates.find_update(std::stop_token());
  EXPECT_LT(std::chrono::steady_clock::now() - again_begun, 20s);
  ASSERT_TRUE(std::holds_alternative<PackageFailure>(again));
  EXPECT_EQ(std::get<PackageFailure>(again).kind, PackageFailureKind::NoPackageManager);
}

}  // namespace
}  // namespace talven::linux_platform
