// Small owners for GLib resources, in the spirit of g_autoptr: each releases
// what it holds with the matching GLib free function. Ownership passes back
// to C with an explicit release().
#pragma once

#include <glib-object.h>

#include <memory>

namespace addon_manager {

template <auto Free>
struct Releaser
{
  template <typename T>
  void operator() (T *p) const noexcept
  {
    Free (p);
  }
};

template <typename T, auto Free>
using Owned = std::unique_ptr<T, Releaser<Free>>;

using VariantPtr = Owned<GVariant, g_variant_unref>;
using ErrorPtr = Owned<GError, g_error_free>;
using CharsPtr = Owned<gchar, g_free>;
using StrvPtr = Owned<gchar *, g_strfreev>;

template <typename T>
using ObjectPtr = Owned<T, g_object_unref>;

// Adapts an owner to a C out-parameter (T **): whatever the callee stores
// is adopted by the owner when the adaptor goes away, at the end of the
// full expression.
template <typename Ptr>
class OutPtr
{
public:
  explicit OutPtr (Ptr &owner) noexcept : owner_ (owner) {}
  OutPtr (const OutPtr &) = delete;
  OutPtr &operator= (const OutPtr &) = delete;
  ~OutPtr () { owner_.reset (raw_); }

  operator typename Ptr::pointer * () noexcept { return &raw_; }

private:
  Ptr &owner_;
  typename Ptr::pointer raw_ = nullptr;
};

template <typename Ptr>
[[nodiscard]] OutPtr<Ptr>
out_ptr (Ptr &owner) noexcept
{
  return OutPtr<Ptr> (owner);
}

// A GValue that unsets itself. Zero-filled until init().
class Value
{
public:
  Value () noexcept = default;
  explicit Value (GType type) noexcept { g_value_init (&value_, type); }
  Value (const Value &) = delete;
  Value &operator= (const Value &) = delete;
  ~Value () { reset (); }

  void reset () noexcept
  {
    if (G_IS_VALUE (&value_))
      g_value_unset (&value_);
  }

  GValue *get () noexcept { return &value_; }
  const GValue *get () const noexcept { return &value_; }

private:
  GValue value_ = G_VALUE_INIT;
};

} // namespace addon_manager
