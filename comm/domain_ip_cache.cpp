/*
 * Keeps one process-wide list of host and address pairs behind lock_, most recently used first and
 * at most kCapacity long. Remember adds to it and Lookup reads it; both search it with Find.
 * Entries returns a copy taken under the lock, so callers never see the list while another thread
 * changes it.
 */
#include "comm/domain_ip_cache.h"

#include <algorithm>

#include "platform/text.h"

namespace comm {

DomainIpCache& DomainIpCache::Process() {
    // Never destroyed: a thread still connecting while the process exits must not find it gone.
    static DomainIpCache* const cache = new DomainIpCache;
    return *cache;
}

// Find takes no lock of its own, so it is called only from Lookup and Remember while they hold
// lock_. The iterator it returns is valid only as long as that lock is held.
std::vector<DOMAIN_IP_ITEM>::iterator DomainIpCache::Find(std::string_view host) {
    return std::find_if(items_.begin(), items_.end(), [host](const DOMAIN_IP_ITEM& item) {
        return platform::EqualsNoCase(item.host, host);
    });
}

std::string DomainIpCache::Lookup(std::string_view host) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto hit = Find(host);
    if (hit == items_.end()) return {};
    // Moves the hit to the front and shifts the entries before it back by one: [A, B, C] with a
    // hit on C becomes [C, A, B].
    std::rotate(items_.begin(), hit, hit + 1);
    return items_.front().address;
}

void DomainIpCache::Remember(std::string_view host, std::string_view address) {
    if (host.empty() || address.empty() || platform::EqualsNoCase(host, address)) return;
    std::lock_guard<std::mutex> guard(lock_);
    const auto known = Find(host);
    if (known != items_.end()) {
        // A known host keeps its place in the list; only Lookup moves an entry forward.
        known->address = address;
        return;
    }
    // With 10 entries, the last one is dropped before the new host goes to the front, so the list
    // never grows past kCapacity.
    if (items_.size() >= kCapacity) items_.pop_back();
    items_.insert(items_.begin(), DOMAIN_IP_ITEM{std::string(host), std::string(address)});
}

std::vector<DOMAIN_IP_ITEM> DomainIpCache::Entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return items_;
}

}  // namespace comm
