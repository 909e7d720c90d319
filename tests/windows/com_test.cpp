#include "platform/windows/com.h"

#include <gtest/gtest.h>
#include <objidl.h>
#include <shlwapi.h>

namespace {

// COM interfaces have no virtual destructor: Release deletes the object as what it is.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// An IUnknown that starts with the one reference `new` hands over and says when it is freed.
class Counted final : public IUnknown {
 public:
  explicit Counted(bool& freed) : freed_(freed) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      freed_ = true;
      delete this;
    }
    return left;
  }

 private:
  bool& freed_;
  ULONG refs_ = 1;
};

TEST(ComAdopt, TheLastHolderFreesANewObject) {
  bool freed = false;
  {
    auto held = talven::windows::adopt<IUnknown>(new Counted(freed));
    auto copy = held;
    held.Reset();
    EXPECT_FALSE(freed);
  }
  EXPECT_TRUE(freed);
}

TEST(ComAdopt, TakesACreatedStreamsOnlyReference) {
  const BYTE bytes[] = {1, 2, 3};
  auto stream = talven::windows::adopt(SHCreateMemStream(bytes, sizeof bytes));
  ASSERT_TRUE(stream);
  // One reference held here: an extra one would leave the stream alive after the last holder.
  stream->AddRef();
  EXPECT_EQ(stream->Release(), 1u);
}

}  // namespace
