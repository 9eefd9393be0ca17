// The handle that both HTTP kits hand out. It owns one session, connection or request of
// the handle model in KitCore.h; each kit derives its own Handle from it, so that a handle
// of one kit cannot be passed to the other.
#pragma once

#include <memory>

namespace netkit::kit {

struct Object;

class HandleBase {
public:
    HandleBase();
    explicit HandleBase(std::unique_ptr<Object> object);
    HandleBase(HandleBase&&) noexcept;
    HandleBase& operator=(HandleBase&&) noexcept;
    ~HandleBase();

    explicit operator bool() const { return object_ != nullptr; }
    Object* get() const { return object_.get(); }

private:
    std::unique_ptr<Object> object_;
};

}  // namespace netkit::kit
