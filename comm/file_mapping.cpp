/*
 * Creates or opens a named shared mapping and serves a byte ring from it. A new mapping gets its
 * header written here; an existing one goes through Checked, which copies its sizes into members
 * once. After that, every ring call loads the fill and read offset through State, checks them
 * against the private capacity, copies bytes in up to two pieces around the wrap, and then stores
 * the new state with StoreState.
 */
#include "comm/file_mapping.h"

#include <atomic>
#include <cstring>

namespace comm {

namespace {

constexpr uint8_t kMagic[4] = {'F', 'M', '3', '0'};
// Byte offsets of the header words that follow the 4-byte magic. The rest of the 32-byte header is
// neither read nor written here.
constexpr size_t kUserSizeOffset = 4;
constexpr size_t kCapacityOffset = 8;
constexpr size_t kUsedOffset = 12;
constexpr size_t kReadOffsetOffset = 16;

// Header words are read once into a local before any check, so another process changing them
// between the check and the use cannot slip a different value past it.
uint32_t Load(const uint8_t* base, size_t offset) {
    // atomic_ref makes each access a single untorn 32-bit load, and the relaxed order adds no
    // ordering beyond that.
    auto* word = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(base) + offset);
    return std::atomic_ref<uint32_t>(*word).load(std::memory_order_relaxed);
}

void Store(uint8_t* base, size_t offset, uint32_t value) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + offset))
        .store(value, std::memory_order_relaxed);
}

void SetError(platform::NamedOpenResult* result, uint32_t error) {
    if (result != nullptr) result->error = error;
}

}  // namespace

CFileMapping::CFileMapping(std::unique_ptr<platform::NamedFileMapping> mapping, uint32_t userSize,
                           uint32_t capacity)
    : mapping_(std::move(mapping)), userSize_(userSize), capacity_(capacity) {}

std::unique_ptr<CFileMapping> CFileMapping::Create(std::string_view name, uint32_t userSize,
                                                   uint32_t ringCapacity, bool openExisting,
                                                   platform::NamedOpenResult* result) {
    platform::NamedOpenResult local;
    // Points at a local result when the caller passed null, so alreadyExisted can be read without
    // a null check.
    platform::NamedOpenResult* outcome = result != nullptr ? result : &local;
    const auto mode =
        openExisting ? platform::NamedOpenMode::CreateOrOpen : platform::NamedOpenMode::CreateOnly;
    // Widening to size_t before adding keeps the sum from wrapping: with a 64-bit size_t, a
    // userSize of 0xFFFFFFFF plus 16 plus 32 stays above 4 GiB instead of wrapping to 47.
    const size_t size = kHeaderSize + size_t{userSize} + ringCapacity;
    auto mapping = platform::NamedFileMapping::Open(name, mode, size, outcome);
    if (!mapping) return nullptr;
    // For an existing mapping the requested sizes are ignored, and its own header is validated
    // instead.
    if (outcome->alreadyExisted) return Checked(std::move(mapping), outcome);
    if (mapping->Size() < size) {
        SetError(outcome, platform::named_error::kInvalidHandle);
        return nullptr;
    }
    uint8_t* base = mapping->Data();
    std::memcpy(base, kMagic, sizeof kMagic);
    Store(base, kUserSizeOffset, userSize);
    Store(base, kCapacityOffset, ringCapacity);
    return std::unique_ptr<CFileMapping>(
        new CFileMapping(std::move(mapping), userSize, ringCapacity));
}

std::unique_ptr<CFileMapping> CFileMapping::Open(std::string_view name,
                                                 platform::NamedOpenResult* result) {
    auto mapping =
        platform::NamedFileMapping::Open(name, platform::NamedOpenMode::OpenOnly, 0, result);
    return mapping ? Checked(std::move(mapping), result) : nullptr;
}

std::unique_ptr<CFileMapping> CFileMapping::Checked(
    std::unique_ptr<platform::NamedFileMapping> mapping, platform::NamedOpenResult* result) {
    const uint8_t* base = mapping->Data();
    // Checks the size first, so the magic compare and the word loads stay inside the mapping.
    if (mapping->Size() < kHeaderSize || std::memcmp(base, kMagic, sizeof kMagic) != 0) {
        SetError(result, platform::named_error::kInvalidHandle);
        return nullptr;
    }
    // Loaded once and kept in members; later changes to these header words are never read again.
    const uint32_t userSize = Load(base, kUserSizeOffset);
    const uint32_t capacity = Load(base, kCapacityOffset);
    if (kHeaderSize + size_t{userSize} + capacity > mapping->Size()) {
        SetError(result, platform::named_error::kInvalidHandle);
        return nullptr;
    }
    return std::unique_ptr<CFileMapping>(new CFileMapping(std::move(mapping), userSize, capacity));
}

uint8_t* CFileMapping::UserArea() const { return mapping_->Data() + kHeaderSize; }

uint8_t* CFileMapping::Ring() const { return UserArea() + userSize_; }

std::optional<CFileMapping::RingState> CFileMapping::State() const {
    const RingState state{Load(mapping_->Data(), kUsedOffset),
                          Load(mapping_->Data(), kReadOffsetOffset)};
    // A zero capacity is refused because offsets are taken modulo capacity_. used may equal
    // capacity_, which means full, but readOffset must be below it.
    if (capacity_ == 0 || state.used > capacity_ || state.readOffset >= capacity_)
        return std::nullopt;
    return state;
}

void CFileMapping::StoreState(RingState state) {
    Store(mapping_->Data(), kUsedOffset, state.used);
    Store(mapping_->Data(), kReadOffsetOffset, state.readOffset);
}

std::optional<uint32_t> CFileMapping::Used() const {
    const auto state = State();
    if (!state) return std::nullopt;
    return state->used;
}

bool CFileMapping::Write(const void* data, uint32_t count) {
    const auto state = State();
    // The subtraction cannot underflow because State has already proved used <= capacity_.
    if (!state || count > capacity_ - state->used) return false;
    if (count == 0) return true;
    // Bytes first, fill last: a writer that dies in the middle leaves the ring as it was.
    const uint32_t position =
        static_cast<uint32_t>((uint64_t{state->readOffset} + state->used) % capacity_);
    const uint32_t first = std::min(count, capacity_ - position);
    std::memcpy(Ring() + position, data, first);
    // Copies zero bytes when the data did not wrap.
    std::memcpy(Ring(), static_cast<const uint8_t*>(data) + first, count - first);
    StoreState({state->used + count, state->readOffset});
    return true;
}

bool CFileMapping::Read(void* out, uint32_t count) {
    const auto state = State();
    if (!state || count > state->used) return false;
    if (count == 0) return true;
    // With capacity 8, readOffset 7 and count 3, the read takes 1 byte from offset 7 and 2 from
    // offset 0, and next becomes 10 % 8 = 2.
    const uint32_t first = std::min(count, capacity_ - state->readOffset);
    std::memcpy(out, Ring() + state->readOffset, first);
    std::memcpy(static_cast<uint8_t*>(out) + first, Ring(), count - first);
    const uint32_t next = static_cast<uint32_t>((uint64_t{state->readOffset} + count) % capacity_);
    // An empty ring starts over at 0, so the next message is more likely to be contiguous.
    StoreState(count == state->used ? RingState{0, 0} : RingState{state->used - count, next});
    return true;
}

// Resets only the fill and read offset; the ring bytes are left in place.
void CFileMapping::Clear() { StoreState({0, 0}); }

}  // namespace comm
