// DecodedField: the "Parameter" field of a request, decoded from its URL-escaped base64 as its
// pieces arrive, so that the request's text is ready when its body is in. The listener's thread
// then has only the parsing left to do while its other connections wait.
//
// Its block follows what has arrived, never what the request declares: each growth at least
// doubles it, so that copying stays linear in the field's size, and the block is at most about
// twice the characters received plus kDecodedFieldFloor. A declared length only caps the growth
// (a block never larger than the whole field can need), and only when it is enough for what has
// arrived.
#ifndef QM_SERVICE_DECODEDFIELD_H
#define QM_SERVICE_DECODEDFIELD_H

#include <cstddef>

#include "common/Tool.h"

// The smallest block a field takes (less when its declared length needs less).
inline constexpr std::size_t kDecodedFieldFloor = 4096;

class DecodedField {
public:
    DecodedField() = default;
    DecodedField(const DecodedField&) = delete;
    DecodedField& operator=(const DecodedField&) = delete;
    ~DecodedField() { clear(); }

    // The bytes of block the field holds after taking a piece of size characters: its present
    // capacity when that is enough, the grown block otherwise. mostCharacters is the most the
    // whole field can have (from the body's declared length; 0 when unknown).
    std::size_t capacityFor(std::size_t size, std::size_t mostCharacters) const;
    // Counts the piece and decodes it, growing the block to capacityFor(size, mostCharacters)
    // first; after the end of the base64 run the piece is only counted. False on no memory, with
    // nothing counted or changed.
    bool append(const char* data, std::size_t size, std::size_t mostCharacters);
    // The decoded text (empty when nothing was collected), NUL-terminated at its first NUL with
    // every byte behind it wiped, handed over (free()) with its length; the field is then empty.
    // Null on no memory.
    char* release(std::size_t& length);
    // Wipes and frees the block.
    void clear();

    std::size_t received() const { return received_; }  // characters counted so far
    std::size_t size() const { return size_; }          // bytes decoded so far
    std::size_t capacity() const { return capacity_; }
    std::size_t growths() const { return growths_; }

private:
    bool grow(std::size_t bytes);

    char* text_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t received_ = 0;
    std::size_t growths_ = 0;
    UrlBase64Decoder decoder_;
};

#endif  // QM_SERVICE_DECODEDFIELD_H
