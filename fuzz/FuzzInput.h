// The fuzz input read a byte at a time, as the script targets take their
// steps from it: past its end every byte reads as 0.
#ifndef KIVO_FUZZ_FUZZINPUT_H
#define KIVO_FUZZ_FUZZINPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivo
{
namespace fuzz
{

struct FuzzInput
{
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    /// A length byte and that many bytes (fewer at the input's end).
    std::string text()
    {
        size_t length = byte();
        std::string out;
        while (length-- && at < size)
            out.push_back(static_cast<char>(data[at++]));
        return out;
    }
};

} // namespace fuzz
} // namespace kivo

#endif
