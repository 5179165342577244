#pragma once

#include <cstdint>
#include <string>

namespace cv {

// A VPN node of the address book; the id is the node id.
class Contact {
public:
    Contact(uint32_t id, std::string name) : id_(id), name_(std::move(name)) {}
    Contact(uint32_t id, std::string name, bool removed) : id_(id), name_(std::move(name)), removed_(removed) {}

    uint32_t GetId() const { return id_; }
    const std::string& GetName() const { return name_; }
    bool IsRemoved() const { return removed_; }
    void SetRemoved(bool removed) { removed_ = removed; }

    bool operator==(const Contact& other) const
    {
        return id_ == other.id_ && removed_ == other.removed_ && name_ == other.name_;
    }

private:
    uint32_t id_;
    std::string name_;
    bool removed_ = false;
};

} // namespace cv
