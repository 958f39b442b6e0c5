// Tank files come from the user's folder. They are read whole, within a bound, and every length
// their container states is checked against the bytes there are before the framework's reader
// sees them: it sizes metadata buffers by a chunk's stated length and reads audio up to the data
// chunk's, padding with silence past the end.

#include "SpringImpulse.h"

#include "../platform/OutsideFile.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace
{
// The framework's readers move whole frames through a buffer of 5760 bytes and never finish a
// read of wider ones; a tank response needs one channel.
constexpr int maxFileChannels = 8;

struct Bytes
{
    const unsigned char* data;
    std::uint64_t size;

    bool has(std::uint64_t at, std::uint64_t n) const { return at <= size && n <= size - at; }
    bool is(std::uint64_t at, const char* id) const
    {
        return has(at, 4) && std::memcmp(data + at, id, 4) == 0;
    }
    std::uint64_t little32(std::uint64_t at) const
    {
        return (std::uint64_t)juce::ByteOrder::littleEndianInt(data + at);
    }
    std::uint64_t big32(std::uint64_t at) const
    {
        return (std::uint64_t)juce::ByteOrder::bigEndianInt(data + at);
    }
    std::uint64_t little64(std::uint64_t at) const
    {
        return (std::uint64_t)juce::ByteOrder::littleEndianInt64(data + at);
    }
};

enum class Container
{
    none,
    wave,
    aiff
};

// The chunks between first and end, walked as the framework's reader walks them: each must lie
// within the bytes. In RF64 the data chunk's size is the 64-bit one of the ds64 chunk when that
// is not 0.
bool waveChunksFit(const Bytes& b, std::uint64_t first, std::uint64_t end, std::uint64_t rf64DataSize)
{
    const std::uint64_t limit = std::min(end, b.size);
    for (std::uint64_t at = first; at < limit && b.has(at, 8);)
    {
        std::uint64_t length = b.little32(at + 4);
        if (rf64DataSize != 0 && b.is(at, "data")) length = rf64DataSize;
        if (!b.has(at + 8, length)) return false;
        at += 8 + length + (length & 1);
    }
    return true;
}

Container checkWave(const Bytes& b)
{
    if (!b.has(0, 12) || !b.is(8, "WAVE")) return Container::none;
    if (b.is(0, "RIFF"))
        return waveChunksFit(b, 12, 8 + b.little32(4), 0) ? Container::wave : Container::none;
    if (!b.is(0, "RF64") || !b.is(12, "ds64") || !b.has(16, 4)) return Container::none;

    // The sizes past 4 GB: the whole file's and the data chunk's.
    const std::uint64_t ds64Length = b.little32(16);
    if (ds64Length < 28 || !b.has(20, ds64Length)) return Container::none;
    const std::uint64_t riffSize = b.little64(20), dataSize = b.little64(28);
    if (riffSize > b.size + 8 || dataSize > b.size) return Container::none;
    const std::uint64_t first = 20 + ds64Length + (ds64Length & 1);
    return waveChunksFit(b, first, 8 + riffSize, dataSize) ? Container::wave : Container::none;
}

Container checkAiff(const Bytes& b)
{
    if (!b.has(0, 12) || !b.is(0, "FORM") || !(b.is(8, "AIFF") || b.is(8, "AIFC"))) return Container::none;
    const std::uint64_t formLength = b.big32(4);
    if (formLength < 4 || !b.has(8, formLength)) return Container::none;
    const std::uint64_t end = 8 + formLength;
    for (std::uint64_t at = 12; at < end && b.has(at, 8);)
    {
        const std::uint64_t length = b.big32(at + 4);
        if (!b.has(at + 8, length)) return Container::none;
        const std::uint64_t chunkEnd = at + 8 + length;
        at = chunkEnd + (chunkEnd & 1);
    }
    return Container::aiff;
}

std::unique_ptr<juce::AudioFormatReader> openReader(Container container, const void* data, std::size_t size)
{
    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    juce::AudioFormat& format = container == Container::wave ? static_cast<juce::AudioFormat&>(wav) : aiff;
    // The reader owns the stream once it opens; the format deletes it when it does not.
    return std::unique_ptr<juce::AudioFormatReader>(
        format.createReaderFor(new juce::MemoryInputStream(data, size, false), true));
}

// What the reader found, against the bytes there are and the bounds of a tank response.
bool usable(const juce::AudioFormatReader& reader, std::uint64_t size)
{
    const auto bits = (int)reader.bitsPerSample;
    const int channels = (int)reader.numChannels;
    const double rate = reader.sampleRate;
    if (channels < 1 || channels > maxFileChannels ||
        !(bits == 8 || bits == 16 || bits == 24 || bits == 32) ||
        (reader.usesFloatingPointData && bits != 32))
        return false;
    if (!(rate >= springFileMinRate && rate <= springFileMaxRate)) return false;

    const juce::int64 length = reader.lengthInSamples;
    const auto frameBytes = (std::uint64_t)(channels * bits / 8);
    return length >= 1 && (std::uint64_t)length <= size / frameBytes &&
           (double)length <= springFileCeilingSeconds() * rate;
}
} // namespace

double springFileCeilingSeconds()
{
    return springLongestTankSeconds() + springFileMarginSeconds;
}

juce::int64 maxSpringFileBytes()
{
    return (juce::int64)std::ceil(springFileCeilingSeconds() * springFileMaxRate) * 2 * 4 + (1 << 20);
}

bool readSpringResponse(const void* data, std::size_t size, juce::AudioBuffer<float>& response,
                        double& fileRate)
{
    if (data == nullptr || (juce::int64)size > maxSpringFileBytes()) return false;
    const Bytes bytes{static_cast<const unsigned char*>(data), (std::uint64_t)size};
    Container container = checkWave(bytes);
    if (container == Container::none) container = checkAiff(bytes);
    if (container == Container::none) return false;

    const auto reader = openReader(container, data, size);
    if (reader == nullptr || !usable(*reader, bytes.size)) return false;

    const int length = (int)reader->lengthInSamples;
    response.setSize(1, length, false, true, false);
    response.clear();
    if (!reader->read(&response, 0, length, 0, true, false)) return false;

    float* samples = response.getWritePointer(0);
    for (int i = 0; i < length; ++i)
        if (!std::isfinite(samples[i])) samples[i] = 0.0f;
    fileRate = reader->sampleRate;
    return true;
}

bool readSpringResponseFile(const juce::File& file, juce::AudioBuffer<float>& response, double& fileRate)
{
    juce::MemoryBlock bytes;
    if (!readOutsideFile(file, maxSpringFileBytes(), bytes)) return false;
    return readSpringResponse(bytes.getData(), bytes.getSize(), response, fileRate);
}
