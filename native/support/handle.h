#pragma once

#include <utility>

namespace support {

// The sole owner of one C resource: a pointer or handle value of type T, released by
// calling Release(value) when the Handle is destroyed, reset or assigned over. Empty,
// T{} (a null pointer) unless given, owns nothing and is never released. Move-only; not
// thread-safe.
//
//   using Easy = support::Handle<CURL*, curl_easy_cleanup>;
//   template <typename T> using GRef = support::Handle<T*, g_object_unref>;
//   using Descriptor = support::Handle<int, ::close, -1>;  // POSIX: 0 is a descriptor
//
// An API that reports failure with another value that cannot be a template argument
// (Win32's INVALID_HANDLE_VALUE) is wrapped by turning that value into T{} before it is
// handed over.
template <typename T, auto Release, T Empty = T{}>
class Handle {
  public:
    Handle() = default;
    explicit Handle(T value) noexcept : m_value(value) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : m_value(std::exchange(other.m_value, Empty)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_value, Empty));
        return *this;
    }
    ~Handle() { reset(); }

    // The owned value, still owned; Empty when there is none.
    T get() const noexcept { return m_value; }
    explicit operator bool() const noexcept { return m_value != Empty; }

    // Gives up ownership without releasing: the caller now owns the value.
    [[nodiscard]] T release() noexcept { return std::exchange(m_value, Empty); }

    // Releases the owned value, if any, and takes `value` in its place.
    void reset(T value = Empty) noexcept {
        T old = std::exchange(m_value, value);
        if (old != Empty)
            Release(old);
    }

    // Releases the owned value and gives the slot's address, for a C call that writes a
    // new value through an out-parameter (`GError**`, `char**`).
    T* out() noexcept {
        reset();
        return &m_value;
    }

  private:
    T m_value = Empty;
};

}  // namespace support
