// The computer directory at the size of a large installation, 100,000 computers and 5,000 groups,
// against baselines on the same records in the same run:
//   - download: the store's replace of both lists into an empty store, against copying the same
//     records into hash maps keyed by id (the least any store that finds records by id must do);
//   - save: the store's save of both files (document, encipherment, write, flush, rename) against
//     building the same two documents with pugixml alone and writing them with its save_file,
//     without and with an fsync of each file, and against pugixml with the file cipher done by
//     raw OpenSSL (3DES-EDE-CBC), written and flushed: what the file format itself costs.
// Each line at the end gives the ratio of the best real times and the ratio of the peak heap
// growth during one operation. Heap use is counted by this program's operator new/delete and by
// pugixml's allocation hooks, each block sized with malloc_usable_size; OpenSSL's few small
// allocations are not counted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <pugixml.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.h"
#include "platform/text.h"
#include "server/store/agent_group_data.h"
#include "server/store/directory_document.h"
#include "tests/support/process_runner.h"

namespace {

std::atomic<int64_t> heapNow{0};
std::atomic<int64_t> heapPeak{0};

void CountHeap(int64_t delta) {
    const int64_t now = heapNow.fetch_add(delta) + delta;
    int64_t peak = heapPeak.load();
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
}

void* CountedAllocate(size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) CountHeap(static_cast<int64_t>(malloc_usable_size(block)));
    return block;
}

void CountedFree(void* block) {
    if (block == nullptr) return;
    CountHeap(-static_cast<int64_t>(malloc_usable_size(block)));
    std::free(block);
}

// The heap growth above the level at construction, up to the highest point reached.
class PeakHeap {
public:
    PeakHeap() : start_(heapNow.load()) { heapPeak.store(start_); }
    int64_t Growth() const { return heapPeak.load() - start_; }

private:
    int64_t start_;
};

}  // namespace

void* operator new(size_t size) {
    void* block = CountedAllocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { CountedFree(block); }
void operator delete[](void* block) noexcept { CountedFree(block); }
void operator delete(void* block, size_t) noexcept { CountedFree(block); }
void operator delete[](void* block, size_t) noexcept { CountedFree(block); }

namespace {

constexpr uint32_t kAgents = 100000;
constexpr uint32_t kGroups = 5000;
constexpr DirectoryGuid kIdentity = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Directory {
    std::vector<AGENT_ITEM> agents;
    std::vector<AGROUP_ITEM> groups;
};

const Directory& Download() {
    static const Directory directory = [] {
        Directory d;
        for (uint32_t i = 1; i <= kGroups; ++i)
            d.groups.push_back(
                {i, (i - 1) / 8, platform::Utf8ToUtf16(platform::Format("Group %u", i))});
        for (uint32_t i = 1; i <= kAgents; ++i) {
            d.agents.push_back({i, 1 + i % kGroups,
                                platform::Utf8ToUtf16(platform::Format("PC-%06u", i)),
                                platform::Utf8ToUtf16(platform::Format("desk %u", i % 997)),
                                0x7F000000 + i % 0xFFFFFF, 45000.0 + i / 1000.0});
        }
        return d;
    }();
    return directory;
}

std::map<std::string, int64_t>& Peaks() {
    static std::map<std::string, int64_t> peaks;
    return peaks;
}

void RecordPeak(benchmark::State& state, const std::string& name, int64_t growth) {
    int64_t& peak = Peaks()[name];
    peak = std::max(peak, growth);
    state.counters["heap_MiB"] = static_cast<double>(peak) / (1 << 20);
}

std::unique_ptr<CAgentAndGroupData> NewStore(const std::string& folder) {
    CAgentAndGroupData::Options options;
    options.homeFolder = folder;
    auto store = std::make_unique<CAgentAndGroupData>(std::move(options));
    store->SetIdentitySource([] { return kIdentity; });
    store->Startup();
    return store;
}

void ReplaceStore(benchmark::State& state, const std::string& name) {
    const Directory& download = Download();
    testing_support::TempFolder folder;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = NewStore(folder.Path());
        const PeakHeap heap;
        state.ResumeTiming();
        store->ReplaceAgents(DirectoryGuid{1}, download.agents);
        store->ReplaceGroups(DirectoryGuid{2}, download.groups);
        state.PauseTiming();
        RecordPeak(state, name, heap.Growth());
        store.reset();
        state.ResumeTiming();
    }
}

void ReplaceBaseline(benchmark::State& state, const std::string& name) {
    const Directory& download = Download();
    for (auto _ : state) {
        const PeakHeap heap;
        auto agents = std::make_unique<std::unordered_map<uint32_t, AGENT_ITEM>>();
        auto groups = std::make_unique<std::unordered_map<uint32_t, AGROUP_ITEM>>();
        for (const AGENT_ITEM& agent : download.agents)
            agents->emplace(agent.id, agent);
        for (const AGROUP_ITEM& group : download.groups)
            groups->emplace(group.id, group);
        benchmark::DoNotOptimize(agents->size() + groups->size());
        state.PauseTiming();
        RecordPeak(state, name, heap.Growth());
        agents.reset();
        groups.reset();
        state.ResumeTiming();
    }
}

void SaveStore(benchmark::State& state, const std::string& name) {
    const Directory& download = Download();
    testing_support::TempFolder folder;
    auto store = NewStore(folder.Path());
    uint8_t generation = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The same lists under a new GUID: nothing changes but the kinds are dirty again.
        store->ReplaceAgents(DirectoryGuid{++generation}, download.agents);
        store->ReplaceGroups(DirectoryGuid{generation}, download.groups);
        const PeakHeap heap;
        state.ResumeTiming();
        if (!store->SaveDirty()) state.SkipWithError("the save failed");
        state.PauseTiming();
        RecordPeak(state, name, heap.Growth());
        state.ResumeTiming();
    }
}

void AddText(pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).text().set(text.c_str());
}

enum class Baseline { kPlain, kFlushed, kEnciphered };

class StringWriter : public pugi::xml_writer {
public:
    void write(const void* data, size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
    std::string text;
};

// The file cipher as raw OpenSSL: 3DES-EDE-CBC over a random block and the text, written and
// flushed. The least the file format itself costs.
void WriteEnciphered(const pugi::xml_document& document, const std::string& path) {
    std::string text;
    {
        StringWriter writer;
        document.save(writer, "", pugi::format_raw, pugi::encoding_utf16_le);
        text = std::move(writer.text);
    }
    text.append(2, '\0');
    static const unsigned char kKey[24] = {'A', 0, '4', 0, 'C', 0, '2', 0, '0', 0, 'B', 0,
                                           '3', 0, '9', 0, 'D', 0, '1', 0, '7', 0, 'E', 0};
    const unsigned char iv[8] = {};
    unsigned char block[16] = {};
    std::string out(8 + 16 + text.size() + 8, '\0');
    auto* target = reinterpret_cast<unsigned char*>(out.data() + 8);
    int length = 0;
    int more = 0;
    int tail = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_des_ede3_cbc(), nullptr, kKey, iv);
    EVP_EncryptUpdate(context, target, &length, block, sizeof(block));
    EVP_EncryptUpdate(context, target + length, &more,
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    EVP_EncryptFinal_ex(context, target + length + more, &tail);
    EVP_CIPHER_CTX_free(context);
    out.resize(8 + static_cast<size_t>(length + more + tail));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(write(fd, out.data(), out.size()));
    fsync(fd);
    close(fd);
}

// The same documents as the store writes, built and written by pugixml alone.
void SaveWithPugixml(const Directory& download, const std::string& folder, Baseline baseline) {
    const std::string identity = HexText(kIdentity.data(), kIdentity.size());
    pugi::xml_document agents;
    pugi::xml_node root = agents.append_child("AGENT_FILE");
    AddText(root, "VERSION", "1");
    AddText(root, "GUID_IDENTIFY", identity);
    AddText(root, "FILETYPE", "1");
    AddText(root, "GUIDMARK", identity);
    AddText(root, "DT_SYNCAGENT", OleDateText(45000.0));
    for (const AGENT_ITEM& agent : download.agents) {
        pugi::xml_node node = root.append_child("AGENT");
        AddText(node, "ID", DecimalText(agent.id));
        AddText(node, "PID", DecimalText(agent.groupId));
        AddText(node, "NAME", platform::Utf16ToUtf8(agent.name));
        AddText(node, "ALIAS", platform::Utf16ToUtf8(agent.alias));
        AddText(node, "IP", DecimalText(agent.ip));
        AddText(node, "LAST_LOGIN", OleDateText(agent.lastLogin));
    }
    pugi::xml_document groups;
    root = groups.append_child("AGROUP_FILE");
    AddText(root, "VERSION", "1");
    AddText(root, "GUID_IDENTIFY", identity);
    AddText(root, "FILETYPE", "2");
    AddText(root, "GUIDMARK", identity);
    AddText(root, "DT_SYNCAGROUP", OleDateText(45000.0));
    for (const AGROUP_ITEM& group : download.groups) {
        pugi::xml_node node = root.append_child("AGROUP");
        AddText(node, "ID", DecimalText(group.id));
        AddText(node, "PID", DecimalText(group.parentId));
        AddText(node, "NAME", platform::Utf16ToUtf8(group.name));
    }
    for (const auto& [document, name] :
         {std::pair{&agents, "/agents.xml"}, std::pair{&groups, "/groups.xml"}}) {
        const std::string path = folder + name;
        if (baseline == Baseline::kEnciphered) {
            WriteEnciphered(*document, path);
            continue;
        }
        document->save_file(path.c_str(), "", pugi::format_raw, pugi::encoding_utf16_le);
        if (baseline == Baseline::kPlain) continue;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        fsync(fd);
        close(fd);
    }
}

void SaveBaseline(benchmark::State& state, const std::string& name, Baseline baseline) {
    const Directory& download = Download();
    testing_support::TempFolder folder;
    for (auto _ : state) {
        const PeakHeap heap;
        SaveWithPugixml(download, folder.Path(), baseline);
        state.PauseTiming();
        RecordPeak(state, name, heap.Growth());
        state.ResumeTiming();
    }
}

void PrintRatios(const BestTimeReporter& reporter) {
    const struct {
        const char* label;
        const char* measured;
        const char* baseline;
    } pairs[] = {
        {"download into the store / hash maps of the records", "Replace/store", "Replace/baseline"},
        {"save of both files / pugixml build + save_file", "Save/store", "Save/pugixml"},
        {"save of both files / pugixml build + save_file + fsync", "Save/store",
         "Save/pugixml+fsync"},
        {"save of both files / pugixml + raw 3DES-CBC + write + fsync", "Save/store",
         "Save/pugixml+3des+fsync"},
    };
    std::printf(
        "\n%u computers and %u groups, same records, same run (time: best real time;"
        " heap: peak growth during one operation):\n",
        kAgents, kGroups);
    for (const auto& pair : pairs) {
        const auto time = reporter.Ratio(pair.measured, pair.baseline);
        const int64_t measuredPeak = Peaks()[pair.measured];
        const int64_t basePeak = Peaks()[pair.baseline];
        if (!time || basePeak <= 0) continue;
        std::printf("ratio %-62s time %.2f  heap %.2f (%.1f MiB / %.1f MiB)\n", pair.label, *time,
                    static_cast<double>(measuredPeak) / static_cast<double>(basePeak),
                    static_cast<double>(measuredPeak) / (1 << 20),
                    static_cast<double>(basePeak) / (1 << 20));
    }
}

// Each operation takes a good part of a second: three runs of each, measured back to back with
// their baselines, bound the program's time.
template <class Function, class... Args>
void Register(const char* name, Function function, Args... args) {
    benchmark::RegisterBenchmark(name, function, std::string(name), args...)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    pugi::set_memory_management_functions(CountedAllocate, CountedFree);
    Register("Replace/baseline", ReplaceBaseline);
    Register("Replace/store", ReplaceStore);
    Register("Save/pugixml", SaveBaseline, Baseline::kPlain);
    Register("Save/pugixml+fsync", SaveBaseline, Baseline::kFlushed);
    Register("Save/pugixml+3des+fsync", SaveBaseline, Baseline::kEnciphered);
    Register("Save/store", SaveStore);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BestTimeReporter reporter(BestTimeReporter::Clock::Real);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
