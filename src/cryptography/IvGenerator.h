#ifndef KIVO_CRYPTOGRAPHY_IVGENERATOR_H
#define KIVO_CRYPTOGRAPHY_IVGENERATOR_H

#include <cstddef>
#include <cstdint>

namespace kivo::cryptography::detail
{

/// Marsaglia's multiply-with-carry generator (multipliers 36969 and 18000),
/// handing out the bytes of each 32-bit word from the least significant up.
/// The byte position is kept between draws, so consecutive draws continue
/// one sequence of words.
class MultiplyWithCarry
{
public:
    MultiplyWithCarry(std::uint32_t z, std::uint32_t w) : _z(z), _w(w) {}

    void fill(unsigned char* out, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
        {
            if (_position == 4)
            {
                _z = 36969u * (_z & 0xFFFFu) + (_z >> 16);
                _w = 18000u * (_w & 0xFFFFu) + (_w >> 16);
                _word = (_z << 16) + _w;
                _position = 0;
            }
            out[i] = static_cast<unsigned char>(_word >> (8 * _position));
            ++_position;
        }
    }

private:
    std::uint32_t _z;
    std::uint32_t _w;
    std::uint32_t _word = 0;
    unsigned _position = 4; // no byte left: the first draw makes a word
};

/// Fills `out` from the operating system's random source; false when the
/// source is unavailable (no getrandom, or forbidden by a sandbox).
bool fillFromSystem(unsigned char* out, std::size_t n);

/// Fills `out` from the process-wide multiply-with-carry generator, seeded
/// once from the time-stamp counter; safe to call from several threads.
void fillFromGenerator(unsigned char* out, std::size_t n);

/// The 16 bytes of a fresh IV: from the system's source, or, where that is
/// unavailable, from the process-wide generator.
void drawIv(unsigned char* iv);

} // namespace kivo::cryptography::detail

#endif
