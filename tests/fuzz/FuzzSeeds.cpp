// Writes the seed corpora of the fuzz harnesses: files and states as the plug-ins write them.
//
// usage: FuzzSeeds <folder>   (creates <folder>/state_text, saved_state, preset_file and spring_files)

#include "../../engine/SketchProcessor.h"
#include "../../modules/SpringImpulse.h"
#include "../../product/BrizzPreset.h"
#include "../../product/BrizzerProcessor.h"
#include "../../product/FlavourTexts.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

namespace
{
// The seed fixes the sequence, so a second run of the tool writes the same values as the first.
// nextFloat gives 0 up to but not including 1, the normalised range, and the values are dealt out
// in parameter order: a parameter added in the middle shifts the values of those after it.
void randomise(juce::AudioProcessor& processor, int seed)
{
    juce::Random random(seed);
    for (auto* p : processor.getParameters())
        p->setValueNotifyingHost(random.nextFloat());
}

// Saves through the same call a host makes, so the seeds have the form that FuzzSavedState hands
// to setStateInformation.
juce::MemoryBlock stateOf(juce::AudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return block;
}

// A short decaying response in the given format, as a writer of the framework writes it.
juce::MemoryBlock audioFile(juce::AudioFormat& format, double rate, int channels, int bits,
                            const juce::StringPairArray& metadata = {})
{
    // The sign flips at each sample while the envelope falls by about a tenth: 0.8, then -0.6 *
    // exp(-0.1) = -0.54, then 0.8 * exp(-0.2) = 0.65. The channels all get the same samples.
    juce::AudioBuffer<float> taps(channels, 64);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < taps.getNumSamples(); ++i)
            taps.setSample(c, i, (float)std::exp(-0.1 * i) * (i % 2 == 0 ? 0.8f : -0.6f));
    juce::MemoryBlock bytes;
    {
        // A format that refuses the layout leaves the stream with the caller.
        auto stream = std::make_unique<juce::MemoryOutputStream>(bytes, false);
        std::unique_ptr<juce::AudioFormatWriter> writer(
            format.createWriterFor(stream.get(), rate, (unsigned)channels, bits, metadata, 0));
        if (writer == nullptr) return bytes;
        // From here the writer owns the stream and deletes it; without the release both pointers
        // would.
        stream.release();
        writer->writeFromAudioSampleBuffer(taps, 0, taps.getNumSamples());
    }
    // The inner scope had to end first: the writer completes the header when it is destroyed, and
    // the stream then trims the block to the bytes written.
    return bytes;
}

// A RIFF file made RF64: the sizes move into a ds64 chunk, the 32-bit ones read 0xFFFFFFFF.
juce::MemoryBlock asRf64(const juce::MemoryBlock& riff)
{
    // Expects a well-formed RIFF file. It takes two passes over the chunks: the first finds the
    // data size, which ds64 must state ahead of the data itself, and the second copies the chunks.
    const auto* b = static_cast<const char*>(riff.getData());
    juce::MemoryOutputStream out;
    out.write("RF64", 4);
    out.writeInt(-1);
    out.write("WAVE", 4);
    out.write("ds64", 4);
    // The payload is three 64-bit sizes and a 32-bit table length, 3 * 8 + 4 = 28 bytes. With its
    // own 8-byte chunk header it makes up the 36 bytes counted below.
    out.writeInt(28);
    out.writeInt64((juce::int64)riff.getSize() + 28); // the whole file, 36 bytes longer, less its first 8
    juce::int64 dataSize = 0;
    // Chunks start after the 12 bytes of "RIFF", size and "WAVE". The condition keeps a whole
    // 8-byte chunk header within the file before it is read.
    for (size_t at = 12; at + 8 <= riff.getSize();)
    {
        const auto length = (juce::uint32)juce::ByteOrder::littleEndianInt(b + at + 4);
        if (std::memcmp(b + at, "data", 4) == 0) dataSize = length;
        // Chunks are padded to an even length, and the length field leaves the pad byte out: a
        // length of 5 moves on by 8 + 5 + 1 = 14 bytes.
        at += 8 + length + (length & 1);
    }
    out.writeInt64(dataSize);
    out.writeInt64(0); // sample count
    out.writeInt(0);   // table length
    for (size_t at = 12; at + 8 <= riff.getSize();)
    {
        const auto length = (juce::uint32)juce::ByteOrder::littleEndianInt(b + at + 4);
        const bool data = std::memcmp(b + at, "data", 4) == 0;
        out.write(b + at, 4);
        // Only the data chunk gives up its length. The others keep theirs, as the empty table in
        // ds64 has no entry for them.
        out.writeInt(data ? -1 : (int)length);
        // Copies the pad byte too. The minimum covers a last chunk whose pad byte is absent, and
        // the subtraction cannot wrap because the loop has checked at + 8.
        out.write(b + at + 8, std::min<size_t>(length + (length & 1), riff.getSize() - at - 8));
        at += 8 + length + (length & 1);
    }
    return out.getMemoryBlock();
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: FuzzSeeds <folder>\n";
        return 2;
    }
    // Lives until main returns, and so outlives the processors made in the blocks below.
    juce::ScopedJuceInitialiser_GUI framework;
    // getChildFile takes an absolute path as it stands, so the argument may be absolute or
    // relative to the working directory.
    const juce::File root = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    const auto texts = root.getChildFile("state_text");
    const auto states = root.getChildFile("saved_state");
    const auto presets = root.getChildFile("preset_file");
    const auto spring = root.getChildFile("spring_files");
    // A folder that already exists counts as success, so the tool can run again over its earlier
    // output.
    for (const auto& folder : {texts, states, presets, spring})
        if (!folder.createDirectory()) return 1;

    // State texts: a fresh engine, engines at random values, the flavours compiled in.
    {
        SketchProcessor engine(-1, -1);
        texts.getChildFile("fresh.sketch").replaceWithText(engine.createSketchText());
        for (int seed : {1, 2})
        {
            randomise(engine, seed);
            texts.getChildFile("random" + juce::String(seed) + ".sketch")
                .replaceWithText(engine.createSketchText());
        }
        for (int f = 0; f < 4; ++f)
        {
            texts.getChildFile("flavour" + juce::String(f) + ".sketch").replaceWithText(flavourPlainTexts[f]);
            texts.getChildFile("extra" + juce::String(f) + ".sketch").replaceWithText(flavourExtraTexts[f]);
        }
    }

    // Saved states of both plug-ins: fresh, at random values, and with filled compare slots.
    {
        SketchProcessor engine(-1, -1);
        states.getChildFile("engine_fresh.state")
            .replaceWithData(stateOf(engine).getData(), stateOf(engine).getSize());
        randomise(engine, 3);
        engine.setCurrentSketch("Kick Room", "/tmp/Kick Room.sketch", true);
        // One set of values goes in before the switch and another, from a different seed, after
        // it, so the two sides of the switch differ.
        engine.requestSlotSwitch(2);
        randomise(engine, 4);
        const auto slots = stateOf(engine);
        states.getChildFile("engine_slots.state").replaceWithData(slots.getData(), slots.getSize());

        BrizzerProcessor product;
        const auto fresh = stateOf(product);
        states.getChildFile("product_fresh.state").replaceWithData(fresh.getData(), fresh.getSize());
        randomise(product, 5);
        // This property sits beside the parameters, where randomise does not reach. The null means
        // no undo manager.
        product.tree().state.setProperty("presetName", "Mine", nullptr);
        const auto random = stateOf(product);
        states.getChildFile("product_random.state").replaceWithData(random.getData(), random.getSize());
    }

    // Preset files as the writer writes them.
    {
        BrizzPreset preset;
        preset.name = "Default";
        writePresetFile(presets.getChildFile("default.bzpreset"), preset);
        // The name holds an ampersand and a two-byte UTF-8 letter, and needs CharPointer_UTF8
        // because a plain char string is taken as ASCII. The values 3, -12 and 2 lie on limits
        // that FuzzPresetFile still accepts.
        preset = {juce::String(juce::CharPointer_UTF8("Kick & Snare \xc3\xa9")),
                  3,
                  0.7f,
                  true,
                  -12.0f,
                  0.5f,
                  0.25f,
                  2,
                  {}};
        writePresetFile(presets.getChildFile("charred.bzpreset"), preset);
        preset = {"Jam", 2, 1.0f, false, 3.3f, -1.75f, 1.0f, 1, {}};
        writePresetFile(presets.getChildFile("jam.bzpreset"), preset);
    }

    // Tank files in the formats and layouts the reader takes, and a trims file.
    {
        juce::WavAudioFormat wav;
        juce::AiffAudioFormat aiff;
        auto write = [&spring](const juce::String& name, const juce::MemoryBlock& bytes)
        { spring.getChildFile(name).replaceWithData(bytes.getData(), bytes.getSize()); };
        for (int bits : {8, 16, 24, 32})
            write("mono" + juce::String(bits) + ".wav", audioFile(wav, 48000.0, 1, bits));
        write("stereo24.wav", audioFile(wav, 44100.0, 2, 24));
        write("mono16.aiff", audioFile(aiff, 96000.0, 1, 16));
        write("stereo32.aiff", audioFile(aiff, 48000.0, 2, 32));
        // Metadata makes the writer add chunks beside the format and the samples, which a reader
        // has to step over.
        juce::StringPairArray broadcast;
        broadcast.set(juce::WavAudioFormat::bwavDescription, "tank");
        broadcast.set(juce::WavAudioFormat::riffInfoArtist, "someone");
        write("metadata.wav", audioFile(wav, 48000.0, 1, 16, broadcast));
        write("rf64.wav", asRf64(audioFile(wav, 48000.0, 1, 24)));
        // Five numbers to a line, mixing LF and CRLF line ends, whole numbers, fractions and a
        // negative.
        spring.getChildFile("spring_shape.txt")
            .replaceWithText("0 1 0 1 1\n2 1.5 0.2 0.8 1\r\n3 0.9 -0.1 1 1.2\n");
    }
    return 0;
}
