// DecodedField: the request's field, decoded as it arrives into a block that grows with it.
#include "service/DecodedField.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The last group (up to 2 bytes) and the NUL that release writes.
constexpr std::size_t kFinishBytes = 3;

}  // namespace

std::size_t DecodedField::capacityFor(std::size_t size, std::size_t mostCharacters) const {
    const std::size_t needed = size_ + urlBase64DecodedBound(size) + kFinishBytes;
    if (decoder_.ended || needed <= capacity_) {
        return capacity_;
    }
    const std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    std::size_t grown = std::max({needed, doubled, kDecodedFieldFloor});
    // A length that is too short for what has come (libmicrohttpd reads a chunked body whatever
    // its Content-Length says) caps nothing: capped at it, every piece would take a new block.
    if (mostCharacters != 0) {
        const std::size_t most = urlBase64DecodedBound(mostCharacters) + kFinishBytes;
        if (most >= needed) {
            grown = std::min(grown, most);
        }
    }
    return grown;
}

bool DecodedField::append(const char* data, std::size_t size, std::size_t mostCharacters) {
    if (decoder_.ended) {
        // The text ended at a character outside the alphabet: the rest is counted, not kept.
        received_ += size;
        return true;
    }
    const std::size_t bytes = capacityFor(size, mostCharacters);
    if (bytes != capacity_ && !grow(bytes)) {
        return false;
    }
    received_ += size;
    size_ +=
        feedUrlBase64Decoder(decoder_, data, size, reinterpret_cast<unsigned char*>(text_) + size_);
    return true;
}

char* DecodedField::release(std::size_t& length) {
    if (capacity_ < size_ + kFinishBytes && !grow(size_ + kFinishBytes)) {
        return nullptr;
    }
    size_ += finishUrlBase64Decoder(decoder_, reinterpret_cast<unsigned char*>(text_) + size_);
    text_[size_] = '\0';
    length = std::strlen(text_);
    secureZero(text_ + length, size_ - length);
    char* taken = text_;
    text_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return taken;
}

void DecodedField::clear() {
    if (text_ != nullptr) {
        secureZero(text_, size_);
        std::free(text_);
    }
    text_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

// Moves the bytes into a block of the given capacity; false on no memory.
bool DecodedField::grow(std::size_t bytes) {
    auto* bigger = static_cast<char*>(std::malloc(bytes));
    if (bigger == nullptr) {
        return false;
    }
    if (size_ > 0) {
        std::memcpy(bigger, text_, size_);
    }
    const std::size_t kept = size_;
    clear();
    text_ = bigger;
    size_ = kept;
    capacity_ = bytes;
    ++growths_;
    return true;
}
