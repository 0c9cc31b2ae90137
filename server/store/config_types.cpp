#include "server/store/config_types.h"

#include <algorithm>

std::u16string AddressName(const ADDRESS_EX& address) {
    const char16_t* end = std::find(address.name, address.name + kAddressNameChars - 1, u'\0');
    return std::u16string(address.name, end);
}

void SetAddressName(ADDRESS_EX& address, std::u16string_view name) {
    size_t kept = std::min(name.size(), kAddressNameChars - 1);
    // A high surrogate whose partner was cut off would leave an unpaired half behind.
    if (kept < name.size() && kept > 0 && name[kept - 1] >= 0xD800 && name[kept - 1] <= 0xDBFF) {
        --kept;
    }
    std::fill(std::begin(address.name), std::end(address.name), u'\0');
    std::copy_n(name.begin(), kept, address.name);
}
