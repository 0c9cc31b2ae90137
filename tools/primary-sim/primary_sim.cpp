/*
 * Runs a substitute primary server on a listening stream socket. Its accept thread wraps each
 * connection in a CZCPTransfer whose receive callback routes requests to Handle. Handle fills a
 * reply header and body for version checks, logins, time sync, GUID requests and paged list
 * downloads, and config_.fault can make it misbehave on purpose. Outside commands call Notify,
 * Regenerate and RenewGuids. connectionsMutex_ guards the connection list shared by the accept
 * thread and notifications; listsMutex_ guards the lists and GUIDs shared by commands and reply
 * handlers.
 */
#include "tools/primary-sim/primary_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "comm/t_socket.h"

namespace primary_sim {
namespace {

constexpr int kBacklog = 16;
// A login body is 20 fixed bytes, with the address-entry count at offset 16, followed by that many
// 516-byte entries.
constexpr size_t kLoginFixedLength = 20;
constexpr size_t kAddressEntryLength = 516;
// The malformed-login fault replies with this many bytes instead of kLoginReplyLength.
constexpr size_t kMalformedLoginLength = 8;
constexpr uint8_t kTrailingBytes[] = {0xAB, 0xCD, 0xEF};

// Reads four bytes at offset in host byte order.
uint32_t ReadU32(const comm::Bytes& body, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, body.data() + offset, sizeof value);
    return value;
}

void WriteU32(comm::Bytes* body, size_t offset, uint32_t value) {
    std::memcpy(body->data() + offset, &value, sizeof value);
}

void WriteText(comm::Bytes* body, size_t offset, std::u16string_view text) {
    for (char16_t c : text) {
        (*body)[offset++] = static_cast<uint8_t>(c & 0xFF);
        (*body)[offset++] = static_cast<uint8_t>(c >> 8);
    }
}

// A zone record for UTC: zero biases, both names "UTC", no daylight-saving dates.
comm::Bytes UtcZoneRecord() {
    // These are the byte offsets of the two names inside the record. Every other byte stays zero,
    // which gives the zero biases and the absent dates.
    constexpr size_t kStandardName = 4;
    constexpr size_t kDaylightName = 88;
    comm::Bytes record(kTimeZoneLength, 0);
    WriteText(&record, kStandardName, u"UTC");
    WriteText(&record, kDaylightName, u"UTC");
    return record;
}

std::string Hex(uint16_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

const char* StatusText(uint32_t status) {
    switch (status) {
        case kLoginAccepted:
            return "accepted";
        case kLoginWrongPassword:
            return "refused: wrong password";
        case kLoginRefused:
            return "refused: logins are refused";
        default:
            return "refused: malformed request";
    }
}

}  // namespace

bool ParseFault(const std::string& text, Fault* fault) {
    // Names must match exactly. Any other text leaves *fault unchanged and returns false.
    static const std::map<std::string, Fault> kNames = {{"abort-phase", Fault::kAbortPhase},
                                                        {"trailing-bytes", Fault::kTrailingBytes},
                                                        {"malformed-login", Fault::kMalformedLogin},
                                                        {"silent", Fault::kSilent},
                                                        {"endless-pages", Fault::kEndlessPages}};
    auto found = kNames.find(text);
    if (found == kNames.end()) return false;
    *fault = found->second;
    return true;
}

// Each list gets its own random GUID at construction.
PrimarySim::PrimarySim(SimConfig config)
    : config_(std::move(config)),
      lists_(config_.lists),
      groupGuid_(RandomGuid()),
      computerGuid_(RandomGuid()) {}

PrimarySim::~PrimarySim() { Stop(); }

bool PrimarySim::Start() {
    if (!listener_.Create(comm::CZCPSocket::kKindNetwork, comm::kSocketStream) ||
        !listener_.BindW(config_.port, config_.listenAddress) || !listener_.Listen(kBacklog) ||
        !listener_.GetSockName(nullptr, &port_)) {
        Log("cannot listen on " + config_.listenAddress + ":" + std::to_string(config_.port));
        listener_.Close();
        return false;
    }
    Log("listening on " + config_.listenAddress + ":" + std::to_string(port_));
    // The thread captures this, which is why the destructor calls Stop to join it.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void PrimarySim::Stop() {
    // A sim that never started has no accept thread, so Stop returns at once. A second Stop also
    // returns at once.
    if (!acceptThread_.joinable()) return;
    // Shutdown comes before join so that the accept thread can leave Accept. The listener is
    // closed only once that thread has ended.
    listener_.Shutdown();
    acceptThread_.join();
    listener_.Close();
    std::lock_guard lock(connectionsMutex_);
    for (auto& transfer : connections_)
        transfer->Detach();
    connections_.clear();
    Log("stopped");
}

void PrimarySim::AcceptLoop() {
    // The loop ends the first time Accept returns no socket.
    while (std::unique_ptr<comm::CZCPSocket> socket = listener_.Accept())
        AddConnection(std::move(socket));
}

void PrimarySim::AddConnection(std::unique_ptr<comm::CZCPSocket> socket) {
    std::string address;
    uint16_t port = 0;
    socket->GetPeerName(&address, &port);
    std::string peer = address + ":" + std::to_string(port);
    auto transfer = std::make_unique<comm::CZCPTransfer>();
    transfer->SetRecvCallback([this, peer](comm::CZCPTransfer& t,
                                           std::unique_ptr<comm::ZcpHeader>& h, comm::Bytes& body,
                                           int) {
        // Only requests are handled. The int argument is ignored, and the callback always returns
        // 0.
        if (h && h->IsRequest()) Handle(t, peer, *h, body);
        return 0;
    });
    transfer->SetDisconnectCallback(
        [this, peer](comm::CZCPTransfer&, std::unique_ptr<comm::ZcpHeader>&, comm::Bytes&, int) {
            Log("connection from " + peer + " closed");
            return 0;
        });
    // Closed connections are pruned whenever a new one arrives. ReapClosed takes connectionsMutex_
    // itself, so it runs before the lock here is taken.
    ReapClosed();
    std::lock_guard lock(connectionsMutex_);
    // A connection that cannot be attached is not kept; its transfer is destroyed when this
    // function returns.
    if (!transfer->Attach(std::move(socket))) {
        Log("connection from " + peer + " could not be attached");
        return;
    }
    Log("connection from " + peer);
    connections_.push_back(std::move(transfer));
}

void PrimarySim::ReapClosed() {
    std::lock_guard lock(connectionsMutex_);
    std::erase_if(connections_, [](std::unique_ptr<comm::CZCPTransfer>& transfer) {
        if (transfer->IsAttached()) return false;
        transfer->Detach();
        return true;
    });
}

int PrimarySim::NotifyLoginDataChanged() {
    return Notify(kCodeLoginDataChanged, "login-data-changed");
}

int PrimarySim::NotifyObjectDataChanged() {
    return Notify(kCodeObjectDataChanged, "object-data-changed");
}

// Each notification is a request header with an empty body. reached counts only attached
// connections whose Send returned zero or more.
int PrimarySim::Notify(uint16_t code, const char* what) {
    comm::ZcpHeader header = comm::ZcpHeader::Default();
    header.MarkRequest();
    header.code = code;
    int reached = 0;
    std::lock_guard lock(connectionsMutex_);
    for (auto& transfer : connections_)
        if (transfer->IsAttached() && transfer->Send(header, comm::Bytes{}) >= 0) ++reached;
    Log(std::string("notification ") + what + " sent to " + std::to_string(reached) +
        " connection(s)");
    return reached;
}

void PrimarySim::Regenerate(uint32_t computers, uint32_t groups) {
    std::lock_guard lock(listsMutex_);
    // Raising generation_ changes every name and address. The new GUIDs make any download in
    // progress abort at its next page request with "the list changed since its GUID was sent".
    lists_ = GenerateLists(computers, groups, ++generation_);
    groupGuid_ = RandomGuid();
    computerGuid_ = RandomGuid();
    Log("lists regenerated: " + std::to_string(lists_.computers.size()) + " computers in " +
        std::to_string(lists_.groups.size()) + " groups, new GUIDs");
}

void PrimarySim::RenewGuids() {
    std::lock_guard lock(listsMutex_);
    // The lists stay as they are, but a peer still holding an old GUID has its next page request
    // aborted.
    groupGuid_ = RandomGuid();
    computerGuid_ = RandomGuid();
    Log("GUIDs renewed");
}

Guid PrimarySim::CurrentGuid(uint32_t kind) const {
    std::lock_guard lock(listsMutex_);
    return kind == kKindGroups ? groupGuid_ : computerGuid_;
}

void PrimarySim::Log(const std::string& line) const {
    if (config_.log) config_.log(line);
}

void PrimarySim::Handle(comm::CZCPTransfer& transfer, const std::string& peer,
                        const comm::ZcpHeader& request, const comm::Bytes& body) {
    // In silent mode no reply is sent at all, so the peer gets no answer.
    if (config_.fault == Fault::kSilent) {
        Log("request " + Hex(request.code) + " from " + peer + " ignored (silent)");
        return;
    }
    comm::ZcpHeader reply = comm::ZcpHeader::Default();
    reply.code = request.code;
    // The sequence number is copied so the peer can match the reply to its request.
    reply.seq = request.seq;
    reply.MarkReply();
    comm::Bytes out;
    switch (request.code) {
        case kCodeCheckVersion:
            ReplyVersion(&reply, peer);
            break;
        case kCodeLogin:
            ReplyLogin(&out, peer, body);
            break;
        case kCodeSyncTime:
            ReplyTime(&reply, &out, peer);
            break;
        case kCodeObjectGuid:
            ReplyGuid(&reply, &out, peer, request.param1);
            break;
        case kCodeObjectData:
            ReplyPage(&reply, &out, peer, request, body);
            break;
        default:
            Log("unknown request " + Hex(request.code) + " from " + peer + " refused");
            reply.SetError(1, request.code);
    }
    // bodyLength is taken from whatever body the handler left, which is zero for replies such as
    // the version check.
    reply.bodyLength = static_cast<uint32_t>(out.size());
    transfer.SendReply(reply, out);
}

void PrimarySim::ReplyVersion(comm::ZcpHeader* reply, const std::string& peer) const {
    // param1 is 1 for accepted and 0 for refused; the reply carries no body.
    reply->param1 = config_.refuseVersion ? 0 : 1;
    Log("version check from " + peer + (config_.refuseVersion ? " refused" : " accepted"));
}

void PrimarySim::ReplyLogin(comm::Bytes* out, const std::string& peer,
                            const comm::Bytes& body) const {
    // The fault sends a short reply whose status field still reads accepted.
    if (config_.fault == Fault::kMalformedLogin) {
        out->assign(kMalformedLoginLength, 0);
        WriteU32(out, 0, kLoginAccepted);
        Log("login from " + peer + " answered with a short reply (malformed-login)");
        return;
    }
    uint32_t status = LoginStatus(body);
    out->assign(kLoginReplyLength, 0);
    WriteU32(out, 0, status);
    Log("login from " + peer + " " + StatusText(status));
}

uint32_t PrimarySim::LoginStatus(const comm::Bytes& body) const {
    if (body.size() < kLoginFixedLength) return kLoginMalformed;
    // The division keeps entries * kAddressEntryLength from overflowing before the exact-size
    // check. A 1052-byte body (20 + 2 * 516) with count 2 passes; a 1051-byte body does not.
    size_t entries = ReadU32(body, 16);
    if (entries > (body.size() - kLoginFixedLength) / kAddressEntryLength ||
        body.size() != kLoginFixedLength + entries * kAddressEntryLength)
        return kLoginMalformed;
    // Refusal is checked after the shape, so a malformed body is reported as malformed even when
    // logins are refused.
    if (config_.refuseLogin) return kLoginRefused;
    bool match =
        std::equal(config_.passwordDigest.begin(), config_.passwordDigest.end(), body.begin());
    return match ? kLoginAccepted : kLoginWrongPassword;
}

void PrimarySim::ReplyTime(comm::ZcpHeader* reply, comm::Bytes* out,
                           const std::string& peer) const {
    // Current Unix time in seconds, cut to 32 bits.
    reply->param1 = static_cast<uint32_t>(std::time(nullptr));
    reply->param2 = 0;
    *out = UtcZoneRecord();
    Log("time sync for " + peer + " sent (" + std::to_string(reply->param1) + ", UTC)");
}

void PrimarySim::ReplyGuid(comm::ZcpHeader* reply, comm::Bytes* out, const std::string& peer,
                           uint32_t kind) const {
    // An unknown kind gets an error reply with no body.
    if (kind != kKindGroups && kind != kKindComputers) {
        reply->SetError(1, kind);
        Log("GUID request from " + peer + " for unknown kind " + std::to_string(kind) + " refused");
        return;
    }
    Guid guid = CurrentGuid(kind);
    reply->param1 = kind;
    out->assign(guid.begin(), guid.end());
    Log(std::string("GUID of ") + KindName(kind) + " sent to " + peer);
}

// Runs with listsMutex_ already held by ReplyPage, so it reads the GUIDs directly rather than
// through CurrentGuid, which locks. The checks go kind, phase, GUID, then start. *start is filled
// only once the GUID matches. An empty result means the page may be sent.
std::string PrimarySim::PageProblem(const comm::ZcpHeader& request, const comm::Bytes& body,
                                    size_t* start) const {
    uint32_t kind = request.param1;
    if (kind != kKindGroups && kind != kKindComputers)
        return "unknown kind " + std::to_string(kind);
    if (request.param2 != kPhaseFirst && request.param2 != kPhaseNext)
        return "unknown phase " + std::to_string(request.param2);
    Guid current = kind == kKindGroups ? groupGuid_ : computerGuid_;
    if (body.size() != current.size() || !std::equal(current.begin(), current.end(), body.begin()))
        return "the list changed since its GUID was sent";
    *start = request.param2 == kPhaseFirst ? 0 : request.param3;
    // A start equal to the count is allowed, because that request gets the end reply.
    if (*start > lists_.Count(kind))
        return "position " + std::to_string(*start) + " is past the end";
    // Endless-pages wraps the end position back to 0, so a next request never reaches the end
    // reply and the list is served again from the start.
    if (config_.fault == Fault::kEndlessPages && *start == lists_.Count(kind)) *start = 0;
    // Abort-phase lets the first page through and aborts every next request.
    if (request.param2 == kPhaseNext && config_.fault == Fault::kAbortPhase) return "abort-phase";
    return {};
}

void PrimarySim::ReplyPage(comm::ZcpHeader* reply, comm::Bytes* out, const std::string& peer,
                           const comm::ZcpHeader& request, const comm::Bytes& body) const {
    std::lock_guard lock(listsMutex_);
    uint32_t kind = request.param1;
    reply->param1 = kind;
    size_t start = 0;
    std::string problem = PageProblem(request, body, &start);
    if (!problem.empty()) {
        // An abort reply carries the kind and kPhaseAbort, with no body.
        reply->param2 = kPhaseAbort;
        Log("download from " + peer + " aborted: " + problem);
        return;
    }
    size_t count = lists_.Count(kind);
    if (request.param2 == kPhaseNext && start == count) {
        reply->param2 = kPhaseEnd;
        // The end reply echoes back the GUID body the peer sent.
        out->assign(body.begin(), body.end());
        Log(std::string("end of ") + KindName(kind) + " sent to " + peer + " (" +
            std::to_string(count) + " records)");
        return;
    }
    // pageSize is at least 1, so the division below is defined.
    size_t pageSize = std::max<uint32_t>(1, config_.pageSize);
    // With 100 records and pages of 30, a request at 90 gets 10 records and is logged as page 4/4.
    // A first request on an empty list sends a page of 0 records in the first phase.
    size_t records = std::min(pageSize, count - start);
    reply->param2 = request.param2;
    AppendRecords(lists_, kind, start, records, out);
    // The extra bytes follow the records, so the body no longer ends on a record boundary.
    if (config_.fault == Fault::kTrailingBytes)
        out->insert(out->end(), std::begin(kTrailingBytes), std::end(kTrailingBytes));
    size_t pages = std::max<size_t>(1, (count + pageSize - 1) / pageSize);
    Log("page " + std::to_string(start / pageSize + 1) + "/" + std::to_string(pages) + " of " +
        KindName(kind) + " sent to " + peer + " (" + std::to_string(records) + " records" +
        (config_.fault == Fault::kTrailingBytes ? ", 3 trailing bytes" : "") + ")");
}

}  // namespace primary_sim
