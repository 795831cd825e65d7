/**
 * @file
 * @brief RAII owners of GLib resources.
 *
 * Small owners in the spirit of g_autoptr: each releases what it holds with
 * the matching GLib free function. Ownership passes back to C with an
 * explicit release(). They are the one kind of owner the C++ API uses, and
 * this header needs nothing but GObject, so a program can use them on their
 * own.
 */
#pragma once

#include <glib-object.h>

#include <memory>

namespace addon_manager {

/**
 * The deleter of Owned: hands the pointer to @p Free.
 *
 * @tparam Free the GLib function that releases one reference or one
 *   allocation, such as g_variant_unref or g_free.
 */
template <auto Free>
struct Releaser
{
  /**
   * Releases @p p with Free. std::unique_ptr calls it only for a pointer
   * that is not null.
   */
  template <typename T>
  void operator() (T *p) const noexcept
  {
    Free (p);
  }
};

/**
 * A std::unique_ptr that releases its T * with @p Free when it goes away or
 * is reset; release() gives the pointer back without releasing it.
 *
 * @tparam T the type pointed to.
 * @tparam Free the GLib function that releases it.
 */
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Releaser<Free>>;

/** Owns one reference on a GVariant; g_variant_unref() drops it. */
using VariantPtr = Owned<GVariant, g_variant_unref>;
/** Owns a GError; g_error_free() frees it. */
using ErrorPtr = Owned<GError, g_error_free>;
/** Owns a string from GLib's allocator; g_free() frees it. */
using CharsPtr = Owned<gchar, g_free>;
/** Owns a NULL-terminated string array; g_strfreev() frees it and its strings. */
using StrvPtr = Owned<gchar *, g_strfreev>;

/**
 * Owns one reference on a GObject; g_object_unref() drops it.
 *
 * @tparam T the object's C type, such as AddonManager or GDBusConnection.
 */
template <typename T>
using ObjectPtr = Owned<T, g_object_unref>;

/**
 * Adapts an owner to a C out-parameter (T **): whatever the callee stores
 * is adopted by the owner when the adaptor goes away, at the end of the
 * full expression. out_ptr() makes one.
 *
 * @tparam Ptr the owner's type, an Owned.
 */
template <typename Ptr>
class OutPtr
{
public:
  /** Adapts @p owner, which must outlive the adaptor. */
  explicit OutPtr (Ptr &owner) noexcept : owner_ (owner) {}
  OutPtr (const OutPtr &) = delete;
  OutPtr &operator= (const OutPtr &) = delete;
  /**
   * Hands the owner what the callee stored, dropping what it held before;
   * the owner ends up empty when the callee stored nothing.
   */
  ~OutPtr () { owner_.reset (raw_); }

  /** The location to pass as the out-parameter; null until the callee stores. */
  operator typename Ptr::pointer * () noexcept { return &raw_; }

private:
  Ptr &owner_;
  typename Ptr::pointer raw_ = nullptr;
};

/**
 * Lets a C function store into @p owner through an out-parameter.
 *
 * @code
 * addon_manager::ErrorPtr error;
 * addon_manager::CharsPtr text;
 * if (!g_file_get_contents (path, addon_manager::out_ptr (text), nullptr,
 *                           addon_manager::out_ptr (error)))
 *   g_printerr ("%s\n", error->message);
 * @endcode
 *
 * What @p owner held before is dropped at the end of the full expression,
 * whether the callee stores anything or not.
 */
template <typename Ptr>
[[nodiscard]] OutPtr<Ptr>
out_ptr (Ptr &owner) noexcept
{
  return OutPtr<Ptr> (owner);
}

/**
 * A GValue that unsets itself. It is zero-filled (G_VALUE_INIT) until it is
 * made with a type or g_value_init() is called on get(). Neither copied nor
 * moved: GLib copies a GValue with g_value_copy() into one of the same type.
 */
class Value
{
public:
  /** A zero-filled value of no type. */
  Value () noexcept = default;
  /** A value of @p type, holding its default. */
  explicit Value (GType type) noexcept { g_value_init (&value_, type); }
  Value (const Value &) = delete;
  Value &operator= (const Value &) = delete;
  /** Unsets the value, releasing what it holds. */
  ~Value () { reset (); }

  /**
   * Unsets the value if it has a type, releasing what it holds; it is
   * zero-filled again and g_value_init() may give it a type anew.
   */
  void reset () noexcept
  {
    if (G_IS_VALUE (&value_))
      g_value_unset (&value_);
  }

  /** The GValue, borrowed: for g_value_init(), g_object_get_property() and the like. */
  GValue *get () noexcept { return &value_; }
  /** The GValue, borrowed, to read. */
  const GValue *get () const noexcept { return &value_; }

private:
  GValue value_ = G_VALUE_INIT;
};

} // namespace addon_manager
