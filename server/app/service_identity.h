// The fixed identity of the standby server's service.
#pragma once

inline constexpr const char* kServiceName =
    "RIVALTSERVER3";  // also the event source and the watchdog's argument
inline constexpr const char* kServiceDisplayName = "TESSIL V3 STANDBY SERVER";
inline constexpr const char* kInstanceMutexName = "Global\\TESSIL3 AUTHORIZATION SERVER";
