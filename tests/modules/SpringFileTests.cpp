// Tank response files as users leave them: the reader takes no length a header states on trust.
// Each hostile file leaves the synthesised tank in place and prepare returns promptly, without a
// request for memory a header asked for; the formats the reader takes give their first channel.

#include "../../modules/Spring.h"
#include "../../platform/OutsideFile.h"
#include "../TestHelpers.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace BRIZZER_TEST_FILE
{
using testutil::setParam;

namespace
{
// Removes the spring's files before and after a test.
struct CleanSpringFolder
{
    CleanSpringFolder() { springDataFolder().deleteRecursively(); }
    ~CleanSpringFolder() { springDataFolder().deleteRecursively(); }
};

std::unique_ptr<SketchProcessor> springEngine(double fs, int block)
{
    auto e = std::make_unique<SketchProcessor>(1 << modSpring, 0);
    setParam(e->tree(), "spr_on", 1.0f);
    e->prepareToPlay(fs, block);
    return e;
}

void put16(std::string& b, unsigned v)
{
    b += (char)(v & 0xff);
    b += (char)((v >> 8) & 0xff);
}

void put32(std::string& b, std::uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        b += (char)((v >> (8 * k)) & 0xff);
}

void put64(std::string& b, std::uint64_t v)
{
    for (int k = 0; k < 8; ++k)
        b += (char)((v >> (8 * k)) & 0xff);
}

void putBig32(std::string& b, std::uint32_t v)
{
    for (int k = 3; k >= 0; --k)
        b += (char)((v >> (8 * k)) & 0xff);
}

// One frame's sample in the file's encoding.
void putSample(std::string& b, float v, int bits, bool floating)
{
    if (floating)
    {
        std::uint32_t u = 0;
        std::memcpy(&u, &v, 4);
        put32(b, u);
        return;
    }
    const double full = std::ldexp(1.0, bits - 1) - 1.0;
    const auto q = (std::int64_t)std::lround(v * full);
    if (bits == 8)
        b += (char)(q + 128);
    else
        for (int k = 0; k < bits / 8; ++k)
            b += (char)((q >> (8 * k)) & 0xff);
}

// A WAV file built byte by byte, so that any field can lie.
struct Wave
{
    unsigned format = 1; // 1 integer, 3 floating point
    unsigned channels = 1;
    std::uint32_t rate = 48000;
    unsigned bits = 16;
    std::vector<float> samples; // the first channel; the others hold its negation
    std::optional<std::uint32_t> riffSize, dataSize;
    std::string chunksBeforeData; // whole chunks, as they stand
    bool rf64 = false;
    std::uint64_t rf64DataSize = 0;       // 0: the real one
    std::size_t keep = std::string::npos; // cut the file here

    std::string bytes() const
    {
        std::string fmt;
        put16(fmt, format);
        put16(fmt, channels);
        put32(fmt, rate);
        put32(fmt, rate * channels * (bits / 8));
        put16(fmt, channels * (bits / 8));
        put16(fmt, bits);

        std::string payload;
        for (float v : samples)
            for (unsigned c = 0; c < std::max(channels, 1u); ++c)
                putSample(payload, c == 0 ? v : -v, (int)bits, format == 3);

        std::string body = "WAVE";
        if (rf64)
        {
            body += "ds64";
            put32(body, 28);
            put64(body, 0); // patched below
            put64(body, rf64DataSize != 0 ? rf64DataSize : payload.size());
            put64(body, samples.size());
            put32(body, 0);
        }
        body += "fmt ";
        put32(body, (std::uint32_t)fmt.size());
        body += fmt;
        body += chunksBeforeData;
        body += "data";
        put32(body, rf64 ? 0xffffffffu : dataSize.value_or((std::uint32_t)payload.size()));
        body += payload;
        if (payload.size() % 2 == 1) body += '\0';

        std::string file = rf64 ? "RF64" : "RIFF";
        put32(file, rf64 ? 0xffffffffu : riffSize.value_or((std::uint32_t)body.size()));
        file += body;
        if (rf64)
        {
            std::string size;
            put64(size, file.size() - 8);
            file.replace(20, 8, size);
        }
        return file.substr(0, std::min(keep, file.size()));
    }
};

std::string chunk(const char* id, std::uint32_t statedLength, std::size_t realLength)
{
    std::string c = id;
    put32(c, statedLength);
    c += std::string(realLength, 'x');
    if (realLength % 2 == 1) c += '\0';
    return c;
}

// An AIFF file of 16-bit samples whose FORM and SSND lengths may lie.
std::string aiff(const std::vector<float>& samples, std::optional<std::uint32_t> formLength,
                 std::optional<std::uint32_t> soundLength)
{
    std::string comm;
    comm += (char)0;
    comm += (char)1; // one channel
    putBig32(comm, (std::uint32_t)samples.size());
    comm += (char)0;
    comm += (char)16;
    // 48000 as an 80-bit extended number.
    for (unsigned char c : {0x40, 0x0e, 0xbb, 0x80, 0, 0, 0, 0, 0, 0})
        comm += (char)c;
    std::string sound;
    putBig32(sound, 0); // offset
    putBig32(sound, 0); // block size
    for (float v : samples)
    {
        const auto q = (std::int16_t)std::lround(v * 32767.0f);
        sound += (char)((q >> 8) & 0xff);
        sound += (char)(q & 0xff);
    }
    std::string body = "AIFF";
    body += "COMM";
    putBig32(body, (std::uint32_t)comm.size());
    body += comm;
    body += "SSND";
    putBig32(body, soundLength.value_or((std::uint32_t)sound.size()));
    body += sound;
    std::string file = "FORM";
    putBig32(file, formLength.value_or((std::uint32_t)body.size()));
    return file + body;
}

// A decaying response that ends on a sample far from zero, so its length survives the trim.
std::vector<float> taps(int n)
{
    std::vector<float> x((size_t)n);
    for (int i = 0; i < n; ++i)
        x[(size_t)i] = (i % 2 == 0 ? 0.75f : -0.5f) * (float)std::exp(-2.0 * i / n);
    x.back() = 0.5f;
    return x;
}

// Writes the file with a modification time of its own, so no response built from an earlier file
// of the same name and time is taken for it.
void writeTank(const std::string& bytes, int stamp)
{
    const auto file = springIrPath(0);
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    ASSERT_TRUE(file.create()); // the framework writes no empty file, it deletes it
    ASSERT_TRUE(bytes.empty() || file.replaceWithData(bytes.data(), bytes.size()));
    ASSERT_TRUE(
        file.setLastModificationTime(juce::Time(2021, 0, 1, 0, 0, 0) + juce::RelativeTime::seconds(stamp)));
}

// More than any tank response needs in one piece; a header's word is gigabytes.
constexpr std::size_t allocationCapBytes = 256u << 20;
} // namespace

TEST(SpringFile, HostileHeadersLeaveTheBuiltInTankAndPrepareReturnsPromptly)
{
    CleanSpringFolder clean;
    const auto builtIn = springEngine(48000.0, 512);
    const auto* synthesised = activeSpringResponse(builtIn->processingState().spring);
    ASSERT_NE(synthesised, nullptr);

    const auto x = taps(4800);
    auto wave = [&x](auto&& change)
    {
        Wave w;
        w.samples = x;
        change(w);
        return w.bytes();
    };
    const std::uint32_t placeholder = 0xfffffffe; // what streaming writers leave
    struct Case
    {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"data size left by a streaming writer", wave([&](Wave& w) { w.dataSize = placeholder; })},
        {"RIFF and data sizes left by a streaming writer",
         wave([](Wave& w) { w.riffSize = w.dataSize = ~0u; })},
        {"data size larger than the file", wave([&](Wave& w) { w.dataSize = 2 * 4800 * 2; })},
        {"a metadata chunk claiming 4 GB",
         wave([](Wave& w) { w.chunksBeforeData = chunk("bext", 0xfffffff0u, 600); })},
        {"a list chunk past the file", wave([](Wave& w) { w.chunksBeforeData = chunk("LIST", 100000, 40); })},
        {"zero channels", wave([](Wave& w) { w.channels = 0; })},
        // Frames wider than the framework reader's buffer: it would never finish the read.
        {"two thousand channels", wave([](Wave& w) { w.channels = 2000, w.bits = 32, w.samples.resize(8); })},
        {"an absurd rate", wave([](Wave& w) { w.rate = 0x7fffffffu; })},
        {"a rate of 1 Hz", wave([](Wave& w) { w.rate = 1; })},
        {"a rate of 0", wave([](Wave& w) { w.rate = 0; })},
        {"12-bit samples", wave([](Wave& w) { w.bits = 12; })},
        {"16-bit floating point", wave([](Wave& w) { w.format = 3; })},
        {"no samples", wave([](Wave& w) { w.samples.clear(); })},
        {"cut inside the format chunk", wave([](Wave& w) { w.keep = 30; })},
        {"cut after the chunk names", wave([](Wave& w) { w.keep = 12; })},
        {"RF64 whose data runs past the file",
         wave([](Wave& w) { w.rf64 = true, w.rf64DataSize = 1ull << 40; })},
        {"AIFF whose form runs past the file", aiff(x, 0x7ffffff0u, std::nullopt)},
        {"AIFF whose sound runs past the file", aiff(x, std::nullopt, placeholder)},
        {"not RIFF", "tank response, honest"},
        {"RIFF without WAVE", std::string("RIFF\x14\0\0\0WAVX", 12) + std::string(16, '\0')},
        {"empty", ""},
    };

    int stamp = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        juce::AudioBuffer<float> response;
        double rate = 0.0;
        EXPECT_FALSE(readSpringResponse(c.bytes.data(), c.bytes.size(), response, rate));

        writeTank(c.bytes, ++stamp);
        testutil::AllocationCap cap(allocationCapBytes);
        auto e = std::make_unique<SketchProcessor>(1 << modSpring, 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(e->prepareToPlay(48000.0, 512));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A prepare that reads what the header says takes a minute and more.
        EXPECT_LT(seconds, 5.0);
        EXPECT_EQ(cap.refused(), 0);
        EXPECT_NE(e->processingState().spring.fileTime,
                  0); // the file was seen, and is not retried until it changes
        EXPECT_EQ(activeSpringResponse(e->processingState().spring), synthesised);
    }
}

TEST(SpringFile, TheFormatsTheReaderTakesGiveTheirFirstChannel)
{
    const auto x = taps(2400);
    struct Case
    {
        const char* what;
        std::string bytes;
        float tolerance;
    };
    auto wave = [&x](auto&& change)
    {
        Wave w;
        w.samples = x;
        change(w);
        return w.bytes();
    };
    const Case cases[] = {
        {"16-bit", wave([](Wave&) {}), 2.0f / 32767},
        {"8-bit", wave([](Wave& w) { w.bits = 8; }), 2.0f / 127},
        {"24-bit", wave([](Wave& w) { w.bits = 24; }), 2.0f / 8388607},
        {"32-bit integer", wave([](Wave& w) { w.bits = 32; }), 1.0e-6f},
        {"32-bit floating point", wave([](Wave& w) { w.bits = 32, w.format = 3; }), 0.0f},
        {"stereo, the left channel", wave([](Wave& w) { w.channels = 2; }), 2.0f / 32767},
        {"a RIFF size left by a streaming writer", wave([](Wave& w) { w.riffSize = ~0u; }), 2.0f / 32767},
        {"an odd metadata chunk before the data",
         wave([](Wave& w) { w.chunksBeforeData = chunk("LIST", 13, 13); }), 2.0f / 32767},
        {"RF64", wave([](Wave& w) { w.rf64 = true; }), 2.0f / 32767},
        {"AIFF", aiff(x, std::nullopt, std::nullopt), 2.0f / 32767},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        juce::AudioBuffer<float> response;
        double rate = 0.0;
        ASSERT_TRUE(readSpringResponse(c.bytes.data(), c.bytes.size(), response, rate));
        EXPECT_EQ(rate, 48000.0);
        ASSERT_EQ(response.getNumSamples(), (int)x.size());
        float worst = 0.0f;
        for (size_t i = 0; i < x.size(); ++i)
            worst = std::max(worst, std::abs(response.getSample(0, (int)i) - x[i]));
        EXPECT_LE(worst, c.tolerance);
    }

    // And the spring plays such a file.
    CleanSpringFolder clean;
    writeTank(cases[2].bytes, 1000);
    const auto e = springEngine(48000.0, 512);
    EXPECT_EQ(activeSpringResponse(e->processingState().spring)->irLength, (int)x.size());
}

TEST(SpringFile, AFilePastTheCeilingIsRefused)
{
    // The ceiling is a few seconds past the longest synthesised tank (3 s at decay 1, twice that
    // at the longest decay).
    EXPECT_EQ(springLongestTankSeconds(), 6.0);
    EXPECT_GT(springFileCeilingSeconds(), springLongestTankSeconds() + 1.0);
    EXPECT_LT(springFileCeilingSeconds(), 2.0 * springLongestTankSeconds());

    CleanSpringFolder clean;
    const auto builtIn = springEngine(48000.0, 512);
    const std::uint32_t rate = 8000; // a low rate keeps the files small
    const int atCeiling = (int)std::floor(springFileCeilingSeconds() * rate);
    int stamp = 2000;
    for (const int length : {atCeiling, atCeiling + 1})
    {
        SCOPED_TRACE(length);
        Wave w;
        w.rate = rate;
        w.samples = taps(length);
        const auto bytes = w.bytes();
        juce::AudioBuffer<float> response;
        double fileRate = 0.0;
        const bool within = length == atCeiling;
        EXPECT_EQ(readSpringResponse(bytes.data(), bytes.size(), response, fileRate), within);

        writeTank(bytes, ++stamp);
        const auto e = springEngine(48000.0, 512);
        if (within)
            EXPECT_GT(activeSpringResponse(e->processingState().spring)->irLength,
                      (int)(springLongestTankSeconds() * 48000.0));
        else
            EXPECT_EQ(activeSpringResponse(e->processingState().spring),
                      activeSpringResponse(builtIn->processingState().spring));
    }
}

TEST(SpringFile, OutsideFilesAreReadWithinTheirBound)
{
    const auto folder = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("bounded");
    folder.createDirectory();
    const auto file = folder.getChildFile("file");
    ASSERT_TRUE(file.replaceWithText("0123456789"));

    struct Case
    {
        juce::File file;
        juce::int64 bound;
        bool read;
    };
    for (const auto& c : {Case{file, 10, true}, Case{file, 9, false}, Case{file, 0, false},
                          Case{folder, 100, false}, Case{folder.getChildFile("none"), 100, false}})
    {
        SCOPED_TRACE(c.file.getFullPathName() + " " + juce::String(c.bound));
        juce::MemoryBlock bytes("stale", 5);
        EXPECT_EQ(readOutsideFile(c.file, c.bound, bytes), c.read);
        EXPECT_EQ(bytes.toString(), c.read ? "0123456789" : "");
    }
    folder.deleteRecursively();
}

TEST(SpringFile, ATrimsFilePastItsBoundLeavesTheDefaults)
{
    CleanSpringFolder clean;
    springTrimsFile().getParentDirectory().createDirectory();
    const juce::String line = "2 1.5 0 1 1\n";
    for (const bool oversized : {false, true})
    {
        SCOPED_TRACE(oversized);
        auto text = line;
        if (oversized) text += juce::String::repeatedString("\n", (int)maxSpringTrimsBytes);
        ASSERT_TRUE(springTrimsFile().replaceWithText(text));
        SketchProcessor e(1 << modSpring, 0);
        EXPECT_EQ(e.processingState().spring.trims[2][0], oversized ? 1.0f : 1.5f);
    }
}

} // namespace BRIZZER_TEST_FILE
