// The one owning pointer of the GTK platform for GLib references that live in
// members, containers and lambda captures. Scopes that only borrow a result
// for a few lines use GLib's g_autoptr/g_autofree instead.
//
// A GPtr holds one reference and drops it when it goes; copying takes another
// reference, so a copied capture keeps the object alive exactly as long as the
// copy. Types without a reference count (strings, errors) can only be moved.
#pragma once

#include <glib-object.h>

#include <type_traits>
#include <utility>

namespace vorq::platform::gtk {

// How a type is referenced and released. GObject types use the default;
// other GLib types name their own functions below.
template <class T>
struct GPtrTraits {
  static T* ref(T* p) { return static_cast<T*>(g_object_ref(p)); }
  static void unref(T* p) { g_object_unref(p); }
};
template <>
struct GPtrTraits<GBytes> {
  static GBytes* ref(GBytes* p) { return g_bytes_ref(p); }
  static void unref(GBytes* p) { g_bytes_unref(p); }
};
template <>
struct GPtrTraits<GVariant> {
  static GVariant* ref(GVariant* p) { return g_variant_ref(p); }
  static void unref(GVariant* p) { g_variant_unref(p); }
};
template <>
struct GPtrTraits<GError> {
  static void unref(GError* p) { g_error_free(p); }
};
template <>
struct GPtrTraits<char> {
  static void unref(char* p) { g_free(p); }
};

template <class T, class = void>
inline constexpr bool kCountsReferences = false;
template <class T>
inline constexpr bool kCountsReferences<T, std::void_t<decltype(GPtrTraits<T>::ref(nullptr))>> = true;

template <class T>
class GPtr {
 public:
  GPtr() = default;
  GPtr(std::nullptr_t) {}

  // Takes over a reference the caller owns (a `_new` or transfer-full result).
  static GPtr adopt(T* p) {
    GPtr out;
    out.p_ = p;
    return out;
  }
  // Takes a new reference to an object someone else owns (transfer-none).
  static GPtr ref(T* p)
    requires kCountsReferences<T>
  {
    return adopt(p ? GPtrTraits<T>::ref(p) : nullptr);
  }

  GPtr(const GPtr& other)
    requires kCountsReferences<T>
      : p_(other.p_ ? GPtrTraits<T>::ref(other.p_) : nullptr) {}
  GPtr& operator=(const GPtr& other)
    requires kCountsReferences<T>
  {
    if (this != &other) *this = GPtr(other);
    return *this;
  }
  GPtr(GPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  GPtr& operator=(GPtr&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ~GPtr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Gives up the reference to the caller (for transfer-full arguments).
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  // Drops the held reference and takes over `p`'s, if any.
  void reset(T* p = nullptr) {
    if (T* old = std::exchange(p_, p)) GPtrTraits<T>::unref(old);
  }
  // For out-parameters such as `GError**`: drops what is held first.
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// The pair read the GLib way: adopt_ref takes over a reference the caller
// already owns and adds none (as g_object_take_ref does); add_ref takes one of
// its own (as g_object_ref does), for a pointer only lent to the caller.
template <class T>
GPtr<T> adopt_ref(T* p) {
  return GPtr<T>::adopt(p);
}
template <class T>
GPtr<T> add_ref(T* p) {
  return GPtr<T>::ref(p);
}

}  // namespace vorq::platform::gtk
