#pragma once

#include <memory>
#include <vector>

#include "core/contact.h"

namespace cv {

using ContactPtr = std::shared_ptr<Contact>;
using ContactList = std::vector<ContactPtr>;

// The VPN nodes that letters can be sent to, and the node of this machine.
class AddrBook {
public:
    virtual void Update() = 0;
    virtual void Clear() = 0;
    virtual ContactList GetContacts() const = 0;
    // Null while the own node is unknown.
    virtual ContactPtr GetSelf() const = 0;

protected:
    ~AddrBook() = default;
};

} // namespace cv
