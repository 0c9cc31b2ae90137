/*
 * Turns each frame the primary server sends into a call on the component that owns its state.
 * PoolWork decodes a queued frame on a pool worker and hands it to Dispatch, which drops frames of
 * an earlier connection, looks the message code up in the table Startup builds, and runs the
 * handler. It then either sends the reply the handler filled, keeping the request outstanding, or
 * records the request as answered or failed in CMardokEvent. The login handlers start and stop the
 * timer tasks through loggedIn_, while the directory handlers fill one Download per object kind,
 * page by page under its lock, and hand the records to the directory only at a matching end phase.
 * Startup must run before Dispatch, since the table is empty until then.
 */
#include "server/link/mardok_disposal.h"

#include <cstring>
#include <string>
#include <utility>

#include "comm/body_fields.h"
#include "comm/received_frame.h"
#include "comm/transfer_registry.h"
#include "platform/heap.h"
#include "server/host/debug_mgr.h"
#include "server/host/event_log.h"
#include "server/link/mardok_event.h"
#include "server/runtime/timer_thread.h"

namespace {

using comm::ReadU32;
using comm::ZcpHeader;

constexpr uint32_t kLoginAccepted = 100;
constexpr size_t kLoginReplyMinimum = 40;
// Phases travel in param2 of an object page: 0 first page, 1 next page, 100 end, all ones abort;
// DisposeGetObjectInfo rejects any other value at location 1.
constexpr uint32_t kPhaseFirst = 0;
constexpr uint32_t kPhaseNext = 1;
constexpr uint32_t kPhaseEnd = 100;
constexpr uint32_t kPhaseAbort = 0xFFFFFFFFu;
constexpr uint32_t kLinkLoggedIn = 100;
constexpr uint32_t kLinkFailed = 1002;
constexpr uint32_t kSubLoginFaulty = 0xF004;
constexpr uint32_t kMessageUnknownCode = 1204;
constexpr uint32_t kMessageDownloadTooLarge = 1210;
// DisposeGetObjectInfo's location for a download that passed one of its caps.
constexpr int kLocTooLarge = 9;

// A reply counts as failed when either its status is nonzero or the header carries the ZCP_ERROR
// flag; every handler except the object-changed notice checks this first and fails at location 1.
bool Faulty(const ZcpHeader& header) {
    return header.status != 0 || (header.flags & comm::ZCP_ERROR) != 0;
}

// Only the two protocol kinds pass; the directory handlers reject any other param1 at location 1,
// so StoreKind and DownloadOf are not reached with a third value from them.
bool ValidKind(uint32_t kind) { return kind == kKindGroups || kind == kKindComputers; }

// Any value other than groups maps to agents, so callers validate the kind first.
DirectoryKind StoreKind(uint32_t kind) {
    return kind == kKindGroups ? kDirectoryGroups : kDirectoryAgents;
}

// Reads `length` characters at `at` and checks the zero character after them.
bool ReadText(const uint8_t* at, uint64_t length, std::u16string* text) {
    text->resize(length);
    std::memcpy(text->data(), at, length * 2);
    // The terminator sits right after the text, so the caller's record length must already count
    // it: for length 3 the text takes bytes 0..5 and the zero character bytes 6..7.
    return at[length * 2] == 0 && at[length * 2 + 1] == 0;
}

// Copies the first GUID-sized bytes; each caller checks first that the body is exactly that size.
DirectoryGuid GuidOf(const comm::Bytes& body) {
    DirectoryGuid guid{};
    std::memcpy(guid.data(), body.data(), guid.size());
    return guid;
}

}  // namespace

// A frame that fails to decode is dropped without a trace or a result.
void CMardokDisposal::PoolWork(std::string_view bytes, void* context) {
    if (const auto frame = comm::DecodeReceivedFrame(bytes)) {
        static_cast<CMardokDisposal*>(context)->Dispatch(frame->transferId, frame->header,
                                                         frame->body);
    }
}

// Without an injected sender, replies go straight to comm::TransferSend on the frame's transfer
// id.
CMardokDisposal::CMardokDisposal(Services services) : services_(std::move(services)) {
    if (!services_.send) {
        services_.send = [](uint32_t transferId, const ZcpHeader& header, const comm::Bytes& body) {
            comm::TransferSend(transferId, header, body);
        };
    }
}

// Each entry pairs the handler's trace name with its member pointer; until this runs every code is
// unknown to Dispatch.
bool CMardokDisposal::Startup() {
    handlers_ = {
        {kMardokCheckVersion, {"DisposeCheckVersion", &CMardokDisposal::DisposeCheckVersion}},
        {kMardokLogin, {"DisposeLoginServer", &CMardokDisposal::DisposeLoginServer}},
        {kMardokLoginDataChanged,
         {"DisposeNotifyLoginDataChanged", &CMardokDisposal::DisposeNotifyLoginDataChanged}},
        {kMardokSyncTime, {"DisposeSyncTime", &CMardokDisposal::DisposeSyncTime}},
        {kMardokObjectGuid,
         {"DisposeGetObjectInfoGuid", &CMardokDisposal::DisposeGetObjectInfoGuid}},
        {kMardokObjectPage, {"DisposeGetObjectInfo", &CMardokDisposal::DisposeGetObjectInfo}},
        {kMardokObjectChanged,
         {"DisposeNotifyObjectdataChanged", &CMardokDisposal::DisposeNotifyObjectdataChanged}},
    };
    return true;
}

void CMardokDisposal::Dispatch(uint32_t transferId, const ZcpHeader& header,
                               const comm::Bytes& body) {
    // A frame handled after its connection ended must not speak for the next one: a late login
    // reply would report "logged in" while no link is up, and agents would be refused.
    if (transferId != services_.link->GetLinkTransferId()) {
        Trace("A message of an earlier connection is ignored.");
        return;
    }
    auto found = handlers_.find(header.code);
    // A code without a handler is logged with the code and gets neither a reply nor a result, so
    // its request stays outstanding until it is registered again or reset.
    if (found == handlers_.end()) {
        LogEvent(kEventError, kMessageUnknownCode, static_cast<int>(header.code));
        return;
    }
    // Replies to the primary server go out as requests of their own; a handler that leaves
    // reply.code at 0 sends nothing.
    ZcpHeader reply = ZcpHeader::Default();
    reply.MarkRequest();
    comm::Bytes replyBody;
    const int result = (this->*found->second.second)(transferId, header, body, &reply, &replyBody);
    // Only the version check reports its result to the link, which closes the connection when the
    // result is nonzero.
    if (header.code == kMardokCheckVersion) {
        services_.link->OnVersionChecked(result);
    }
    // A filled reply continues the exchange, such as the next page of a download: SetResult with
    // kOutstanding keeps the request open and renews its tick, so the answer time-out counts from
    // this page.
    if (reply.code != 0) {
        services_.events->SetResult(header.seq, CMardokEvent::kOutstanding);
        reply.SetBodyLength(static_cast<uint32_t>(replyBody.size()));
        services_.send(transferId, reply, replyBody);
        return;
    }
    // Otherwise the exchange is over: handler result 0 is kAnswered, any location is kFailed.
    // SetResult changes only a request still outstanding.
    services_.events->SetResult(header.seq,
                                result == 0 ? CMardokEvent::kAnswered : CMardokEvent::kFailed);
}

void CMardokDisposal::Trace(std::string_view text) {
    if (services_.trace) {
        services_.trace(kTraceMardokDisposal, text);
    }
}

// Example: Outcome("DisposeGetObjectInfo", 9, false) traces "DisposeGetObjectInfo(9) has error."
// and returns 9; with ok true it returns 0 whatever the location.
int CMardokDisposal::Outcome(const char* name, int location, bool ok) {
    Trace(std::string(name) + "(" + std::to_string(location) + ") " +
          (ok ? "success." : "has error."));
    return ok ? 0 : location;
}

// Stops the three tasks an accepted login starts; the login task is not stopped here.
void CMardokDisposal::StopSyncTasks() {
    for (uint32_t task : {kTaskSyncTime, kTaskGetAgentInfo, kTaskGetAgentGroupInfo}) {
        services_.tasks->StopTask(task);
    }
}

int CMardokDisposal::DisposeCheckVersion(uint32_t transferId, const ZcpHeader& header,
                                         const comm::Bytes&, ZcpHeader*, comm::Bytes*) {
    constexpr const char* kName = "DisposeCheckVersion";
    // param1 must be 1, the value Connect sends; a failure here goes back through Dispatch to
    // OnVersionChecked.
    if (Faulty(header) || header.param1 != 1) {
        return Outcome(kName, 1, false);
    }
    // A new version check begins a new login: clearing loggedIn_ lets the next accepted login
    // start the sync tasks again. The transfer id rides as the task argument, so RunTask sends
    // nothing for it on a later connection.
    loggedIn_.store(false);
    services_.tasks->StartTask(kTaskLoginServer, transferId);
    return Outcome(kName, 2, true);
}

int CMardokDisposal::DisposeLoginServer(uint32_t transferId, const ZcpHeader& header,
                                        const comm::Bytes& body, ZcpHeader*, comm::Bytes*) {
    constexpr const char* kName = "DisposeLoginServer";
    // A faulty reply or one under 40 bytes marks the link failed with the login sub-code; the
    // login status is the first 32-bit value of the body.
    if (Faulty(header) || body.size() < kLoginReplyMinimum) {
        services_.link->SetState(kLinkFailed, kSubLoginFaulty);
        return Outcome(kName, 1, false);
    }
    const uint32_t status = ReadU32(body.data());
    if (status == kLoginAccepted) {
        // exchange returns the earlier value, so only the first accepted reply after a logout
        // starts the sync tasks, and a refusal stops them only if they were started.
        if (!loggedIn_.exchange(true)) {
            for (uint32_t task : {kTaskSyncTime, kTaskGetAgentInfo, kTaskGetAgentGroupInfo}) {
                services_.tasks->StartTask(task, transferId);
            }
        }
    } else if (loggedIn_.exchange(false)) {
        StopSyncTasks();
    }
    // Any well-formed reply sets the link state to 100; the status itself only reaches the trace.
    services_.link->SetState(kLinkLoggedIn, 0);
    Trace(std::string(kName) + "(2) Login status " + std::to_string(status) + ".");
    return Outcome(kName, 3, true);
}

int CMardokDisposal::DisposeNotifyLoginDataChanged(uint32_t transferId, const ZcpHeader& header,
                                                   const comm::Bytes&, ZcpHeader*, comm::Bytes*) {
    constexpr const char* kName = "DisposeNotifyLoginDataChanged";
    if (Faulty(header)) {
        return Outcome(kName, 1, false);
    }
    // Changed login data ends the current login: the sync tasks stop and the login task runs
    // again, reading the new settings.
    if (loggedIn_.exchange(false)) {
        StopSyncTasks();
    }
    services_.tasks->StartTask(kTaskLoginServer, transferId);
    return Outcome(kName, 2, true);
}

int CMardokDisposal::DisposeSyncTime(uint32_t, const ZcpHeader& header, const comm::Bytes& body,
                                     ZcpHeader*, comm::Bytes*) {
    constexpr const char* kName = "DisposeSyncTime";
    // The time travels in param1 and must be nonzero; the body must be exactly the time-zone
    // record.
    if (Faulty(header) || header.param1 == 0 || body.size() != kTimeZoneInfoSize) {
        return Outcome(kName, 1, false);
    }
    SyncInfo sync;
    sync.time = static_cast<int32_t>(header.param1);
    sync.state = static_cast<int32_t>(header.param2);
    std::memcpy(sync.timeZone.data(), body.data(), sync.timeZone.size());
    services_.config->SetSyncInfo(sync);
    return Outcome(kName, 2, true);
}

// Fills a request for one page: kind in param1, phase in param2, position in param3, and the
// download's GUID as the whole body.
void CMardokDisposal::AskPage(uint32_t kind, uint32_t phase, uint32_t position,
                              const DirectoryGuid& guid, ZcpHeader* reply, comm::Bytes* replyBody) {
    reply->code = kMardokObjectPage;
    reply->param1 = kind;
    reply->param2 = phase;
    reply->param3 = position;
    replyBody->assign(guid.begin(), guid.end());
}

int CMardokDisposal::DisposeGetObjectInfoGuid(uint32_t, const ZcpHeader& header,
                                              const comm::Bytes& body, ZcpHeader* reply,
                                              comm::Bytes* replyBody) {
    constexpr const char* kName = "DisposeGetObjectInfoGuid";
    const uint32_t kind = header.param1;
    if (Faulty(header) || !ValidKind(kind) || body.size() != sizeof(DirectoryGuid)) {
        return Outcome(kName, 1, false);
    }
    const DirectoryGuid guid = GuidOf(body);
    // The directory already holds this list, so it is confirmed, reply.code stays 0 and Dispatch
    // records the request as answered.
    if (guid == services_.directory->GetGuid(StoreKind(kind))) {
        services_.directory->Confirm(StoreKind(kind), guid);
        return Outcome(kName, 2, true);
    }
    // Otherwise a download of this GUID begins, replacing any pending GUID, and the reply asks for
    // the first page from position 0; Dispatch sends it while the request stays outstanding.
    Download& download = DownloadOf(kind);
    std::lock_guard lock(download.lock);
    download.pending = guid;
    AskPage(kind, kPhaseFirst, 0, guid, reply, replyBody);
    return Outcome(kName, 3, true);
}

void CMardokDisposal::Download::Abandon() {
    pending = {};
    ClearPage();
}

void CMardokDisposal::Download::ClearPage() {
    // held is taken before the swaps, since afterwards both buffers are empty.
    const bool held = !agents.empty() || !groups.empty();
    // Swapping with an empty vector gives back the capacity too, which clear() would keep.
    std::vector<AGENT_ITEM>().swap(agents);
    std::vector<AGROUP_ITEM>().swap(groups);
    budget.Clear();
    // The names were small blocks spread over the workers' heaps. Trimming walks every heap, so
    // an empty buffer (a first page, a stray page) costs nothing.
    if (held) platform::ReleaseFreeHeapPages();
}

template <class Item>
bool CMardokDisposal::Download::Keep(std::vector<Item>& buffer, Item item) {
    // The record count is checked first, so budget.Add runs only for a record within the count; a
    // refused item is not kept.
    if (buffer.size() >= kMaxDownloadRecords || !budget.Add(item)) return false;
    buffer.push_back(std::move(item));
    return true;
}

// Under the download's lock, before it is abandoned: the records counted include the one refused.
void CMardokDisposal::ReportOversized(uint32_t kind, Download& download) {
    // refused remembers the GUID already reported, so a list that keeps failing on its size is
    // logged once.
    if (download.refused == download.pending) return;
    download.refused = download.pending;
    // The buffer lacks the refused record, hence the + 1: with 500,000 agents buffered the log
    // shows 500,001 against the cap of 500,000. Byte sizes are shifted by 10 to report KiB.
    const size_t records = kind == kKindGroups ? download.groups.size() : download.agents.size();
    LogEvent(kEventError, kMessageDownloadTooLarge, static_cast<int>(StoreKind(kind)),
             static_cast<int>(records + 1), static_cast<int>(kMaxDownloadRecords),
             static_cast<int>(download.budget.FileBytes() >> 10),
             static_cast<int>(kMaxDirectoryFileBytes >> 10));
}

int CMardokDisposal::FinishDownload(uint32_t kind, const comm::Bytes& body, Download& download) {
    constexpr const char* kName = "DisposeGetObjectInfo";
    // The end phase counts only if its body is exactly the pending GUID and pending is not the
    // default GUID, which Abandon sets.
    const bool matches = body.size() == sizeof(DirectoryGuid) &&
                         download.pending != DirectoryGuid{} && GuidOf(body) == download.pending;
    bool replaced = false;
    if (matches) {
        replaced = kind == kKindGroups
                       ? services_.directory->ReplaceGroups(download.pending, download.groups)
                       : services_.directory->ReplaceAgents(download.pending, download.agents);
    }
    // The download is abandoned whether or not its buffer was used, so each end phase closes it.
    // Result: 0 when replaced, 4 when it matched but the store refused it, 3 when it did not
    // match.
    download.Abandon();
    return Outcome(kName, matches ? 4 : 3, replaced);
}

int CMardokDisposal::ParseComputers(const comm::Bytes& body, Download& download,
                                    uint32_t* lastPosition) {
    constexpr size_t kFixed = 24;
    size_t offset = 0;
    // At least the 24 fixed bytes must remain. Each record: position at 0, id at 4, group id at 8,
    // name and alias lengths in characters at 12 and 16, address at 20, then name and alias, each
    // followed by a zero character.
    while (body.size() - offset > kFixed - 1) {
        const uint8_t* at = body.data() + offset;
        const uint64_t nameLen = ReadU32(at + 12);
        const uint64_t aliasLen = ReadU32(at + 16);
        // Example: name 3 and alias 0 characters give 28 + 6 = 34 bytes; name at 24, its
        // terminator at 30, the alias and its terminator at 32.
        const uint64_t length = 28 + 2 * (nameLen + aliasLen);
        // A record cut off by the page end stops the loop, and the leftover bytes make the result
        // 6.
        if (body.size() - offset < length) {
            break;
        }
        AGENT_ITEM item;
        item.id = ReadU32(at + 4);
        item.groupId = ReadU32(at + 8);
        item.ip = ReadU32(at + 20);
        if (!ReadText(at + kFixed, nameLen, &item.name) ||
            !ReadText(at + kFixed + 2 * (nameLen + 1), aliasLen, &item.alias)) {
            // Location 5: a text without its zero character.
            return 5;
        }
        if (!download.Keep(download.agents, std::move(item))) return kLocTooLarge;
        *lastPosition = ReadU32(at);
        offset += length;
    }
    // An empty body parses as 0 with lastPosition left at 0.
    return offset == body.size() ? 0 : 6;
}

int CMardokDisposal::ParseGroups(const comm::Bytes& body, Download& download,
                                 uint32_t* lastPosition) {
    constexpr size_t kFixed = 16;
    size_t offset = 0;
    while (body.size() - offset > kFixed - 1) {
        const uint8_t* at = body.data() + offset;
        const uint64_t nameLen = ReadU32(at + 12);
        // Each group record holds position, id, parent id and name length at 0, 4, 8 and 12, then
        // the name and a zero character; a 5-character name makes 18 + 10 = 28 bytes.
        const uint64_t length = 18 + 2 * nameLen;
        if (body.size() - offset < length) {
            break;
        }
        AGROUP_ITEM item;
        item.id = ReadU32(at + 4);
        item.parentId = ReadU32(at + 8);
        if (!ReadText(at + kFixed, nameLen, &item.name)) {
            return 5;
        }
        if (!download.Keep(download.groups, std::move(item))) return kLocTooLarge;
        *lastPosition = ReadU32(at);
        offset += length;
    }
    return offset == body.size() ? 0 : 6;
}

int CMardokDisposal::DisposeGetObjectInfo(uint32_t, const ZcpHeader& header,
                                          const comm::Bytes& body, ZcpHeader* reply,
                                          comm::Bytes* replyBody) {
    constexpr const char* kName = "DisposeGetObjectInfo";
    const uint32_t kind = header.param1;
    const uint32_t phase = header.param2;
    const bool knownPhase =
        phase == kPhaseFirst || phase == kPhaseNext || phase == kPhaseEnd || phase == kPhaseAbort;
    if (Faulty(header) || !ValidKind(kind) || !knownPhase) {
        return Outcome(kName, 1, false);
    }
    Download& download = DownloadOf(kind);
    // Held for the whole page, so a page, an end phase and PendingGuid on the same kind never
    // interleave.
    std::lock_guard lock(download.lock);
    // An abort drops the buffer and fails the request at location 2.
    if (phase == kPhaseAbort) {
        download.Abandon();
        return Outcome(kName, 2, false);
    }
    if (phase == kPhaseEnd) {
        return FinishDownload(kind, body, download);
    }
    // Pages that belong to no running download must not fill a buffer a later end phase could use.
    if (download.pending == DirectoryGuid{}) {
        download.ClearPage();
        return Outcome(kName, 7, false);
    }
    // A first page drops whatever an earlier attempt buffered, keeping the pending GUID.
    if (phase == kPhaseFirst) {
        download.ClearPage();
    }
    uint32_t lastPosition = 0;
    const int error = kind == kKindGroups ? ParseGroups(body, download, &lastPosition)
                                          : ParseComputers(body, download, &lastPosition);
    // The report must come before Abandon clears the pending GUID and the buffer it counts.
    if (error == kLocTooLarge) ReportOversized(kind, download);
    if (error != 0) {
        // A damaged or oversized page means the list can no longer be completed: start over from
        // the GUID, with the memory the pages took given back at once.
        download.Abandon();
        return Outcome(kName, error, false);
    }
    // Each good page asks for the next one from the last position parsed, so the download walks on
    // until an end phase, an abort or an error stops it.
    AskPage(kind, kPhaseNext, lastPosition, download.pending, reply, replyBody);
    return Outcome(kName, 8, true);
}

int CMardokDisposal::DisposeNotifyObjectdataChanged(uint32_t, const ZcpHeader&, const comm::Bytes&,
                                                    ZcpHeader*, comm::Bytes*) {
    // The change notice is only traced; Dispatch then records its request as answered.
    return Outcome("DisposeNotifyObjectdataChanged", 1, true);
}

// Returns a copy taken under the download's lock; any kind other than groups reads the computers'
// download.
DirectoryGuid CMardokDisposal::PendingGuid(uint32_t kind) const {
    const Download& download = kind == kKindGroups ? groups_ : computers_;
    std::lock_guard lock(download.lock);
    return download.pending;
}
