#include "tests/adapters/AdapterHarness.h"

#include "common/Tool.h"

#include <gtest/gtest.h>

#include <oleauto.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <string_view>

namespace {

// Records of freed BSTRs plus the real SysFreeString that each call is forwarded to.
struct WatchState {
    std::mutex lock;
    std::vector<FreedBstr> freed;
    void(WINAPI* original)(BSTR) = nullptr;
};

// Allocated once and never deleted, so it outlives every static object and stays reachable from a
// hook that runs late.
WatchState& watchState() {
    static auto* s = new WatchState();
    return *s;
}

// The bytes are checked before forwarding because the string is gone afterwards; null is forwarded
// but not recorded, and the lock covers only the append.
void WINAPI watchedSysFreeString(BSTR s) {
    WatchState& w = watchState();
    if (s != nullptr) {
        FreedBstr f{s, SysStringByteLen(s), true};
        const auto* bytes = reinterpret_cast<const unsigned char*>(s);
        for (UINT i = 0; i < f.byteLength; ++i) {
            if (bytes[i] != 0) {
                f.allZero = false;
                break;
            }
        }
        std::lock_guard<std::mutex> guard(w.lock);
        w.freed.push_back(f);
    }
    w.original(s);
}

// Counters are atomic because free can run on any thread; needle is only set before the hook is
// installed.
struct HeapWatchState {
    std::string needle;
    std::atomic<size_t> freed{0};
    std::atomic<size_t> holdingNeedle{0};
    void(__cdecl* original)(void*) = nullptr;
};

HeapWatchState& heapWatchState() {
    static auto* s = new HeapWatchState();
    return *s;
}

// _msize gives the block's full size, so the content is scanned as a sized view without needing a
// terminator; an empty needle counts no matches.
void __cdecl watchedFree(void* block) {
    HeapWatchState& w = heapWatchState();
    if (block != nullptr) {
        const auto* bytes = static_cast<const char*>(block);
        const std::string_view content(bytes, _msize(block));
        ++w.freed;
        if (!w.needle.empty() && content.find(w.needle) != std::string_view::npos) {
            ++w.holdingNeedle;
        }
    }
    w.original(block);
}

}  // namespace

// Keys and values go between quotes as given, with no escaping: {{"a","1"},{"b","x"}} gives
// {"a":"1","b":"x"}, and no pairs give {}.
std::string jsonText(const Pairs& pairs) {
    std::string text = "{";
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) {
            text += ",";
        }
        text += "\"" + pairs[i].first + "\":\"" + pairs[i].second + "\"";
    }
    return text + "}";
}

// Null when the text does not parse; decipherAhead decodes the values as the dispatcher does
// before handing the map on.
JsonMapPtr requestMap(const Pairs& pairs, bool decipherAhead) {
    JsonMapPtr map(parseJsonMap(jsonText(pairs).c_str()));
    if (map && decipherAhead) {
        decipherJsonMapValues(map.get());
    }
    return map;
}

// Two passes: the first asks for the UTF-8 length, the second fills a string of exactly that size.
std::string toUtf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// Each argument gets a value unique to its row and position: for row 3, an 's' at position 1 is
// "v3_1-" plus two non-ASCII characters, an 'a' is "PEM TITLE 3_1", and any other kind is the
// number 3002. expected stays parallel to pairs.
RowRequest rowRequest(const AdapterRow& row) {
    RowRequest r;
    int position = 0;
    for (const auto& [kind, key] : row.args) {
        StandinArg a;
        const std::wstring tag = std::to_wstring(row.index) + L"_" + std::to_wstring(position);
        if (kind == 's' || kind == 'a') {
            a.kind = StandinArg::Kind::Text;
            a.text = kind == 's' ? L"v" + tag + L"-\u00e4\u20ac" : L"PEM TITLE " + tag;
            r.pairs.emplace_back(key, toUtf8(a.text));
        } else {
            a.value = 1000 * row.index + position + 1;
            r.pairs.emplace_back(key, std::to_string(a.value));
        }
        r.expected.push_back(a);
        ++position;
    }
    return r;
}

std::string expectedAnswer(const AdapterRow& row, const std::vector<StandinArg>& args) {
    const StandinCall call{row.index, row.name, args};
    switch (row.result) {
        case 'T':
            return toUtf8(standinRecordText(call));
        case 'D':
            for (const StandinArg& a : args) {
                if (a.kind == StandinArg::Kind::Int) {
                    return std::to_string(a.value);
                }
            }
            return std::to_string(row.index);
        case 'L': {
            std::string s = std::to_string(row.index) + ";" + row.name + ";";
            for (const StandinArg& a : args) {
                s += toUtf8(standinArgText(a)) + ";";
            }
            return s;
        }
        default:
            return "0";
    }
}

void expectCall(const StandinCall& call, const AdapterRow& row,
                const std::vector<StandinArg>& expected) {
    EXPECT_EQ(call.index, row.index) << row.name;
    EXPECT_EQ(call.name, row.name);
    // The count is asserted first so the loop below never indexes past the received arguments.
    ASSERT_EQ(call.args.size(), expected.size()) << row.name;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(standinArgText(call.args[i]), standinArgText(expected[i]))
            << row.name << " argument " << i;
    }
}

// Each checked text argument must have been freed, zeroed, with its received byte length, and at
// an earlier position than the argument before it, so arguments are freed in reverse order. With a
// row only 's' arguments count; without one every text argument does.
void expectTextArgumentsWiped(const std::vector<FreedBstr>& freed, const StandinCall& call,
                              const AdapterRow* row) {
    // Starting at the list's size lets the first argument sit anywhere.
    long previous = static_cast<long>(freed.size());
    for (size_t i = 0; i < call.args.size() && (row == nullptr || i < row->args.size()); ++i) {
        const StandinArg& arg = call.args[i];
        if ((row != nullptr && row->args[i].first != 's') || arg.kind != StandinArg::Kind::Text) {
            continue;
        }
        const auto it = std::find_if(freed.begin(), freed.end(),
                                     [&](const FreedBstr& f) { return f.pointer == arg.received; });
        ASSERT_NE(it, freed.end()) << "argument never freed: " << toUtf8(arg.text);
        EXPECT_TRUE(it->allZero) << "argument freed unwiped: " << toUtf8(arg.text);
        EXPECT_EQ(it->byteLength, arg.byteLength);
        const long at = static_cast<long>(it - freed.begin());
        EXPECT_LT(at, previous) << "arguments must be freed last-read first";
        previous = at;
    }
}

StandinCall lastCall() {
    const std::vector<StandinCall> calls = standinCallsForTesting();
    return calls.empty() ? StandinCall{} : calls.back();
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The behaviour's number offset by kStandinShapeBase, as decimal text.
std::string shape(StandinBehaviour b) {
    return std::to_string(kStandinShapeBase + static_cast<int32_t>(b));
}

// Saves the class's current InprocServer32 path, if any, then unregisters it; 64 characters hold
// the braced GUID text.
WithoutRegistration::WithoutRegistration(REFCLSID clsid, const wchar_t* description)
    : clsid_(clsid), description_(description) {
    wchar_t text[64] = {};
    StringFromGUID2(clsid_, text, 64);
    const std::wstring key = std::wstring(L"CLSID\\") + text + L"\\InprocServer32";
    wchar_t value[MAX_PATH] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value,
                     &size) == ERROR_SUCCESS) {
        saved_ = value;
    }
    unregisterStandinServer(clsid_);
}

// Registers the saved path again; a class that had no registration stays unregistered.
WithoutRegistration::~WithoutRegistration() {
    if (!saved_.empty()) {
        registerStandinServerPath(saved_.c_str(), clsid_, description_.c_str());
    }
}

// "/tmp/a" becomes "Z:\tmp\a".
std::wstring windowsPath(const std::string& unixPath) {
    std::wstring path = L"Z:" + utf8ToWide(unixPath.c_str());
    for (wchar_t& c : path) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return path;
}

// When loading fails the export lookups are skipped.
AdapterLibrary::AdapterLibrary(const std::wstring& path) : module_(LoadLibraryW(path.c_str())) {
    if (module_ == nullptr) {
        return;
    }
    callMethod_ = reinterpret_cast<CallMethodFunction>(
        reinterpret_cast<void*>(GetProcAddress(module_, kCallMethodExport)));
    callJsonMapMethod_ = reinterpret_cast<CallJsonMapMethodFunction>(
        reinterpret_cast<void*>(GetProcAddress(module_, kCallJsonMapMethodExport)));
}

AdapterLibrary::~AdapterLibrary() {
    if (module_ != nullptr) {
        FreeLibrary(module_);
    }
}

// A null answer comes back as "<null>" so tests can compare it as text.
std::string AdapterLibrary::callText(const std::string& text) {
    const char* answer = callMethod_(text.c_str());
    return answer == nullptr ? std::string("<null>") : std::string(answer);
}

// "<no map>" when the request text does not parse.
std::string AdapterLibrary::call(const std::string& name, const Pairs& pairs, bool decipherAhead) {
    // The service's request map always holds the name it passes.
    Pairs request = pairs;
    request.emplace_back("FunctionName", name);
    const JsonMapPtr map = requestMap(request, decipherAhead);
    if (!map) {
        return "<no map>";
    }
    const char* answer = callJsonMapMethod_(map.get(), name.c_str());
    return answer == nullptr ? std::string("<null>") : std::string(answer);
}

std::string AdapterLibrary::callIndex(int index, const std::string& name, Pairs pairs,
                                      bool decipherAhead) {
    // Adds the index key before the name is appended in call.
    pairs.emplace_back("QuillmarkFunctionIndex", std::to_string(index));
    return call(name, pairs, decipherAhead);
}

// The real function is recorded only when the hook reports success.
BstrFreeWatch::BstrFreeWatch(HMODULE module) {
    hook_ = std::make_unique<ImportHook>(module, "oleaut32.dll", "SysFreeString",
                                         reinterpret_cast<void*>(&watchedSysFreeString));
    if (hook_->ok()) {
        watchState().original = reinterpret_cast<void(WINAPI*)(BSTR)>(hook_->original());
    }
}

BstrFreeWatch::~BstrFreeWatch() {
    hook_.reset();
}

// Returns a copy taken under the lock, so the caller may read it while frees go on.
std::vector<FreedBstr> BstrFreeWatch::freed() const {
    std::lock_guard<std::mutex> guard(watchState().lock);
    return watchState().freed;
}

void BstrFreeWatch::clear() {
    std::lock_guard<std::mutex> guard(watchState().lock);
    watchState().freed.clear();
}

// Resets the shared counters and sets the needle before installing the hook, so an earlier watch's
// counts and any match from before this watch do not carry over.
HeapFreeWatch::HeapFreeWatch(HMODULE module, const std::string& needle) {
    HeapWatchState& w = heapWatchState();
    w.needle = needle;
    w.freed = 0;
    w.holdingNeedle = 0;
    // The original is known before the slot is switched, so no freed block goes unforwarded.
    w.original = msvcrtFunction<void(__cdecl*)(void*)>("free");
    hook_ = std::make_unique<ImportHook>(module, "msvcrt.dll", "free",
                                         reinterpret_cast<void*>(&watchedFree));
}

HeapFreeWatch::~HeapFreeWatch() {
    hook_.reset();
}

size_t HeapFreeWatch::blocksFreed() const {
    return heapWatchState().freed.load();
}

size_t HeapFreeWatch::blocksHoldingNeedle() const {
    return heapWatchState().holdingNeedle.load();
}
