/*
 * Runs active polling on its own thread: Run waits one sweep pause, then repeats Sweep with a
 * pause between sweeps until the stop event is seen. A sweep reads the enabled flag and asks the
 * status gate. It rebuilds the cached datagram body only when the addresses changed or no body
 * exists yet. It then walks each configured range, one datagram per address, with a pause between
 * sends. SetUdpNotify and RefreshAddresses run on other threads and set settingsChanged_ under the
 * mutex; the sweep sees this through the gate and starts again from the first range.
 */
#include "server/agents/cycle_thread.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "comm/host_info.h"
#include "server/host/debug_mgr.h"
#include "server/host/event_log.h"
#include "server/runtime/tick.h"
#include "server/store/config_data.h"

namespace {

// Event-log message written by Startup when the polling socket cannot be created or bound.
constexpr uint32_t kMessagePollSocket = 1500;

// One per process: the start and close traces mark changes of the feature, not sweeps.
std::atomic<bool> processAnnounced{false};

// A linear search is enough: the list never holds more than kMaxOwnAddresses entries.
bool Contains(const std::vector<uint32_t>& list, uint32_t address) {
    return std::find(list.begin(), list.end(), address) != list.end();
}

}  // namespace

std::optional<uint32_t> CCycleThread::RangeWalk::Next() {
    if (done_) return std::nullopt;
    const uint32_t current = next_;
    // Stop on reaching last instead of comparing after the increment: past 255.255.255.255 the
    // increment would wrap to 0.0.0.0 and start the whole address space again.
    if (current == last_) {
        done_ = true;
    } else {
        ++next_;
    }
    return current;
}

// Example with kStatusCheckMs 10000: the first call reads the link. A call at now 5000 after a
// read at 0 does not read it and answers from settingsChanged alone. A link that was read but is
// not logged in also falls through to that check. An empty linkState counts as state 0.
CCycleThread::StatusGate::Answer CCycleThread::StatusGate::Ask(
    bool settingsChanged, bool force, uint64_t now, const std::function<uint32_t()>& linkState,
    uint32_t* state) {
    if (force || !checked_ || now - lastCheck_ >= kStatusCheckMs) {
        checked_ = true;
        lastCheck_ = now;
        const uint32_t current = linkState ? linkState() : 0;
        if (IsLoggedIn(current)) {
            if (state) *state = current;
            return Answer::kLoggedIn;
        }
    }
    return settingsChanged ? Answer::kSettingsChanged : Answer::kGoOn;
}

std::vector<uint32_t> CCycleThread::BuildOwnAddresses(const std::vector<uint32_t>& local,
                                                      const std::vector<ADDRESS_EX>& announced) {
    std::vector<uint32_t> own;
    const auto add = [&own](uint32_t address) {
        if (own.size() < kMaxOwnAddresses && address != 0 && !Contains(own, address))
            own.push_back(address);
    };
    // Only the first 20 local entries are looked at, including any zeros or repeats among them.
    for (size_t i = 0; i < local.size() && i < kMaxLocalAddresses; ++i)
        add(local[i]);
    add(kLoopbackAddress);
    for (const ADDRESS_EX& entry : announced)
        add(entry.ip);
    return own;
}

CCycleThread::CCycleThread(CConfigData& config) : CCycleThread(config, Services{}) {}

CCycleThread::CCycleThread(CConfigData& config, Services services)
    : config_(config), services_(std::move(services)) {
    // Without a flag of its own, every instance shares the process-wide one, so the start and
    // close traces alternate across instances.
    if (!services_.announced) services_.announced = &processAnnounced;
}

CCycleThread::~CCycleThread() { Stop(); }

bool CCycleThread::Startup() {
    {
        std::lock_guard lock(mutex_);
        // Clears the flags so that a change from before this start does not end the first sweep at
        // once.
        settingsChanged_ = false;
        addressesChanged_ = false;
    }
    if (!socket_.Create(comm::CZCPSocket::kKindNetwork, comm::kSocketDatagram) ||
        !socket_.Bind(0, 0)) {
        // errno is read at once, before Close or the message lookup can overwrite it.
        const int reason = errno;
        const std::string text = std::system_category().message(reason);
        socket_.Close();
        LogEvent(kEventError, kMessagePollSocket, reason, text.c_str());
        return false;
    }
    const ConnectionSettings settings = config_.GetConnectionSettings();
    std::vector<uint32_t> own = CurrentOwnAddresses();
    {
        std::lock_guard lock(mutex_);
        enabled_ = settings.udpNotify;
        ranges_ = settings.notifyRanges;
        ownAddresses_ = std::move(own);
        // An empty body makes the first sweep build one from the address list taken here.
        body_.clear();
    }
    return Start();
}

void CCycleThread::GetUdpNotify(bool* enabled, std::vector<IPADDRRANGE>* ranges) const {
    std::lock_guard lock(mutex_);
    if (enabled) *enabled = enabled_;
    if (ranges) *ranges = ranges_;
}

bool CCycleThread::SetUdpNotify(bool enabled, std::vector<IPADDRRANGE> ranges) {
    if (!config_.SetUdpNotify(enabled, ranges)) return false;
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    ranges_ = std::move(ranges);
    // The running sweep sees this at its next gate question and stops. The next sweep then starts
    // over with the new ranges.
    settingsChanged_ = true;
    return true;
}

void CCycleThread::RefreshAddresses() {
    std::vector<uint32_t> own = CurrentOwnAddresses();
    std::lock_guard lock(mutex_);
    // Only membership and size are compared, so the same addresses in another order count as
    // unchanged. BuildOwnAddresses leaves no repeats that could mislead the size check.
    const bool differs = own.size() != ownAddresses_.size() ||
                         std::any_of(own.begin(), own.end(), [this](uint32_t address) {
                             return !Contains(ownAddresses_, address);
                         });
    if (!differs) return;
    ownAddresses_ = std::move(own);
    settingsChanged_ = true;
    // Makes the next sweep rebuild the datagram body.
    addressesChanged_ = true;
}

std::vector<uint32_t> CCycleThread::GetOwnAddresses() const {
    std::lock_guard lock(mutex_);
    return ownAddresses_;
}

std::vector<uint32_t> CCycleThread::CurrentOwnAddresses() const {
    const std::vector<uint32_t> local = services_.localAddresses
                                            ? services_.localAddresses()
                                            : comm::LocalIPv4Addresses(kMaxLocalAddresses);
    return BuildOwnAddresses(local, config_.GetConnectionSettings().announcedAddresses);
}

int CCycleThread::Run() {
    // Sweep returns true only when it saw the stop event. A disabled or interrupted sweep returns
    // false and is followed by another pause.
    if (WaitForStop(services_.sweepPauseMs)) return 0;
    while (!Sweep()) {
        if (WaitForStop(services_.sweepPauseMs)) break;
    }
    return 0;
}

bool CCycleThread::Sweep() {
    bool enabled = false;
    {
        std::lock_guard lock(mutex_);
        enabled = enabled_;
    }
    if (!enabled) {
        // The exchange traces the close only when the start was the last trace, so repeated
        // disabled sweeps stay silent.
        if (services_.announced->exchange(false)) Trace("Close UDP Notify");
        return false;
    }
    if (!services_.announced->exchange(true)) Trace("Start UDP Notify");

    // The forced question only asks the link. A settings change is not a reason to skip this
    // sweep: starting over from the first range below is exactly the restart it asks for, and
    // since only a sweep clears the flag, skipping would stop the polling for good.
    if (!GateAllows(false, true)) return false;

    comm::Bytes body;
    size_t rangeCount = 0;
    {
        std::lock_guard lock(mutex_);
        if (addressesChanged_ || body_.empty()) {
            body_ = agents::BuildNotifyBody(ownAddresses_);
            addressesChanged_ = false;
        }
        body = body_;
        rangeCount = ranges_.size();
        // Cleared under the same lock that takes the body and range count, so any change made
        // after this point is caught by the checks inside the walk.
        settingsChanged_ = false;
    }
    comm::ZcpHeader header = comm::ZcpHeader::Default();
    header.code = agents::kNotifyCode;
    header.bodyLength = static_cast<uint32_t>(body.size());

    // The range count is taken once. Each range is read again under the lock by index, because
    // SetUdpNotify can replace the list mid-sweep.
    for (size_t index = 0; index < rangeCount; ++index) {
        IPADDRRANGE range;
        bool present = false;
        bool changed = false;
        {
            std::lock_guard lock(mutex_);
            changed = settingsChanged_;
            present = index < ranges_.size();
            if (present) range = ranges_[index];
        }
        // The list can only have shrunk together with a settings change, which the gate reports;
        // the index check keeps a late reader from running past the end regardless.
        if (!GateAllows(changed, false) || !present) return false;

        RangeWalk walk(range);
        while (const std::optional<uint32_t> address = walk.Next()) {
            // A failed send is not worth a report: the next address may well be reachable.
            socket_.SendDatagram(header, body.data(), services_.port, *address);
            Trace("Send UDP notify to " + comm::IpAddressToText(*address));
            // The wait comes before the gate question, and stopping is checked first, so a stop
            // always reports true even when the gate also says stop.
            const bool stopping = WaitForStop(services_.addressSpacingMs);
            const bool allowed = GateAllows(SettingsChanged(), false);
            if (stopping) return true;
            if (!allowed) return false;
        }
        // Asked again between ranges, so an empty range still lets a change end the sweep.
        if (!GateAllows(SettingsChanged(), false)) return false;
    }
    // A completed walk returns false, so Run pauses and then polls every range again.
    return false;
}

bool CCycleThread::GateAllows(bool settingsChanged, bool force) {
    uint32_t state = 0;
    switch (gate_.Ask(settingsChanged, force, Now(), services_.linkState, &state)) {
        case StatusGate::Answer::kGoOn:
            return true;
        case StatusGate::Answer::kLoggedIn:
            Trace("Link state " + std::to_string(state) +
                  ": logged in to the primary server, UDP Notify paused");
            return false;
        case StatusGate::Answer::kSettingsChanged:
            Trace("Setting had changed, restart UDP Notify");
            return false;
    }
    // Reached only by a value outside the enumeration.
    return false;
}

bool CCycleThread::SettingsChanged() const {
    std::lock_guard lock(mutex_);
    return settingsChanged_;
}

void CCycleThread::Trace(std::string_view text) const {
    if (services_.trace) services_.trace(kTraceCycleThread, text);
}

// The injected tick lets tests control when the gate reads the link state.
uint64_t CCycleThread::Now() const { return services_.tick ? services_.tick() : GetTick64(); }
