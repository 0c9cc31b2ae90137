// The import of a legacy directory file: a container (see legacy_container.h) with the entries
// VERSION, BASIC_INFO, FIELD_INFO and DATA_CONTENT, whose records carry their fields in the order
// the field descriptors give. Each fault is reported to the event log.
#pragma once

#include <string_view>

#include "server/store/directory_records.h"

// On success *content holds the list's GUID, sync time and records; on failure the records decoded
// before the fault.
ContentOutcome ImportLegacyDirectory(std::string_view file, const DirectoryGuid& identity,
                                     DirectoryContent<AGENT_ITEM>* content);
ContentOutcome ImportLegacyDirectory(std::string_view file, const DirectoryGuid& identity,
                                     DirectoryContent<AGROUP_ITEM>* content);
