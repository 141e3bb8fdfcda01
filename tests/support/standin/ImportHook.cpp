/*
 * Makes heap allocations of one module fail on demand by rewriting its import address table
 * entries for msvcrt.dll's malloc, calloc and realloc. findSlot locates an entry by walking the
 * module's import descriptors, and writeSlot changes it under a temporary page protection change.
 * ImportHook swaps one entry and puts the old pointer back on destruction. HeapFailure installs
 * three such hooks whose replacements share one process-wide counter and target, and forward to
 * the real msvcrt functions unless the counter hits the target.
 */
#include "tests/support/standin/ImportHook.h"

#include <atomic>
#include <cstring>

namespace {

void writeSlot(void** slot, void* value) {
    DWORD old = 0;
    // If VirtualProtect fails, the slot is left as it was and nothing reports it.
    if (VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old)) {
        *slot = value;
        VirtualProtect(slot, sizeof(void*), old, &old);
    }
}

void** findSlot(HMODULE module, const char* dll, const char* function) {
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) {
        return nullptr;
    }
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) {
        return nullptr;
    }
    for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         desc->Name != 0; ++desc) {
        // The DLL name compares case-insensitively; descriptors without a name table are skipped
        // because their entries cannot be matched by name.
        if (_stricmp(reinterpret_cast<const char*>(base + desc->Name), dll) != 0 ||
            desc->OriginalFirstThunk == 0) {
            continue;
        }
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
        // The name table and the address table run in parallel, so the n-th name belongs to the
        // n-th slot.
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
                // The returned address lies in the address table the loader filled, so rewriting
                // it redirects calls from that module only.
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

struct HeapFailureState {
    std::atomic<long> count{0};
    std::atomic<long> failAt{0};
    void*(__cdecl* malloc)(size_t) = nullptr;
    void*(__cdecl* calloc)(size_t, size_t) = nullptr;
    void*(__cdecl* realloc)(void*, size_t) = nullptr;
};

HeapFailureState& heapFailureState() {
    static auto* s = new HeapFailureState();
    return *s;
}

bool allocationFails() {
    HeapFailureState& s = heapFailureState();
    // The count is 1-based: with failAt 3, calls one and two succeed, the third returns null, and
    // the fourth passes again since 4 is not 3. failAt 0 never matches.
    return ++s.count == s.failAt.load();
}

void* __cdecl failingMalloc(size_t size) {
    return allocationFails() ? nullptr : heapFailureState().malloc(size);
}

void* __cdecl failingCalloc(size_t count, size_t size) {
    return allocationFails() ? nullptr : heapFailureState().calloc(count, size);
}

void* __cdecl failingRealloc(void* block, size_t size) {
    return allocationFails() ? nullptr : heapFailureState().realloc(block, size);
}

}  // namespace

ImportHook::ImportHook(HMODULE module, const char* dll, const char* function, void* replacement) {
    if (module == nullptr) {
        return;
    }
    slot_ = findSlot(module, dll, function);
    if (slot_ != nullptr) {
        original_ = *slot_;
        writeSlot(slot_, replacement);
    }
}

ImportHook::~ImportHook() {
    if (slot_ != nullptr) {
        writeSlot(slot_, original_);
    }
}

HeapFailure::HeapFailure(HMODULE module) {
    HeapFailureState& s = heapFailureState();
    s.failAt = 0;
    s.count = 0;
    // The real functions are fetched before hooking, so the replacements forward to msvcrt rather
    // than to themselves.
    s.malloc = msvcrtFunction<void*(__cdecl*)(size_t)>("malloc");
    s.calloc = msvcrtFunction<void*(__cdecl*)(size_t, size_t)>("calloc");
    s.realloc = msvcrtFunction<void*(__cdecl*)(void*, size_t)>("realloc");
    malloc_ = std::make_unique<ImportHook>(module, "msvcrt.dll", "malloc",
                                           reinterpret_cast<void*>(&failingMalloc));
    calloc_ = std::make_unique<ImportHook>(module, "msvcrt.dll", "calloc",
                                           reinterpret_cast<void*>(&failingCalloc));
    realloc_ = std::make_unique<ImportHook>(module, "msvcrt.dll", "realloc",
                                            reinterpret_cast<void*>(&failingRealloc));
}

HeapFailure::~HeapFailure() {
    malloc_.reset();
    calloc_.reset();
    realloc_.reset();
    heapFailureState().failAt = 0;
}

bool HeapFailure::ok() const {
    return malloc_->ok() && calloc_->ok();
}

void HeapFailure::failAllocation(long n) {
    HeapFailureState& s = heapFailureState();
    // Zeroing the target before resetting the count keeps an allocation in between from matching
    // the old target against the new count.
    s.failAt = 0;
    s.count = 0;
    s.failAt = n;
}

long HeapFailure::allocations() const {
    return heapFailureState().count.load();
}
