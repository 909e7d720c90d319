// Click-through's input shapes on a real X server, with a window hierarchy built by hand as
// window managers build them: a virtual root, a frame that carries a shape of its own, a
// container, and the client window. The windows stay unmapped, so the test display's own window
// manager leaves them alone (shapes apply to unmapped windows all the same).
#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_window.h"

namespace talven::linux_platform {
namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

class Hierarchy : public testing::Test {
 protected:
  void SetUp() override {
    c = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  }
  void TearDown() override {
    for (auto it = made.rbegin(); it != made.rend(); ++it) xcb_destroy_window(c, *it);
    if (virtual_roots_set) xcb_delete_property(c, root, atom("_NET_VIRTUAL_ROOTS"));
    xcb_flush(c);
    xcb_disconnect(c);
  }
  xcb_window_t make(xcb_window_t parent, std::uint16_t w, std::uint16_t h) {
    const xcb_window_t id = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, parent, 0, 0, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    made.push_back(id);
    return id;
  }
  xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::string(name).size()), name),
            nullptr),
        &std::free);
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  void mark_virtual_root(xcb_window_t w) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_VIRTUAL_ROOTS"),
                        XCB_ATOM_WINDOW, 32, 1, &w);
    virtual_roots_set = true;
  }
  void shape(xcb_window_t w, std::vector<xcb_rectangle_t> rects) {
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, w,
                         0, 0, static_cast<std::uint32_t>(rects.size()), rects.data());
  }
  // The input shape as "x,y wxh" rectangles.
  std::vector<std::string> input_of(xcb_window_t w) {
    Reply<xcb_shape_get_rectangles_reply_t> r(
        xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, w, XCB_SHAPE_SK_INPUT),
                                       nullptr),
        &std::free);
    std::vector<std::string> out;
    if (!r) return {"gone"};
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r.get());
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(r.get()); ++i)
      out.push_back(std::to_string(rects[i].x) + "," + std::to_string(rects[i].y) + " " +
                    std::to_string(rects[i].width) + "x" + std::to_string(rects[i].height));
    return out;
  }
  // Waits until the server has handled what `conn` sent.
  static void sync(xcb_connection_t* conn) {
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  }
  void resize(xcb_window_t w, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t size[] = {width, height};
    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  }

  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::vector<xcb_window_t> made;
  bool virtual_roots_set = false;
};

using Shape = std::vector<std::string>;

TEST_F(Hierarchy, ClickThroughShapesOnlyTheWindowAndItsFrameAndPutsBackWhatWasThere) {
  const xcb_window_t vroot = make(root, 1000, 800);
  mark_virtual_root(vroot);
  const xcb_window_t frame = make(vroot, 320, 340);
  // The manager's own shape on its frame: rounded corners, say.
  shape(frame, {{2, 0, 316, 2}, {0, 2, 320, 338}});
  const xcb_window_t container = make(frame, 300, 300);
  const xcb_window_t client = make(container, 300, 300);
  xcb_flush(c);
  const Shape frame_shape{"2,0 316x2", "0,2 320x338"};
  ASSERT_EQ(input_of(frame), frame_shape);

  X11Windows windows;
  struct Case {
    xcb_window_t window;
    Shape through;  // while clicks pass through
    Shape after;    // once switched off
  } cases[] = {
      {client, {}, {"0,0 300x300"}},
      {container, {"0,0 300x300"}, {"0,0 300x300"}},
      {frame, {}, frame_shape},
      {vroot, {"0,0 1000x800"}, {"0,0 1000x800"}},
  };
  ASSERT_TRUE(windows.set_input_passthrough(client, true));
  // Twice on must not save the emptied shape as the one to put back.
  ASSERT_TRUE(windows.set_input_passthrough(client, true));
  for (const Case& k : cases) EXPECT_EQ(input_of(k.window), k.through) << k.window;
  ASSERT_TRUE(windows.set_input_passthrough(client, false));
  for (const Case& k : cases) EXPECT_EQ(input_of(k.window), k.after) << k.window;

  // The client's default shape came back as no shape: it still follows the window's size.
  resize(client, 200, 150);
  xcb_flush(c);
  EXPECT_EQ(input_of(client), Shape{"0,0 200x150"});
}

TEST_F(Hierarchy, AWindowWithoutAFrameIsItsOwnTopLevel) {
  const xcb_window_t client = make(root, 300, 300);
  const xcb_window_t sibling = make(root, 400, 400);
  xcb_flush(c);
  X11Windows windows;
  ASSERT_TRUE(windows.set_input_passthrough(client, true));
  EXPECT_EQ(input_of(client), Shape{});
  EXPECT_EQ(input_of(sibling), Shape{"0,0 400x400"});
  ASSERT_TRUE(windows.set_input_passthrough(client, false));
  EXPECT_EQ(input_of(client), Shape{"0,0 300x300"});
  // Off without having been on changes nothing; a window that is gone reports failure.
  EXPECT_TRUE(windows.set_input_passthrough(sibling, false));
  EXPECT_EQ(input_of(sibling), Shape{"0,0 400x400"});
  EXPECT_FALSE(windows.set_input_passthrough(0x7ffffff, true));
}

// A compositing manager is known by its owning the _NET_WM_CM_S<screen> selection, as EWMH has
// it; this test takes the part of one.
TEST_F(Hierarchy, ACompositingManagerIsSeenWhileItOwnsItsSelection) {
  X11Windows windows;
  if (windows.compositing()) GTEST_SKIP() << "a compositing manager runs on the test display";
  int screen = 0;
  xcb_connection_t* own = xcb_connect(nullptr, &screen);
  ASSERT_EQ(xcb_connection_has_error(own), 0);
  const xcb_window_t manager = xcb_generate_id(own);
  xcb_create_window(own, XCB_COPY_FROM_PARENT, manager, root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  // The selection of another screen does not count.
  xcb_set_selection_owner(own, manager, atom("_NET_WM_CM_S99"), XCB_CURRENT_TIME);
  sync(own);
  EXPECT_FALSE(windows.compositing());
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
  xcb_set_selection_owner(own, manager, atom(name.c_str()), XCB_CURRENT_TIME);
  sync(own);
  EXPECT_TRUE(windows.compositing());
  // The manager ends: its selection has no owner any more.
  xcb_disconnect(own);
  bool still = true;
  for (int i = 0; i < 200 && still; ++i) {
    still = windows.compositing();
    if (still) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(still);
}

}  // namespace
}  // namespace talven::linux_platform
