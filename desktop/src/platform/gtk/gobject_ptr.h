#pragma once
// Owning pointers for GLib's reference-counted objects: the deleter drops the one reference the
// pointer holds, so no ref has to be paired with an unref by hand.
//
// `adopt(p)` takes over a reference the caller already owns (what `*_new` functions give);
// `retain(p)` adds one of its own (for objects that are only borrowed, such as signal arguments).
// A floating reference (widgets, web views) is sunk by `retain_sunk`.
#include <glib-object.h>

#include <memory>

namespace zephra_desktop::platform::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr)
            g_object_unref(object);
    }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

template <class T>
GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>(object);
}

template <class T>
GObjectPtr<T> retain(T* object) {
    return GObjectPtr<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

template <class T>
GObjectPtr<T> retain_sunk(T* object) {
    return GObjectPtr<T>(object != nullptr ? static_cast<T*>(g_object_ref_sink(object)) : nullptr);
}

// A shared reference for objects that more than one owner (or thread) holds; the deleter runs once.
template <class T>
std::shared_ptr<T> share(T* object) {
    return std::shared_ptr<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr,
                              GObjectUnref{});
}

struct GVariantUnref {
    void operator()(GVariant* value) const {
        if (value != nullptr)
            g_variant_unref(value);
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const {
        if (bytes != nullptr)
            g_bytes_unref(bytes);
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

}  // namespace zephra_desktop::platform::gtk
