/*
 * Tests how a reference-counted object ends its life. It starts with one reference, and the
 * release that brings the count to zero either deletes it or, if a release callback is set, hands
 * it to that callback. The callback tests use objects on the stack, which is possible only because
 * the callback takes the place of the delete.
 */
#include <gtest/gtest.h>

#include "DataBaseTestTypes.h"
#include <nalto/ManagedData.h>
#include "TraceCapture.h"

using namespace nalto;

namespace {

using namespace database_test;

// The log is its own context: Fn finds it again through the context pointer, so the tests need no
// global state.
struct CallbackLog {
  int calls = 0;
  ManagedData* object = nullptr;
  void* context = nullptr;
  static void Fn(ManagedData* object, void* context) {
    auto* log = static_cast<CallbackLog*>(context);
    ++log->calls;
    log->object = object;
    log->context = context;
  }
  static void Other(ManagedData*, void*) {}
};

TEST(ManagedDataTest, CountsReferencesAndDeletesOnLastReleaseWithoutCallback) {
  // Other tests may already have destroyed objects, so only the change in this counter is
  // meaningful.
  int destroyedBefore = g_destroyed.load();
  auto* obj = new ObjA(4);
  EXPECT_EQ(obj->GetRefCount(), 1);
  obj->AddRef();
  obj->AddRef();
  EXPECT_EQ(obj->GetRefCount(), 3);
  obj->Release();
  obj->Release();
  EXPECT_EQ(obj->GetRefCount(), 1);
  EXPECT_EQ(g_destroyed.load(), destroyedBefore);
  obj->Release();  // deletes; ASan reports any later touch
  EXPECT_EQ(g_destroyed.load(), destroyedBefore + 1);
}

TEST(ManagedDataTest, LastReleaseHandsObjectToCallbackInsteadOfDeleting) {
  CallbackLog log;
  ObjA obj(4);
  EXPECT_EQ(obj.SetReleaseCallback(&CallbackLog::Fn, &log), nullptr);
  obj.AddRef();
  obj.Release();
  EXPECT_EQ(log.calls, 0);
  obj.Release();
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.object, &obj);
  EXPECT_EQ(log.context, &log);
  EXPECT_EQ(obj.GetRefCount(), 0);
  // The previous callback comes back when another is set.
  EXPECT_EQ(obj.SetReleaseCallback(&CallbackLog::Other, nullptr), &CallbackLog::Fn);
}

TEST(ManagedDataTest, ReleaseAtZeroWarnsAndChangesNothing) {
  CallbackLog log;
  ObjA obj(4);
  obj.SetReleaseCallback(&CallbackLog::Fn, &log);
  obj.Release();
  ASSERT_EQ(log.calls, 1);
  TraceCapture trace;
  obj.Release();
  obj.Release();
  EXPECT_EQ(log.calls, 1) << "a released object must not be handed back again";
  EXPECT_EQ(obj.GetRefCount(), 0);
  EXPECT_EQ(trace.Count("*** Warning: Releasing an object with a 0 ref count\n"), 2);
}

}  // namespace
