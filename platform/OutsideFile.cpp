#include "OutsideFile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

namespace
{
// Whether a decimal number that does not fit a double lies above its range (rather than below
// it): the magnitude's power of ten, from the digits and the exponent, is at least zero.
bool magnitudeAtLeastOne(std::string_view number)
{
    size_t i = 0;
    long long integerDigits = 0, leadingFractionZeros = 0;
    bool nonZeroSeen = false;
    for (; i < number.size() && std::isdigit((unsigned char)number[i]); ++i)
        if (nonZeroSeen || number[i] != '0')
        {
            nonZeroSeen = true;
            ++integerDigits;
        }
    if (i < number.size() && number[i] == '.')
        for (++i; i < number.size() && std::isdigit((unsigned char)number[i]); ++i)
            if (!nonZeroSeen)
            {
                if (number[i] == '0')
                    ++leadingFractionZeros;
                else
                    nonZeroSeen = true;
            }
    const long long mantissaPower = integerDigits > 0 ? integerDigits - 1 : -(leadingFractionZeros + 1);

    long long exponent = 0;
    bool negativeExponent = false;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E'))
    {
        ++i;
        if (i < number.size() && (number[i] == '+' || number[i] == '-'))
            negativeExponent = number[i++] == '-';
        for (; i < number.size() && std::isdigit((unsigned char)number[i]); ++i)
            exponent = std::min(exponent * 10 + (number[i] - '0'), 1000000000000LL);
    }
    return mantissaPower + (negativeExponent ? -exponent : exponent) >= 0;
}
} // namespace

bool readOutsideFile(const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& bytes)
{
    bytes.reset();
    if (maxBytes < 0 || !file.existsAsFile()) return false;
    juce::FileInputStream in(file);
    if (in.failedToOpen()) return false;

    // One byte past the bound tells a file that is too long from one that fills it exactly.
    juce::int64 read = 0;
    {
        juce::MemoryOutputStream out(bytes, false);
        read = out.writeFromInputStream(in, maxBytes + 1);
    }
    if (read > maxBytes || in.getStatus().failed())
    {
        bytes.reset();
        return false;
    }
    return true;
}

double readLeadingNumber(const juce::String& text)
{
    const auto utf8 = text.toStdString();
    const char* p = utf8.c_str();
    const char* end = p + utf8.size();
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
    {
        negative = *p == '-';
        ++p;
    }
    if (p < end && (*p == '+' || *p == '-')) return 0.0; // a second sign cannot start a number

    double value = 0.0;
    const auto result = std::from_chars(p, end, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range)
        value = magnitudeAtLeastOne(std::string_view(p, (size_t)(result.ptr - p))) ? HUGE_VAL : 0.0;
    else if (result.ec != std::errc())
        return 0.0;
    return negative ? -value : value;
}
