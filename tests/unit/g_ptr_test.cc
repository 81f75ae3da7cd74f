// The GTK platform's owning pointer, on real GLib objects: every path lets go
// of exactly the references it took. A leak shows as an object that is never
// finalized (and in the leak checker); a reference dropped twice shows as one
// finalized too early (and in the address checker).
#include "platform/gtk/g_ptr.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>

namespace vorq::platform::gtk {
namespace {

// A plain GObject that says when it is finalized.
struct Watched {
  GObject* object = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
  bool finalized = false;

  Watched() {
    g_object_weak_ref(object, [](gpointer gone, GObject*) { *static_cast<bool*>(gone) = true; }, &finalized);
  }
};

unsigned refs(GObject* o) { return g_atomic_int_get(&o->ref_count); }

struct Case {
  const char* name;
  // References held while the case's pointers are in place, the test's own
  // one included.
  unsigned held;
  // Is handed the object's creation reference; answers what refs() says
  // while its pointers are in place.
  std::function<unsigned(GObject*)> run;
};

TEST(GPtr, EveryPathLetsGoOfExactlyWhatItTook) {
  const Case cases[] = {
      {"adopting takes over the reference", 2,
       [](GObject* o) {
         GPtr<GObject> p = adopt_ref(o);
         return refs(o);
       }},
      {"a copy takes one more", 3,
       [](GObject* o) {
         GPtr<GObject> p = adopt_ref(o);
         GPtr<GObject> copy = p;
         EXPECT_EQ(copy.get(), o);
         return refs(o);
       }},
      {"a move takes none", 2,
       [](GObject* o) {
         GPtr<GObject> p = adopt_ref(o);
         GPtr<GObject> moved = std::move(p);
         EXPECT_FALSE(p);
         return refs(o);
       }},
      {"assigning over a held object, by copy or by move, drops that one", 3,
       [](GObject* o) {
         GPtr<GObject> p = adopt_ref(o);
         Watched first, second;
         GPtr<GObject> copied = adopt_ref(first.object);
         GPtr<GObject> moved = adopt_ref(second.object);
         copied = p;
         moved = std::move(p);
         EXPECT_TRUE(first.finalized);
         EXPECT_TRUE(second.finalized);
         return refs(o);
       }},
      {"assigning to itself keeps the one reference", 2,
       [](GObject* o) {
         GPtr<GObject> p = adopt_ref(o);
         GPtr<GObject>& same = p;
         p = same;
         p = std::move(same);
         EXPECT_EQ(p.get(), o);
         return refs(o);
       }},
      {"add_ref keeps alive what its creator lets go", 2,
       [](GObject* o) {
         GPtr<GObject> p = add_ref(o);
         g_object_unref(o);
         return refs(o);
       }},
      {"release hands the reference back", 2,
       [](GObject* o) {
         GPtr<GObject> p = adopt_ref(o);
         GObject* back = p.release();
         EXPECT_FALSE(p);
         unsigned n = refs(o);
         g_object_unref(back);
         return n;
       }},
      {"reset drops it at once", 1,
       [](GObject* o) {
         GPtr<GObject> p = adopt_ref(o);
         p.reset();
         return refs(o);
       }},
      {"a map entry moved out, then erased", 2,
       [](GObject* o) {
         std::map<int, GPtr<GObject>> held;
         held[1] = adopt_ref(o);
         GPtr<GObject> taken = std::move(held[1]);
         held.erase(1);
         return refs(o);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w;
    {
      GPtr<GObject> own = add_ref(w.object);
      EXPECT_EQ(c.run(w.object), c.held);
      // The case's pointers are gone: only this one is left.
      EXPECT_EQ(refs(w.object), 1u);
    }
    EXPECT_TRUE(w.finalized);
  }
}

TEST(GPtr, AnOutParameterDropsWhatWasHeldBeforeItIsFilled) {
  GPtr<GError> error = adopt_ref(g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_FAILED, "first"));
  // GLib refuses to set an error over one already set, and would leak the
  // first: out() must let go of it.
  g_set_error_literal(error.out(), G_FILE_ERROR, G_FILE_ERROR_NOENT, "second");
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->message, "second");

  GPtr<char> text = adopt_ref(g_strdup("one"));
  GPtr<char> moved = std::move(text);
  EXPECT_FALSE(text);
  EXPECT_STREQ(moved.get(), "one");
}

}  // namespace
}  // namespace vorq::platform::gtk
