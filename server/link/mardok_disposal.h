// CMardokDisposal (stage 3010): handles every message received from the primary server on a pool
// worker. Handlers fill a reply header (and body); a reply with a code is sent back as a new
// request, which is how the paged directory download walks from page to page.
//
// A download is only ever buffered: the directory is replaced once, by the end phase whose GUID
// matches the one that started it, so an aborted, inconsistent, lost or oversized download leaves
// it as it was.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "comm/zcp_frame.h"
#include "server/link/link_services.h"
#include "server/runtime/component.h"
#include "server/store/directory_file.h"

class CMardokEvent;

// What the dispatcher reports to the link object, and asks of it.
class ILinkState {
public:
    virtual ~ILinkState() = default;
    virtual void SetState(uint32_t state, uint32_t subCode) = 0;
    virtual void OnVersionChecked(int handlerResult) = 0;
    // The transfer id of the connection in use, 0 when there is none.
    virtual uint32_t GetLinkTransferId() const = 0;
};

enum MardokCode : uint16_t {
    kMardokCheckVersion = 0xA000,
    kMardokLogin = 0xA010,
    kMardokLoginDataChanged = 0xA011,
    kMardokSyncTime = 0xA020,
    kMardokObjectGuid = 0xA030,
    kMardokObjectPage = 0xA040,
    kMardokObjectChanged = 0xA041,
};

// Object kinds of the protocol (param1 of 0xA030 and 0xA040).
enum MardokKind : uint32_t { kKindGroups = 1, kKindComputers = 2 };

class CMardokDisposal : public CComponent {
public:
    // The most records one download may bring: five times the largest deployment the project
    // measures (100,000 computers in 5,000 groups). A download is also refused as soon as the
    // directory file of its records could be larger than the store reads back
    // (DirectoryFileBudget); for computers that comes first, at about 400,000 with names of usual
    // length and 469,000 without any. Either way the download is abandoned at once, its buffer
    // freed, and the directory keeps its last complete list.
    static constexpr size_t kMaxDownloadRecords = 500000;

    using SendFn = std::function<void(uint32_t transferId, const comm::ZcpHeader& header,
                                      const comm::Bytes& body)>;
    struct Services {
        ILinkTasks* tasks = nullptr;
        ILinkConfig* config = nullptr;
        ILinkDirectory* directory = nullptr;
        ILinkState* link = nullptr;
        CMardokEvent* events = nullptr;
        LinkTraceFn trace;  // empty: no traces
        SendFn send;        // empty: comm::TransferSend on the transfer id
    };
    using Handler = int (CMardokDisposal::*)(uint32_t transferId, const comm::ZcpHeader& header,
                                             const comm::Bytes& body, comm::ZcpHeader* reply,
                                             comm::Bytes* replyBody);

    explicit CMardokDisposal(Services services);

    bool Startup() override;
    void Shutdown() override {}

    void Dispatch(uint32_t transferId, const comm::ZcpHeader& header, const comm::Bytes& body);
    // CThreadPool callback for a comm::EncodeReceivedFrame item; the context is the
    // CMardokDisposal.
    static void PoolWork(std::string_view bytes, void* context);

    int DisposeCheckVersion(uint32_t transferId, const comm::ZcpHeader& header,
                            const comm::Bytes& body, comm::ZcpHeader* reply,
                            comm::Bytes* replyBody);
    int DisposeLoginServer(uint32_t transferId, const comm::ZcpHeader& header,
                           const comm::Bytes& body, comm::ZcpHeader* reply, comm::Bytes* replyBody);
    int DisposeNotifyLoginDataChanged(uint32_t transferId, const comm::ZcpHeader& header,
                                      const comm::Bytes& body, comm::ZcpHeader* reply,
                                      comm::Bytes* replyBody);
    int DisposeSyncTime(uint32_t transferId, const comm::ZcpHeader& header, const comm::Bytes& body,
                        comm::ZcpHeader* reply, comm::Bytes* replyBody);
    int DisposeGetObjectInfoGuid(uint32_t transferId, const comm::ZcpHeader& header,
                                 const comm::Bytes& body, comm::ZcpHeader* reply,
                                 comm::Bytes* replyBody);
    int DisposeGetObjectInfo(uint32_t transferId, const comm::ZcpHeader& header,
                             const comm::Bytes& body, comm::ZcpHeader* reply,
                             comm::Bytes* replyBody);
    int DisposeNotifyObjectdataChanged(uint32_t transferId, const comm::ZcpHeader& header,
                                       const comm::Bytes& body, comm::ZcpHeader* reply,
                                       comm::Bytes* replyBody);

    bool LoggedIn() const { return loggedIn_.load(); }
    DirectoryGuid PendingGuid(uint32_t kind) const;

private:
    struct Download {
        explicit Download(DirectoryKind kind) : budget(kind) {}
        mutable std::mutex lock;  // held for the whole handling of one page
        DirectoryGuid pending{};  // all zeros: no download running
        std::vector<AGENT_ITEM> agents;
        std::vector<AGROUP_ITEM> groups;
        DirectoryFileBudget budget;
        // The last list refused for its size: reported once, however often it is tried again.
        DirectoryGuid refused{};
        void Abandon();
        // Frees the buffer, not only its records.
        void ClearPage();
        // Keeps the record unless it would take the download past one of its caps.
        template <class Item>
        bool Keep(std::vector<Item>& buffer, Item item);
    };
    Download& DownloadOf(uint32_t kind) { return kind == kKindGroups ? groups_ : computers_; }
    void StopSyncTasks();
    // Traces the handler's outcome; returns 0 for success, else the location.
    int Outcome(const char* name, int location, bool ok);
    void Trace(std::string_view text);
    int ParseComputers(const comm::Bytes& body, Download& download, uint32_t* lastPosition);
    int ParseGroups(const comm::Bytes& body, Download& download, uint32_t* lastPosition);
    int FinishDownload(uint32_t kind, const comm::Bytes& body, Download& download);
    static void ReportOversized(uint32_t kind, Download& download);
    static void AskPage(uint32_t kind, uint32_t phase, uint32_t position, const DirectoryGuid& guid,
                        comm::ZcpHeader* reply, comm::Bytes* replyBody);

    Services services_;
    std::unordered_map<uint16_t, std::pair<const char*, Handler>> handlers_;
    std::atomic<bool> loggedIn_{false};
    Download computers_{kDirectoryAgents};
    Download groups_{kDirectoryGroups};
};
