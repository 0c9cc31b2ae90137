/*
 * Carries out each console request. PoolWork decodes a frame taken from the console queue and
 * hands it to Dispatch. Dispatch looks the request code up in the table that Startup fills, runs
 * the matching handler and sends the reply through services_.send. A handler checks the header's
 * status word and the exact body layout, then reads or changes settings through the config,
 * directory, agents and polling services. Any nonzero handler return goes out as the reply's error
 * with an empty body. Startup must run before the first request, since with an empty table every
 * code is refused.
 */
#include "server/console/ascm_disposal.h"

#include <cstring>
#include <utility>

#include "comm/body_fields.h"
#include "comm/password_digest.h"
#include "comm/received_frame.h"
#include "comm/transfer_registry.h"
#include "server/agents/agent_check.h"
#include "server/agents/cycle_thread.h"
#include "server/host/debug_mgr.h"
#include "server/host/event_log.h"
#include "server/store/agent_group_data.h"
#include "server/store/config_data.h"

namespace {

using comm::Bytes;
using comm::ZcpHeader;

// Event-log message written for any request code missing from the table, with that code as its
// argument.
constexpr uint32_t kMessageUnsupported = 1630;
// Bits of a configuration body's first word; each one selects a setting, SetConfig needs at least
// one and GetConfig always reports all three.
constexpr uint32_t kFlagAddress = 0x1;
constexpr uint32_t kFlagPassword = 0x2;
constexpr uint32_t kFlagAddresses = 0x4;
constexpr size_t kAddressChars = kAddressNameChars;  // 255 characters and the terminator
// Configuration body layout: flags at 0, the server address field at 8 (256 two-byte characters,
// so it ends at 520), the password length at 520, the address count at 524 and the fixed part
// ending at 528 (kConfigFixedSize); after that come the password with its zero terminator, then
// the ADDRESS_EX entries.
constexpr size_t kConfigAddressOffset = 8;
constexpr size_t kConfigPasswordLenOffset = 520;
constexpr size_t kConfigAddressCountOffset = 524;
// The status record's address field: 64 plus 256 characters of 2 bytes reaches exactly 576, the
// record's size.
constexpr size_t kStatusAddressOffset = 64;

// Trace locations: every handler fails either on its request or on applying it.
constexpr int kLocationMalformed = 1;
// Trace location of a handler that returned 0; any error other than kErrorMalformed traces as
// kLocationNotApplied.
constexpr int kLocationDone = 2;
constexpr int kLocationNotApplied = 3;

// Copies raw bytes into an already sized body; nothing checks the range, so the caller resizes or
// assigns the body first.
void Put(Bytes* out, size_t at, const void* value, size_t size) {
    std::memcpy(out->data() + at, value, size);
}

// A zero-terminated text in a field of kAddressChars characters, cut to fit.
void PutAddress(Bytes* out, size_t at, const std::u16string& text) {
    // At most 255 characters are written, each low byte first, so the field's last character keeps
    // the zero that the caller's zero-filled body gave it.
    const size_t count = std::min(text.size(), kAddressChars - 1);
    for (size_t index = 0; index < count; ++index) {
        (*out)[at + 2 * index] = static_cast<uint8_t>(text[index]);
        (*out)[at + 2 * index + 1] = static_cast<uint8_t>(text[index] >> 8);
    }
}

}  // namespace

// An empty send is replaced here, so Dispatch can always call services_.send without a check.
CASCMDisposal::CASCMDisposal(Services services) : services_(std::move(services)) {
    if (!services_.send) {
        services_.send = [](uint32_t transferId, const ZcpHeader& header, const Bytes& body) {
            comm::TransferSendReply(transferId, header, body);
        };
    }
}

bool CASCMDisposal::Startup() {
    // Assigning replaces the whole table, so a second Startup leaves the same commands; the names
    // serve only the trace text.
    commands_ = {
        {0xC000, {"DisposalGetVersion", &CASCMDisposal::GetVersion}},
        {0xC010, {"DisposalGetStatus", &CASCMDisposal::GetStatus}},
        {0xC100, {"DisposalLogin", &CASCMDisposal::Login}},
        {0xC101, {"DisposalSetLoginPwd", &CASCMDisposal::SetLoginPwd}},
        {0xC110, {"DisposalGetConfig", &CASCMDisposal::GetConfig}},
        {0xC111, {"DisposalSetConfig", &CASCMDisposal::SetConfig}},
        {0xC200, {"DisposalGetIpConnect", &CASCMDisposal::GetIpConnect}},
        {0xC210, {"DisposalGetAgentGroup", &CASCMDisposal::GetAgentGroup}},
        {0xC220, {"DisposalGetAgentInfo", &CASCMDisposal::GetAgentInfo}},
        {0xC300, {"DisposalGetUDPNotify", &CASCMDisposal::GetUDPNotify}},
        {0xC301, {"DisposalSetUDPNotify", &CASCMDisposal::SetUDPNotify}},
    };
    return true;
}

void CASCMDisposal::PoolWork(std::string_view bytes, void* context) {
    // A frame that does not decode is dropped without a reply, since there is no transfer id to
    // answer.
    if (const auto frame = comm::DecodeReceivedFrame(bytes)) {
        static_cast<CASCMDisposal*>(context)->Dispatch(frame->transferId, frame->header,
                                                       frame->body);
    }
}

void CASCMDisposal::Trace(std::string_view text) const {
    if (services_.trace) services_.trace(kTraceASCMDisposal, text);
}

// The reply keeps the request's code, status and seq; everything else starts empty.
void CASCMDisposal::Dispatch(uint32_t transferId, const ZcpHeader& request, const Bytes& body) {
    ZcpHeader reply = request;
    // Clearing the error, params and length means a handler starts from a blank reply and sets
    // only what it returns, such as param1 of Login.
    reply.SetError(0, 0);
    reply.errorCode = 0;
    reply.param1 = reply.param2 = reply.param3 = 0;
    reply.bodyLength = 0;
    const auto found = commands_.find(request.code);
    if (found == commands_.end()) {
        // Only a frame marked as a request gets the refusal; the event is logged either way.
        if (request.IsRequest()) {
            reply.SetError(kErrorNoSuchCommand, 0);
            services_.send(transferId, reply, {});
        }
        LogEvent(kEventError, kMessageUnsupported, static_cast<int>(request.code));
        return;
    }
    Bytes replyBody;
    const uint32_t error = (this->*found->second.handler)(request, body, &reply, &replyBody);
    // Example: SetLoginPwd returning kErrorNotApplied traces "DisposalSetLoginPwd(3) has error.".
    const int location = error == 0                 ? kLocationDone
                         : error == kErrorMalformed ? kLocationMalformed
                                                    : kLocationNotApplied;
    Trace(std::string(found->second.name) + "(" + std::to_string(location) + ") " +
          (error == 0 ? "success." : "has error."));
    // On error the body is dropped, so a partly filled body never goes out, while header fields a
    // handler set stay.
    if (error != 0) {
        reply.SetError(error, 0);
        replyBody.clear();
    }
    reply.bodyLength = static_cast<uint32_t>(replyBody.size());
    services_.send(transferId, reply, replyBody);
}

uint32_t CASCMDisposal::GetVersion(const ZcpHeader&, const Bytes&, ZcpHeader*, Bytes* replyBody) {
    const uint32_t version = 1;
    replyBody->resize(sizeof version);
    Put(replyBody, 0, &version, sizeof version);
    return 0;
}

uint32_t CASCMDisposal::GetStatus(const ZcpHeader& request, const Bytes&, ZcpHeader*,
                                  Bytes* replyBody) {
    // Status must be 1, and param1 chooses the extent: 0 for the link only, 1 to add the
    // directory's two sync times at 48 and 56.
    if (request.status != 1 || request.param1 > 1) return kErrorMalformed;
    const CMardokTransfer::LinkState link = services_.linkState();
    // The record is zero-filled first, so gaps such as bytes 4 to 8 and 20 to 48 go out as zeros.
    replyBody->assign(kStatusRecordSize, 0);
    Put(replyBody, 0, &link.state, 4);
    Put(replyBody, 8, &link.changedAt, 8);
    Put(replyBody, 16, &link.subCode, 4);
    if (request.param1 == 1) {
        // Both lookups write into one guid that is then discarded; only the times reach the reply.
        DirectoryGuid guid{};
        double computers = 0;
        double groups = 0;
        services_.directory->GetGuidAndSyncTime(kDirectoryAgents, &guid, &computers);
        services_.directory->GetGuidAndSyncTime(kDirectoryGroups, &guid, &groups);
        Put(replyBody, 48, &computers, 8);
        Put(replyBody, 56, &groups, 8);
    }
    PutAddress(replyBody, kStatusAddressOffset, link.serverAddress);
    return 0;
}

// The body is the password, zero-terminated; an empty body is the empty password.
uint32_t CASCMDisposal::Login(const ZcpHeader& request, const Bytes& body, ZcpHeader* reply,
                              Bytes*) {
    // Status must be 0 and the body whole 16-bit characters, ending in a zero character unless it
    // is empty.
    if (request.status != 0 || body.size() % 2 != 0 ||
        (!body.empty() && comm::ReadU16(body.data() + body.size() - 2) != 0)) {
        return kErrorMalformed;
    }
    const std::u16string password = comm::ReadText(body.data(), body.size() / 2);
    // A wrong password is not an error: the answer goes in param1, 1 on a match, with no body.
    reply->param1 = services_.config->CheckLoginPassword(comm::PasswordDigest(password)) ? 1 : 0;
    return 0;
}

uint32_t CASCMDisposal::SetLoginPwd(const ZcpHeader& request, const Bytes& body, ZcpHeader* reply,
                                    Bytes*) {
    // Layout: old length and new length (4 bytes each), then the old and the new password, each
    // followed by a zero character; at least the two lengths must be present.
    if (request.status != 0 || body.size() <= 7) return kErrorMalformed;
    const uint64_t oldLength = comm::ReadU32(body.data());
    const uint64_t newLength = comm::ReadU32(body.data() + 4);
    // Example: old "ab" and new "xyz" give 12 + 2 * 5 = 22 bytes, with the new text at 8 + 2 * 3 =
    // 14; the lengths are widened to 64 bits so the sum cannot wrap.
    if (body.size() != 12 + 2 * (oldLength + newLength)) return kErrorMalformed;
    const size_t newAt = 8 + 2 * (oldLength + 1);
    if (comm::ReadU16(body.data() + newAt - 2) != 0 ||
        comm::ReadU16(body.data() + body.size() - 2) != 0) {
        return kErrorMalformed;
    }
    const auto change = services_.config->ChangeLoginPassword(
        comm::PasswordDigest(comm::ReadText(body.data() + 8, oldLength)),
        comm::PasswordDigest(comm::ReadText(body.data() + newAt, newLength)));
    // A match that could not be saved is an error; a mismatch is a success with param1 0.
    if (change.matched && !change.saved) return kErrorNotApplied;
    reply->param1 = change.matched ? 1 : 0;
    return 0;
}

// The connection password is never sent back: a configured one shows as one zero character.
uint32_t CASCMDisposal::GetConfig(const ZcpHeader& request, const Bytes&, ZcpHeader*,
                                  Bytes* replyBody) {
    if (request.status != 1) return kErrorMalformed;
    const ConnectionSettings settings = services_.config->GetConnectionSettings();
    const uint32_t flags = kFlagAddress | kFlagPassword | kFlagAddresses;
    // Example: with no password the entries start at 528 + 2 = 530, with one at 528 + 4 = 532; the
    // zero fill supplies both the character and its terminator.
    const uint32_t passwordLength = settings.connectionPassword == Digest16{} ? 0 : 1;
    const uint32_t count = static_cast<uint32_t>(settings.announcedAddresses.size());
    const size_t entriesAt = kConfigFixedSize + 2 * (passwordLength + 1);
    replyBody->assign(entriesAt + sizeof(ADDRESS_EX) * count, 0);
    Put(replyBody, 0, &flags, 4);
    PutAddress(replyBody, kConfigAddressOffset, settings.serverAddress);
    Put(replyBody, kConfigPasswordLenOffset, &passwordLength, 4);
    Put(replyBody, kConfigAddressCountOffset, &count, 4);
    if (count != 0) {
        Put(replyBody, entriesAt, settings.announcedAddresses.data(), sizeof(ADDRESS_EX) * count);
    }
    return 0;
}

uint32_t CASCMDisposal::SetConfig(const ZcpHeader& request, const Bytes& body, ZcpHeader* reply,
                                  Bytes*) {
    // Status must be 1 and the fixed part present; the password length and address count are read
    // even when their flags are clear, because the layout always carries both.
    if (request.status != 1 || body.size() < kConfigFixedSize) return kErrorMalformed;
    const uint32_t flags = comm::ReadU32(body.data());
    const uint64_t passwordLength = comm::ReadU32(body.data() + kConfigPasswordLenOffset);
    const uint64_t count = comm::ReadU32(body.data() + kConfigAddressCountOffset);
    const size_t entriesAt = kConfigFixedSize + 2 * (passwordLength + 1);
    // Example: password "pw" with 3 entries needs entriesAt 528 + 6 = 534 and a size of 534 + 3 *
    // sizeof(ADDRESS_EX); the address field's last character (offset 518) and the password
    // terminator must also be zero, and at least one flag must be set.
    if (body.size() != kConfigFixedSize + 2 + 2 * passwordLength + sizeof(ADDRESS_EX) * count ||
        comm::ReadU16(body.data() + kConfigAddressOffset + 2 * (kAddressChars - 1)) != 0 ||
        comm::ReadU16(body.data() + entriesAt - 2) != 0 ||
        (flags & (kFlagAddress | kFlagPassword | kFlagAddresses)) == 0) {
        return kErrorMalformed;
    }
    std::optional<std::u16string> address;
    std::optional<Digest16> password;
    std::optional<std::vector<ADDRESS_EX>> addresses;
    // An empty address, password or address list under its flag is refused before anything is
    // stored.
    if (flags & kFlagAddress) {
        address = comm::ReadText(body.data() + kConfigAddressOffset, kAddressChars);
        if (address->empty()) return kErrorMalformed;
    }
    if (flags & kFlagPassword) {
        const std::u16string text = comm::ReadText(body.data() + kConfigFixedSize, passwordLength);
        if (text.empty()) return kErrorMalformed;
        password = comm::PasswordDigest(text);
    }
    if (flags & kFlagAddresses) {
        if (count == 0) return kErrorMalformed;
        addresses.emplace(count);
        std::memcpy(addresses->data(), body.data() + entriesAt, sizeof(ADDRESS_EX) * count);
    }
    // Settings whose flag is clear stay unset and keep their stored values. Only a stored change
    // restarts the primary-server link, yet given addresses always refresh polling, and param1
    // reports whether the store took the change.
    const bool stored = services_.config->SetConnection(address, password, addresses);
    if (stored) services_.reconnect();
    if (addresses) services_.polling->RefreshAddresses();
    reply->param1 = stored ? 1 : 0;
    return 0;
}

uint32_t CASCMDisposal::GetIpConnect(const ZcpHeader& request, const Bytes&, ZcpHeader*,
                                     Bytes* replyBody) {
    // GetIpConnect, GetAgentGroup and GetAgentInfo pass param1 to their data source as the point
    // to read from and send its bytes back unchanged.
    if (request.status != 0) return kErrorMalformed;
    *replyBody = services_.agents->ReadConnectionsSince(request.param1);
    return 0;
}

uint32_t CASCMDisposal::GetAgentGroup(const ZcpHeader& request, const Bytes&, ZcpHeader*,
                                      Bytes* replyBody) {
    if (request.status != 0) return kErrorMalformed;
    *replyBody = services_.directory->ReadGroupsSince(request.param1);
    return 0;
}

uint32_t CASCMDisposal::GetAgentInfo(const ZcpHeader& request, const Bytes&, ZcpHeader*,
                                     Bytes* replyBody) {
    if (request.status != 0) return kErrorMalformed;
    *replyBody = services_.directory->ReadAgentsSince(request.param1);
    return 0;
}

uint32_t CASCMDisposal::GetUDPNotify(const ZcpHeader& request, const Bytes&, ZcpHeader*,
                                     Bytes* replyBody) {
    if (request.status != 0) return kErrorMalformed;
    bool enabled = false;
    std::vector<IPADDRRANGE> ranges;
    services_.polling->GetUdpNotify(&enabled, &ranges);
    // Body: the enabled word (1 or 0), the range count, then the ranges' raw bytes; two ranges
    // give 8 + 2 * sizeof(IPADDRRANGE) bytes.
    const uint32_t fields[2] = {enabled ? 1u : 0u, static_cast<uint32_t>(ranges.size())};
    replyBody->resize(sizeof fields + sizeof(IPADDRRANGE) * ranges.size());
    Put(replyBody, 0, fields, sizeof fields);
    if (!ranges.empty()) {
        Put(replyBody, sizeof fields, ranges.data(), sizeof(IPADDRRANGE) * ranges.size());
    }
    return 0;
}

uint32_t CASCMDisposal::SetUDPNotify(const ZcpHeader& request, const Bytes& body, ZcpHeader*,
                                     Bytes*) {
    if (request.status != 0 || body.size() <= 7) return kErrorMalformed;
    const uint32_t enabled = comm::ReadU32(body.data());
    const uint64_t count = comm::ReadU32(body.data() + 4);
    // Same layout as GetUDPNotify's reply; a count of 0 is allowed and passes an empty list.
    if (body.size() != 8 + sizeof(IPADDRRANGE) * count) return kErrorMalformed;
    std::vector<IPADDRRANGE> ranges(count);
    if (count != 0) std::memcpy(ranges.data(), body.data() + 8, sizeof(IPADDRRANGE) * count);
    // Every range is checked before any is applied, so one reversed range refuses the whole
    // request.
    for (const IPADDRRANGE& range : ranges) {
        if (range.last < range.first) return kErrorMalformed;
    }
    // A refusal by the polling thread is reported as kErrorNotApplied.
    return services_.polling->SetUdpNotify(enabled != 0, std::move(ranges)) ? 0 : kErrorNotApplied;
}
