// The last good address of each host name that a connection was made to, so that a name with
// several addresses is tried at the one that answered last time before the others. One list for
// the whole process, most recently used first, guarded by its own lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace comm {

struct DOMAIN_IP_ITEM {
    std::string host;
    std::string address;
};

class DomainIpCache {
public:
    static constexpr size_t kCapacity = 10;

    // The list every connection of the process shares.
    static DomainIpCache& Process();

    // The last good address of a host (names compare case-insensitively), or "" when there is
    // none. A hit becomes the most recently used entry.
    std::string Lookup(std::string_view host);
    // Records that a connection to `host` succeeded at `address`. A known host gets the address in
    // place; a new one goes to the front, dropping the least recently used entry when the list is
    // full. Empty names and literal addresses (host equal to the address) are not kept.
    void Remember(std::string_view host, std::string_view address);
    // Most recently used first.
    std::vector<DOMAIN_IP_ITEM> Entries() const;

private:
    std::vector<DOMAIN_IP_ITEM>::iterator Find(std::string_view host);

    mutable std::mutex lock_;
    std::vector<DOMAIN_IP_ITEM> items_;
};

}  // namespace comm
