// The settings the crash child writes in its generation N, all derived from N, so that a reader
// can tell whether a file holds one whole save.
#pragma once

#include <cstdint>
#include <string>

#include "platform/text.h"
#include "server/store/config_types.h"

namespace config_generation {

inline ConnectionSettings SettingsOf(uint32_t generation) {
    ConnectionSettings settings;
    settings.serverAddress = platform::Utf8ToUtf16("gen-" + std::to_string(generation));
    for (size_t i = 0; i < settings.connectionPassword.size(); ++i)
        settings.connectionPassword[i] = static_cast<uint8_t>(generation >> (8 * (i % 4)));
    // Numbers first, then the name: the order a reload gives.
    const uint32_t count = 20 + generation % 40;
    for (uint32_t i = 0; i < count; ++i) {
        ADDRESS_EX address;
        address.ip = 0x7F000000u + 1 + (generation + i) % 0xFFFFFE;
        settings.announcedAddresses.push_back(address);
    }
    ADDRESS_EX name;
    SetAddressName(name, platform::Utf8ToUtf16("host-" + std::to_string(generation)));
    settings.announcedAddresses.push_back(name);
    return settings;
}

// 0 for settings that no generation wrote (the empty configuration).
inline uint32_t GenerationOf(const ConnectionSettings& settings) {
    const std::string address = platform::Utf16ToUtf8(settings.serverAddress);
    if (address.rfind("gen-", 0) != 0) return 0;
    return static_cast<uint32_t>(std::stoul(address.substr(4)));
}

}  // namespace config_generation
