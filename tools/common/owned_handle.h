// An owned descriptor or socket, closed when its owner goes: one class for the tools' files and
// sockets on both hosts, with the host's closing call as a parameter.
#pragma once

#include <utility>

namespace toolkit {

template <typename Handle, Handle NONE, void (*CLOSE)(Handle)>
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(Handle handle) : _handle(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : _handle(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            _handle = other.release();
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    Handle get() const { return _handle; }
    explicit operator bool() const { return _handle != NONE; }
    Handle release() { return std::exchange(_handle, NONE); }
    void reset() {
        if (_handle != NONE) {
            CLOSE(std::exchange(_handle, NONE));
        }
    }

private:
    Handle _handle = NONE;
};

}  // namespace toolkit
