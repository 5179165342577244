/*
 * Keeps an in-memory copy of the VPN's contacts and of the own node. Update asks the table for
 * both in turn, and each half replaces its cached value only when its call succeeds, so a failed
 * refresh leaves older data readable. One mutex covers the cache and stays held during the library
 * calls, so readers wait for a running refresh.
 */
#include "core/vpn_api_addrbook.h"

#include <exception>

#include "core/logger.h"
#include "core/vpn_sdk_library_loader.h"

namespace cv {

namespace {

constexpr uint16_t kContactFlag = 0x8000;

const char* MessageOf(const CorvaneApiReturnCode& rc)
{
    return rc.message != nullptr ? rc.message : "";
}

} // namespace

VpnApiAddrBook::VpnApiAddrBook(TableSource tableSource) : tableSource_(std::move(tableSource)) {}

VpnApi* VpnApiAddrBook::Table() const
{
    // The default source throws VpnSdkLibraryError when the library can't be bound. Coming from
    // UpdateContacts, that also skips UpdateSelf.
    return tableSource_ ? tableSource_() : GetVpnSdkLibraryLoader()->GetVpnApi();
}

void VpnApiAddrBook::Update()
{
    std::lock_guard lock(lock_);
    UpdateContacts();
    UpdateSelf();
}

void VpnApiAddrBook::Clear()
{
    std::lock_guard lock(lock_);
    contacts_.clear();
    self_.reset();
}

ContactList VpnApiAddrBook::GetContacts() const
{
    std::lock_guard lock(lock_);
    return contacts_;
}

ContactPtr VpnApiAddrBook::GetSelf() const
{
    std::lock_guard lock(lock_);
    return self_;
}

void VpnApiAddrBook::UpdateContacts()
{
    VpnApi* api = Table();
    if (api == nullptr) {
        LOG_ERROR("Failed to get nodes list via VPN API: {} ({})", 0u, "no VPN interface");
        return;
    }
    VpnNode* nodes = nullptr;
    uint64_t count = 0;
    const CorvaneApiReturnCode rc = api->GetNodesList(&nodes, &count);
    if (rc.code != 0) {
        // The previous list stays: an empty one would mark every stored contact removed.
        LOG_ERROR("Failed to get nodes list via VPN API: {} ({})", rc.code, MessageOf(rc));
        return;
    }
    LOG_DEBUG("Got {} nodes via VPN API", count);

    ContactList fresh;
    for (uint64_t i = 0; i < count && nodes != nullptr; ++i) {
        const VpnNode& node = nodes[i];
        // Nodes without this bit are left out: flags 0x8001 are kept, 0x0001 are skipped.
        if ((node.flags & kContactFlag) == 0) continue;
        fresh.push_back(std::make_shared<Contact>(node.id, node.name != nullptr ? node.name : ""));
    }
    if (nodes != nullptr) api->FreeNodes(nodes, count);
    contacts_ = std::move(fresh);
}

void VpnApiAddrBook::UpdateSelf()
{
    VpnApi* api = Table();
    if (api == nullptr) {
        LOG_ERROR("Failed to get own node info via VPN API: {} ({})", 0u, "no VPN interface");
        return;
    }
    VpnNode* node = nullptr;
    const CorvaneApiReturnCode rc = api->GetOwnNodeInfo(&node);
    if (rc.code != 0) {
        LOG_ERROR("Failed to get own node info via VPN API: {} ({})", rc.code, MessageOf(rc));
        return;
    }
    if (node == nullptr) {
        LOG_ERROR("Failed to get own node info via VPN API: {} ({})", rc.code, "no node returned");
        return;
    }
    const char* name = node->name != nullptr ? node->name : "";
    LOG_DEBUG("Got own node info via VPN API: {:08X} ({})", node->id, name);
    self_ = std::make_shared<Contact>(node->id, name);
    // Freed last, because `name` may point into the node.
    api->FreeNodes(node, 1);
}

} // namespace cv
