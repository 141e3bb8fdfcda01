// The request's field decoded as it arrives: the text it gives, and how its block grows with
// what has come whatever length the request declares.
#include "service/DecodedField.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "common/Tool.h"

namespace {

// The URL-escaped base64 of a printable text of about bytes bytes, as a page sends its field.
std::string escapedBase64(std::size_t bytes) {
    std::mt19937 random(29);
    std::string plain;
    for (std::size_t i = 0; i < bytes; ++i) {
        plain += static_cast<char>(' ' + random() % 95);
    }
    auto* encoded = static_cast<char*>(std::malloc((plain.size() + 2) / 3 * 4 + 1));
    base64Encode(encoded, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
    std::string escaped;
    for (const char* c = encoded; *c != '\0'; ++c) {
        escaped += *c == '+' ? "%2B" : *c == '/' ? "%2F" : *c == '=' ? "%3D" : std::string(1, *c);
    }
    std::free(encoded);
    return escaped;
}

enum class Length { kNone, kExact, kOne, kLarger, kMost };

struct LengthCase {
    const char* name;
    Length length;  // what the request declares
};

void PrintTo(const LengthCase& c, std::ostream* out) {
    *out << c.name;
}

class DecodedFieldTest : public ::testing::TestWithParam<LengthCase> {};

// The block never runs ahead of what has come, growth stays geometric (so copying stays linear)
// however wrong the declared length, and a length that holds caps the block at the whole field;
// in pieces of any size the post processor may hand over.
TEST_P(DecodedFieldTest, TheBlockGrowsWithWhatHasArrived) {
    const LengthCase& c = GetParam();
    const std::string text = escapedBase64(48 * 1024);
    std::size_t declared = 0;
    switch (c.length) {
        case Length::kNone:
            break;
        case Length::kExact:
            declared = text.size();
            break;
        case Length::kOne:
            declared = 1;
            break;
        case Length::kLarger:
            declared = text.size() * 4;
            break;
        case Length::kMost:
            declared = SIZE_MAX;
            break;
    }
    const bool holds = c.length == Length::kExact || c.length == Length::kLarger;
    std::unique_ptr<char, decltype(&std::free)> whole(urlBase64Decode(text.c_str()), &std::free);
    ASSERT_NE(whole, nullptr);

    for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{7}, std::size_t{512}}) {
        SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
        DecodedField field;
        for (std::size_t at = 0; at < text.size(); at += pieceSize) {
            const std::size_t size = std::min(pieceSize, text.size() - at);
            ASSERT_TRUE(field.append(text.data() + at, size, declared));
            ASSERT_LE(field.capacity(), 2 * field.received() + kDecodedFieldFloor)
                << "after " << field.received() << " characters";
            if (holds) {
                ASSERT_LE(field.capacity(), declared / 4 * 3 + 6)
                    << "after " << field.received() << " characters";
            }
        }
        EXPECT_EQ(field.received(), text.size());
        EXPECT_LE(field.growths(), static_cast<std::size_t>(std::log2(text.size())) + 1);

        std::size_t length = 0;
        std::unique_ptr<char, decltype(&std::free)> released(field.release(length), &std::free);
        ASSERT_NE(released, nullptr);
        EXPECT_EQ(std::string(released.get(), length), std::string(whole.get()));
        EXPECT_EQ(released.get()[length], '\0');
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, DecodedFieldTest,
                         ::testing::Values(LengthCase{"none", Length::kNone},
                                           LengthCase{"exact", Length::kExact},
                                           LengthCase{"one", Length::kOne},
                                           LengthCase{"larger_than_the_field", Length::kLarger},
                                           LengthCase{"size_max", Length::kMost}),
                         [](const ::testing::TestParamInfo<LengthCase>& param) {
                             return std::string(param.param.name);
                         });

// Once the base64 run has ended, the rest is counted and takes no block.
TEST(DecodedFieldEndTest, TheRestAfterTheRunIsCountedNotKept) {
    DecodedField field;
    ASSERT_TRUE(field.append("QUJD!", 5, 0));
    const std::size_t capacity = field.capacity();
    const std::string rest(100000, 'Q');
    ASSERT_TRUE(field.append(rest.data(), rest.size(), 0));
    EXPECT_EQ(field.capacity(), capacity);
    EXPECT_EQ(field.received(), 5 + rest.size());
    std::size_t length = 0;
    std::unique_ptr<char, decltype(&std::free)> released(field.release(length), &std::free);
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(std::string(released.get(), length), "ABC");
}

}  // namespace
