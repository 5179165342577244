#pragma once

#include <functional>
#include <mutex>

#include "core/addr_book.h"
#include "vpnsim/vpn_api.h"

namespace cv {

// Address book filled from the VPN table of the VPN library.
class VpnApiAddrBook final : public AddrBook {
public:
    // Where the VPN table comes from; by default the process-wide library binding, asked anew
    // for every refresh.
    using TableSource = std::function<VpnApi*()>;

    explicit VpnApiAddrBook(TableSource tableSource = {});
    ~VpnApiAddrBook() = default;
    VpnApiAddrBook(const VpnApiAddrBook&) = delete;
    VpnApiAddrBook& operator=(const VpnApiAddrBook&) = delete;

    void Update() override;
    void Clear() override;
    ContactList GetContacts() const override;
    ContactPtr GetSelf() const override;

private:
    void UpdateContacts();
    void UpdateSelf();

    VpnApi* Table() const;

    TableSource tableSource_;
    ContactList contacts_;
    ContactPtr self_;
    mutable std::mutex lock_;
};

} // namespace cv
