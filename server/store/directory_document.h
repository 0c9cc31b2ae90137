// The XML documents inside the directory files: the computers document (root AGENT_FILE) and the
// groups document (root AGROUP_FILE), written as UTF-16LE text with one terminating zero character,
// and the strict value forms their elements use. Reading reports each fault to the event log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>

#include "server/store/directory_records.h"

// Numbers are decimal. Reading is strict: the text must print back exactly as it was read, so
// signs, leading zeros, blanks and values beyond 32 bits are refused.
std::string DecimalText(uint32_t value);
bool ParseDecimal(std::string_view text, uint32_t* value);

// Binary values are upper-case hexadecimal, two digits per byte in memory order. Reading takes
// either case but exactly 2 * count digits.
std::string HexText(const uint8_t* bytes, size_t count);
bool ParseHex(std::string_view text, uint8_t* bytes, size_t count);
// An OLE date as the hexadecimal form of its eight little-endian IEEE-754 bytes.
std::string OleDateText(double date);
bool ParseOleDate(std::string_view text, double* date);

// The document of the live records in list order (tombstones are left out), as the UTF-16LE bytes
// of the XML text followed by one zero character.
std::string BuildDirectoryDocument(const DirectoryGuid& identity, const DirectoryGuid& guid,
                                   double syncTime, const std::list<AGENT_ITEM_EX>& records);
std::string BuildDirectoryDocument(const DirectoryGuid& identity, const DirectoryGuid& guid,
                                   double syncTime, const std::list<AGROUP_ITEM_EX>& records);

// Upper bounds of a document's bytes, so that a list can be judged while it arrives, before any of
// it is taken over: the document without records, and what one record adds to it. A name counts
// every unit as the writer may escape it at worst (markup and control characters become entities),
// the numbers at their widest.
size_t DirectoryDocumentBaseBytes(DirectoryKind kind);
size_t DirectoryRecordBytes(const AGENT_ITEM& item);
size_t DirectoryRecordBytes(const AGROUP_ITEM& item);

// Reads a deciphered document. On failure *content keeps the records read before the fault; the
// GUID and sync time are set only on success.
ContentOutcome ParseDirectoryDocument(std::string_view plain, const DirectoryGuid& identity,
                                      DirectoryContent<AGENT_ITEM>* content);
ContentOutcome ParseDirectoryDocument(std::string_view plain, const DirectoryGuid& identity,
                                      DirectoryContent<AGROUP_ITEM>* content);
