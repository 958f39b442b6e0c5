#pragma once

#include <algorithm>
#include <cstdint>

// The 48-bit linear congruential generator x = x * 25214903917 + 11 mod 2^48 shared by the
// dust noise and the spring response synthesis.
struct Lcg48
{
    std::uint64_t state = 1;

    void seed(std::uint64_t value) { state = value & mask; }

    std::uint64_t next()
    {
        state = (state * 25214903917ull + 11ull) & mask;
        return state;
    }

    // Bits 16 to 47 of the next state over 2^32, capped just below 1.
    float uniform()
    {
        const auto bits = (std::uint32_t)(next() >> 16);
        return std::min((float)bits * 2.3283064365386963e-10f, 0.9999999f);
    }

    static constexpr std::uint64_t mask = (1ull << 48) - 1ull;
};
