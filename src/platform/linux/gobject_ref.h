// One strong reference to a GObject, released when the owner goes.
#pragma once

#include <glib-object.h>

#include <utility>

namespace qv {

template <typename T>
class GObjectRef {
public:
    GObjectRef() = default;
    // Takes over a reference the caller already owns (a "transfer full" result).
    static GObjectRef adopt(T* object) { return GObjectRef(object); }
    // Takes a reference of its own; for "transfer none" results. A floating
    // reference (a fresh widget) is sunk.
    static GObjectRef share(T* object) {
        if (object) g_object_ref_sink(object);
        return GObjectRef(object);
    }

    GObjectRef(GObjectRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectRef& operator=(GObjectRef&& other) noexcept {
        if (this != &other) reset(std::exchange(other.m_object, nullptr));
        return *this;
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() { reset(); }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    void reset(T* object = nullptr) {
        if (T* old = std::exchange(m_object, object)) g_object_unref(old);
    }

private:
    explicit GObjectRef(T* object) : m_object(object) {}
    T* m_object = nullptr;
};

}  // namespace qv
