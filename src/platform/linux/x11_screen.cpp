#include "platform/linux/x11_screen.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace talven::linux_platform {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> reply(T* raw) {
  return Reply<T>(raw, &std::free);
}

std::string x_error(const char* what, const xcb_generic_error_t* error) {
  return std::string(what) + " failed (X error " +
         std::to_string(error ? error->error_code : 0) + ")";
}

// The root window's pixels must be 32 bits in the order blue, green, red, x.
bool bgrx_format(xcb_connection_t* c, const xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  if (screen->root_depth != 24 && screen->root_depth != 32) return false;
  auto it = xcb_setup_pixmap_formats_iterator(setup);
  for (; it.rem; xcb_format_next(&it))
    if (it.data->depth == screen->root_depth) return it.data->bits_per_pixel == 32;
  return false;
}

// A System V shared memory segment, removed at once so that it cannot outlive the process.
struct SharedSegment {
  explicit SharedSegment(std::size_t size) {
    id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return;
    void* at = shmat(id, nullptr, 0);
    shmctl(id, IPC_RMID, nullptr);
    if (at != reinterpret_cast<void*>(-1)) data = static_cast<std::uint8_t*>(at);
  }
  ~SharedSegment() {
    if (data != nullptr) shmdt(data);
  }
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;
  int id = -1;
  std::uint8_t* data = nullptr;
};

// The segment the server writes pictures into, kept attached from one grab to the next: a fresh
// segment per picture costs more than the copy it saves (at 4K the server and this process each
// fault in 33 MB of new pages, about 40 ms on a quiet machine), so the memory of one picture is
// kept instead, from the first picture on.
struct KeptSegment {
  std::unique_ptr<SharedSegment> memory;
  xcb_shm_seg_t seg = 0;
  std::size_t size = 0;
};

// The grab through MIT-SHM; none when the server cannot share memory with this process (a
// remote display), and the caller falls back to the plain request.
std::optional<Image> grab_shared(xcb_connection_t* c, KeptSegment& kept, xcb_window_t root,
                                 const Rect& area, std::size_t bytes) {
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (shm == nullptr || !shm->present) return std::nullopt;
  if (!kept.memory || kept.size < bytes) {
    if (kept.memory) xcb_shm_detach(c, kept.seg);
    kept = {};
    auto memory = std::make_unique<SharedSegment>(bytes);
    if (memory->data == nullptr) return std::nullopt;
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    // Writable: the server writes the picture into the segment, and answers a GetImage into a
    // segment attached read-only with BadAccess.
    if (auto* error = xcb_request_check(
            c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(memory->id), 0))) {
      std::free(error);
      return std::nullopt;
    }
    kept = {std::move(memory), seg, bytes};
  }
  xcb_generic_error_t* error = nullptr;
  auto got = reply(xcb_shm_get_image_reply(
      c,
      xcb_shm_get_image(c, root, static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                        static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height),
                        ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, kept.seg, 0),
      &error));
  std::free(error);
  if (!got || got->size < bytes) return std::nullopt;
  Image image{static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height), {}};
  image.bgrx.assign(kept.memory->data, kept.memory->data + bytes);
  return image;
}

}  // namespace

struct X11Screens::Connection {
  Connection() : c(xcb_connect(nullptr, &screen_number)) {}
  ~Connection() {
    xcb_disconnect(c);
    segment = {};
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return xcb_connection_has_error(c) == 0; }
  xcb_screen_t* screen() const {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
  }
  int screen_number = 0;
  xcb_connection_t* c;
  // The server lets go of the segment when the connection closes; the memory goes after it.
  KeptSegment segment;
};

X11Screens::X11Screens() = default;
X11Screens::~X11Screens() = default;

X11Screens::Connection* X11Screens::connection() {
  // One connection for every call, opened again when the server dropped it: connecting anew per
  // picture costs a setup round trip each time, and a server refuses connections that come and
  // go quickly (Xvfb does after a few dozen fast grabs).
  if (!connection_ || !connection_->ok()) connection_ = std::make_unique<Connection>();
  if (!connection_->ok()) return nullptr;
  // Errors of requests nobody waits for (a detach) arrive as events; none are wanted here.
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_->c)) std::free(event);
  return connection_.get();
}

std::optional<std::vector<Monitor>> X11Screens::monitors(std::string& error) {
  std::lock_guard lock(mutex_);
  Connection* link = connection();
  if (link == nullptr) {
    error = "cannot connect to the X display";
    return std::nullopt;
  }
  Connection& conn = *link;
  xcb_screen_t* screen = conn.screen();
  if (screen == nullptr) return std::vector<Monitor>{};
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn.c, &xcb_randr_id);
  if (randr == nullptr || !randr->present) {
    // Without RandR the root window is the one screen there is.
    const Rect all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
    return std::vector<Monitor>{{all, all, 1.0, true}};
  }
  xcb_generic_error_t* x_err = nullptr;
  auto got = reply(xcb_randr_get_monitors_reply(
      conn.c, xcb_randr_get_monitors(conn.c, screen->root, 1), &x_err));
  if (!got) {
    error = x_error("RandR monitor list", x_err);
    std::free(x_err);
    return std::nullopt;
  }
  std::vector<Monitor> list;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(got.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    const Rect bounds{it.data->x, it.data->y, it.data->width, it.data->height};
    list.push_back({bounds, bounds, 1.0, it.data->primary != 0});
  }
  return list;
}

std::optional<Image> X11Screens::grab(const Rect& area, std::string& error) {
  if (area.width <= 0 || area.height <= 0 || area.width > 32767 || area.height > 32767) {
    error = "no screen found";
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  Connection* link = connection();
  if (link == nullptr) {
    error = "cannot connect to the X display";
    return std::nullopt;
  }
  Connection& conn = *link;
  xcb_screen_t* screen = conn.screen();
  if (screen == nullptr) {
    error = "no screen found";
    return std::nullopt;
  }
  if (!bgrx_format(conn.c, screen)) {
    error = "Get RGBA data failed";
    return std::nullopt;
  }
  const std::size_t bytes = static_cast<std::size_t>(area.width) * area.height * 4;
  if (auto image = grab_shared(conn.c, conn.segment, screen->root, area, bytes)) {
    shared_grabs_.fetch_add(1, std::memory_order_relaxed);
    return image;
  }

  xcb_generic_error_t* x_err = nullptr;
  auto got = reply(xcb_get_image_reply(
      conn.c,
      xcb_get_image(conn.c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                    static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                    static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height),
                    ~0u),
      &x_err));
  if (!got) {
    error = x_error("screen grab", x_err);
    std::free(x_err);
    return std::nullopt;
  }
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(got.get()));
  if (length < bytes) {
    error = "Get RGBA data failed";
    return std::nullopt;
  }
  const std::uint8_t* data = xcb_get_image_data(got.get());
  Image image{static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height), {}};
  image.bgrx.assign(data, data + bytes);
  return image;
}

}  // namespace talven::linux_platform
