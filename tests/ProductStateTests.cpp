/*
 * Checks what a processor saves, what it accepts back and how a preset file on disk shapes its
 * start. The state tests save a processor to a binary block, turn the block into XML, edit that,
 * wrap it again and restore it, then compare parameters, render state, audio or the saved bytes.
 * The preset tests compare the writer's output with exact text and feed the reader good and bad
 * files. What ties the tests together is the default preset file: a processor takes it up at
 * construction, so it has to be on disk before the processor is built and gone again before a test
 * that expects plain defaults.
 */
#include "../product/BrizzPreset.h"
#include "../product/BrizzerProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace BRIZZER_TEST_FILE
{
using testutil::raw;
using testutil::setParam;
using testutil::Stereo;

namespace
{
using testutil::wrap;
using testutil::xmlOf;

juce::MemoryBlock save(BrizzerProcessor& p)
{
    return testutil::saveState(p);
}
void restore(BrizzerProcessor& p, const juce::MemoryBlock& block)
{
    testutil::restoreState(p, block);
}

// Deletes the first child with this id and does nothing if there is none. It returns straight
// after the removal because the loop's iterator would otherwise step on from a deleted element.
void removeParam(juce::XmlElement& xml, const char* id)
{
    for (auto* child : xml.getChildIterator())
        if (child->getStringAttribute("id") == id)
        {
            xml.removeChildElement(child, true);
            return;
        }
}

// A default preset file for the duration of a test.
struct DefaultPresetFile
{
    // Passing nullptr for the line endings writes the newlines as they are. JUCE's default would
    // turn each into two bytes, and the size limit cases in StrictDefaultReader count on the file
    // being exactly as long as the text.
    explicit DefaultPresetFile(const juce::String& contents)
    {
        defaultPresetFile().getParentDirectory().createDirectory();
        defaultPresetFile().replaceWithText(contents, false, false, nullptr);
    }
    // A file left behind would be picked up by processors that later tests construct, and their
    // parameters would no longer start at the defaults.
    ~DefaultPresetFile() { defaultPresetFile().deleteFile(); }
};

// The attributes go in unescaped, so a caller decides exactly what the reader sees.
// StrictDefaultReader cuts the last three characters off this text to add to the root tag, so the
// ending has to keep its length.
juce::String presetXml(const juce::String& attributes)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RozeZidirurOrevev " + attributes + "/>\n";
}

// Flavor 2 and mix 0.5 differ from the 0 and 1.0 of a processor without a preset, so a test can
// tell whether the preset was applied.
const juce::String validAttributes = "name=\"Mine\" version=\"v1.0.1\" flavor=\"2\" lever=\"0.8\" "
                                     "extra=\"1\" input=\"-3.5\" output=\"2.0\" mix=\"0.5\" os=\"1\"";
} // namespace

TEST(ProductState, SavedBytesAndProperties)
{
    BrizzerProcessor p;
    p.tree().state.setProperty("autoLin", 1, nullptr);
    p.tree().state.setProperty("autoR0", 2, nullptr);
    p.tree().state.setProperty("autoW0", 3, nullptr);
    setParam(p.tree(), "mix", 0.25f);
    const auto block = save(p);

    const auto* bytes = static_cast<const char*>(block.getData());
    EXPECT_EQ(juce::String(bytes, 4), "VC2!");
    // The length field counts the XML text alone. The other 9 bytes are the 4 of the magic, the 4
    // of the length itself and the closing zero.
    EXPECT_EQ((size_t)juce::ByteOrder::littleEndianInt(bytes + 4) + 9, block.getSize());
    EXPECT_EQ(bytes[block.getSize() - 1], 0);

    const auto xml = xmlOf(block);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "BRIZZER");
    EXPECT_EQ(xml->getStringAttribute("stateVersion"), "0.7.2");
    EXPECT_EQ(xml->getStringAttribute("leverTouched"), "0");
    EXPECT_FALSE(xml->hasAttribute("presetName"));
    for (const char* removed : {"autoLin", "autoR0", "autoW0"})
        EXPECT_FALSE(xml->hasAttribute(removed)) << removed;
    EXPECT_EQ(xml->getNumChildElements(), 9);
    // Removed from the saved copy only.
    EXPECT_TRUE(p.tree().state.hasProperty("autoLin"));

    BrizzerProcessor q;
    restore(q, block);
    EXPECT_NEAR(raw(q.tree(), "mix"), 0.25f, 1e-6f);
    // Comparing whole blocks also catches differences in attributes and child order that a check
    // of single parameters would miss.
    EXPECT_EQ(save(q), block);
}

TEST(ProductState, Migrations)
{
    BrizzerProcessor source;
    // Neither value is the one a new processor has, so a reset to 0 and a value carried over can
    // be told apart below.
    setParam(source.tree(), "os", 1.0f);
    setParam(source.tree(), "flavor", 3.0f);
    auto xml = xmlOf(save(source));

    struct Case
    {
        bool withVersion;
        bool withLever;
        float expectedOs;
        const char* expectedVersion;
        const char* expectedLever;
    };
    // With no version the state counts as 0.7.1, oversampling falls from 1 to 0 and the lever
    // counts as touched, while flavor 3 survives. With both attributes present everything comes
    // back as saved.
    const Case cases[] = {{false, false, 0.0f, "0.7.1", "1"}, {true, true, 1.0f, "0.7.2", "0"}};
    for (const auto& c : cases)
    {
        auto copy = std::make_unique<juce::XmlElement>(*xml);
        if (!c.withVersion) copy->removeAttribute("stateVersion");
        if (!c.withLever) copy->removeAttribute("leverTouched");
        BrizzerProcessor p;
        restore(p, wrap(*copy));
        EXPECT_EQ(raw(p.tree(), "os"), c.expectedOs);
        EXPECT_EQ(raw(p.tree(), "flavor"), 3.0f);
        EXPECT_EQ(p.tree().state["stateVersion"].toString(), c.expectedVersion);
        EXPECT_EQ(p.tree().state["leverTouched"].toString(), c.expectedLever);
    }

    // A present version is kept whatever it says, 4x included.
    auto old = std::make_unique<juce::XmlElement>(*xml);
    // The same version string that a state without one receives. Here os 2 must survive, which
    // shows that the reset hangs on the attribute being absent and not on its value.
    old->setAttribute("stateVersion", "0.7.1");
    for (auto* child : old->getChildIterator())
        if (child->getStringAttribute("id") == "os") child->setAttribute("value", 2.0);
    BrizzerProcessor p;
    restore(p, wrap(*old));
    EXPECT_EQ(raw(p.tree(), "os"), 2.0f);
}

TEST(ProductState, ForeignRootsAndGarbageAreIgnored)
{
    BrizzerProcessor p;
    // A value off the default, so that a refused state which still reset the parameters would show
    // up in the comparison with the first save.
    setParam(p.tree(), "brizz", 0.8f);
    const auto before = save(p);

    auto xml = xmlOf(before);
    xml->setTagName("SKETCH");
    restore(p, wrap(*xml));
    // A refused state must not use up the first restore, since that one treats missing parameters
    // differently after a default preset start.
    EXPECT_FALSE(p.renderState().firstRestoreDone);
    juce::MemoryBlock random(300);
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    juce::Random r(3);
    for (size_t i = 0; i < random.getSize(); ++i)
        random[i] = (char)r.nextInt(256);
    restore(p, random);
    juce::MemoryBlock wrongMagic(before);
    wrongMagic[1] = 'X';
    restore(p, wrongMagic);
    // First a valid pointer with no bytes, then no pointer with a size of 10: each has to be
    // refused on its own.
    p.setStateInformation(before.getData(), 0);
    p.setStateInformation(nullptr, 10);
    for (const auto& hostile : testutil::hostileStates("BRIZZER"))
        restore(p, hostile);
    EXPECT_EQ(save(p), before);
    EXPECT_FALSE(p.renderState().firstRestoreDone);

    // Another letter case is accepted, and saves keep the real root.
    xml->setTagName("brizzer");
    // The saved entry held 0.8 and the parameter is now set to 0.3, so ending at 0.3 rules out the
    // old saved value as well as a reset.
    removeParam(*xml, "brizz");
    setParam(p.tree(), "brizz", 0.3f);
    restore(p, wrap(*xml));
    EXPECT_TRUE(p.renderState().firstRestoreDone);
    EXPECT_NEAR(raw(p.tree(), "brizz"), 0.3f, 1e-6f); // no entry: keeps its value
    EXPECT_EQ(xmlOf(save(p))->getTagName(), "BRIZZER");
}

TEST(ProductState, FirstRestoreAfterADefaultPresetStart)
{
    const DefaultPresetFile file(presetXml(validAttributes));
    BrizzerProcessor fresh;
    // This processor also starts from the preset, so its saved mix would be 0.5. Taking the entry
    // out leaves the restore to decide what a missing parameter becomes.
    const auto state = []
    {
        BrizzerProcessor other;
        auto xml = xmlOf(save(other));
        removeParam(*xml, "mix");
        return wrap(*xml);
    }();

    BrizzerProcessor p;
    ASSERT_TRUE(p.renderState().defaultPresetApplied);
    EXPECT_NEAR(raw(p.tree(), "mix"), 0.5f, 1e-6f);
    EXPECT_EQ(raw(p.tree(), "flavor"), 2.0f);
    EXPECT_EQ(raw(p.tree(), "os"), 1.0f);
    // The engines start on Butter whatever the preset says.
    EXPECT_EQ(p.renderState().currentFlavour, 0);

    restore(p, state);
    EXPECT_NEAR(raw(p.tree(), "mix"), 1.0f, 1e-6f); // the default, not the preset's 0.5
    setParam(p.tree(), "mix", 0.4f);
    // The same state again, now as a second restore: the missing mix leaves 0.4 alone where the
    // first restore put back 1.0.
    restore(p, state);
    EXPECT_NEAR(raw(p.tree(), "mix"), 0.4f, 1e-6f); // only the first restore resets
}

// Such a first restore prepares nothing on the restoring thread. The restored configuration is in
// force from the first block with no fade, sample for sample as a fresh prepare with the restored
// parameters gives it, whether the host prepares again or not; once audio has run, it fades in
// like any other change.
TEST(ProductState, AFirstRestoreIsInForceFromTheFirstBlock)
{
    const DefaultPresetFile file(presetXml(validAttributes)); // Jam Extra 2x, mix 0.5
    // Flavor, os and brizz are set away from the preset, so the restore has to change the
    // configuration. The missing mix should come out as the default 1.0 and not as the preset's
    // 0.5, which the sample comparison would reveal.
    const auto state = []
    {
        BrizzerProcessor other;
        setParam(other.tree(), "flavor", 1.0f);
        setParam(other.tree(), "os", 2.0f);
        setParam(other.tree(), "brizz", 0.3f);
        auto xml = xmlOf(save(other));
        removeParam(*xml, "mix");
        return wrap(*xml);
    }();
    const Stereo in{testutil::drumSignal(6000, 48000.0, 4, 0), testutil::drumSignal(6000, 48000.0, 4, 1)};
    constexpr int block = 256;

    // Prepared twice: an engine's first prepare leaves the filter's ladder gliding in from the
    // framework's defaults (Honey runs the filter), every later one starts it settled.
    BrizzerProcessor reference;
    restore(reference, state);
    reference.prepareToPlay(48000.0, block);
    reference.prepareToPlay(48000.0, block);
    const auto expected = testutil::runBlocks(reference, in, block);

    juce::AudioBuffer<float> silence(2, block);
    juce::MidiBuffer midi;
    auto playSilence = [&](BrizzerProcessor& p)
    {
        // processBlock works in place, so the buffer may hold the last output and is cleared
        // before each use.
        silence.clear();
        p.processBlock(silence, midi);
    };
    struct Case
    {
        const char* name;
        std::vector<std::function<void(BrizzerProcessor&)>> host; // after a prepare, in order
        bool fades;
    };
    auto restoreIt = [&](BrizzerProcessor& p) { restore(p, state); };
    auto prepareIt = [&](BrizzerProcessor& p) { p.prepareToPlay(48000.0, block); };
    auto resetIt = [](BrizzerProcessor& p) { p.reset(); };
    // A reset after audio counts as a fresh start, so the third row must not fade. Only in the
    // last row has audio run since the latest prepare or reset.
    const Case cases[] = {
        {"restore after prepare", {restoreIt}, false},
        {"prepare again", {restoreIt, prepareIt}, false},
        {"restore after audio and a reset", {playSilence, resetIt, restoreIt}, false},
        {"reset after the restore", {restoreIt, resetIt}, false},
        {"restore after audio", {playSilence, restoreIt}, true},
    };
    for (const auto& c : cases)
    {
        BrizzerProcessor p;
        // Prepares with the preset's settings, os 1 and flavor 2, before any step of the case. The
        // restore then has a different configuration to replace.
        p.prepareToPlay(48000.0, block);
        for (const auto& step : c.host)
            step(p);
        // Only the first case has a single step. Its restore must leave the preset's configuration
        // running and just set the pending flag, which the next block acts on.
        if (c.host.size() == 1)
        {
            // Nothing of the render changed on the restoring thread.
            EXPECT_EQ(p.renderState().currentOs, 1);
            EXPECT_EQ(p.renderState().currentFlavour, 2);
            EXPECT_TRUE(p.renderState().restartPending);
        }

        juce::AudioBuffer<float> first(2, block);
        for (int ch = 0; ch < 2; ++ch)
            first.copyFrom(ch, 0, (ch == 0 ? in.l : in.r).data(), block);
        {
            // The counter is created right before the block that switches configuration, because
            // that switch has to happen on the audio thread without allocating.
            testutil::AllocationCounter counter;
            p.processBlock(first, midi);
            EXPECT_EQ(counter.count(), 0) << c.name;
        }
        EXPECT_EQ(p.renderState().fadeState != configFadeIdle, c.fades) << c.name;
        // During a fade the output is not that of the restored configuration alone, so comparing
        // it with the reference would fail. For this case it is enough that the fade has begun.
        if (c.fades) continue;
        EXPECT_EQ(p.renderState().currentOs, 2) << c.name;
        EXPECT_EQ(p.renderState().currentFlavour, 1) << c.name;
        // The first block has already been played, so the signal goes on from sample 256 without a
        // gap or a repeat.
        Stereo rest{{in.l.begin() + block, in.l.end()}, {in.r.begin() + block, in.r.end()}};
        const auto out = testutil::runBlocks(p, rest, block);
        for (int i = 0; i < (int)in.l.size(); ++i)
        {
            // Joins the two outputs on one index: sample 255 is the last of the first block, and
            // sample 256 is sample 0 of the rest. The comparison is exact and stops at the first
            // difference.
            const bool head = i < block;
            const float l = head ? first.getSample(0, i) : out.l[(size_t)(i - block)];
            const float r = head ? first.getSample(1, i) : out.r[(size_t)(i - block)];
            ASSERT_EQ(l, expected.l[(size_t)i]) << c.name << " " << i;
            ASSERT_EQ(r, expected.r[(size_t)i]) << c.name << " " << i;
        }
    }
}

// The restore takes no lock the audio thread holds: it completes while a block is under way.
TEST(ProductState, AFirstRestoreNeverWaitsForTheAudioThread)
{
    const DefaultPresetFile file(presetXml(validAttributes));
    BrizzerProcessor p;
    p.prepareToPlay(48000.0, 256);
    const auto state = save(p);
    std::promise<void> restored;
    auto done = restored.get_future();
    // Declared outside the locked scope so that it can be joined after the lock is released.
    std::thread host;
    {
        // Stands in for a block under way. JUCE's lock can be taken again by the thread that holds
        // it, so the restore has to run on another thread for the test to prove anything.
        const juce::ScopedLock audio(p.getCallbackLock());
        host = std::thread(
            [&]
            {
                restore(p, state);
                restored.set_value();
            });
        // If the restore did wait for the lock, this would time out and fail. Leaving the scope
        // then frees the lock, so the join below ends instead of hanging.
        EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    host.join();
    EXPECT_TRUE(p.renderState().firstRestoreDone);
}

TEST(ProductPresets, WriterOutputIsExact)
{
    BrizzPreset preset;
    preset.name = "Kick & Snare";
    preset.flavor = 3;
    // A float of 0.7 widened to double is written as 0.699999988079071, which is why the expected
    // text does not say 0.7.
    preset.lever = 0.7f;
    preset.extra = true;
    preset.input = -12.0f;
    preset.output = 0.5f;
    preset.mix = 1.0f;
    preset.os = 2;
    const auto file = presetsFolder().getChildFile("Deep").getChildFile("Kick.bzpreset");
    // The folder must be missing at first, so that a successful write shows the writer creates it.
    // The removal at the end of the test restores this for the next run.
    ASSERT_FALSE(file.getParentDirectory().exists());
    ASSERT_TRUE(writePresetFile(file, preset));

    const juce::String expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "\r\n"
        "<RozeZidirurOrevev name=\"Kick &amp; Snare\" version=\"v1.0.1\" flavor=\"3\" "
        "lever=\"0.699999988079071\"\r\n"
        "                   extra=\"1\" input=\"-12.0\" output=\"0.5\" mix=\"1.0\" os=\"2\"/>\r\n";
    EXPECT_EQ(file.loadFileAsString(), expected);
    file.getParentDirectory().deleteRecursively();
}

TEST(ProductPresets, StrictDefaultReader)
{
    struct Case
    {
        juce::String attributes;
        bool accepted;
    };
    // Swaps one attribute's value. The search for the closing quote starts past the name, the
    // equals sign and the opening quote, hence the 2, and the closing quote is kept from the
    // original text. The name has to be present in the valid attributes, as a failed search is not
    // handled.
    auto with = [](const char* name, const char* value)
    {
        auto a = validAttributes;
        const auto start = a.indexOf(juce::String(name) + "=\"");
        const auto end = a.indexOf(start + (int)strlen(name) + 2, "\"");
        return a.substring(0, start) + name + "=\"" + value + a.substring(end);
    };
    // Cuts one attribute from its name through its closing quote. The two spaces left side by side
    // mean nothing in XML.
    auto without = [](const char* name)
    {
        auto a = validAttributes;
        const auto start = a.indexOf(juce::String(name) + "=\"");
        const auto end = a.indexOf(start + (int)strlen(name) + 2, "\"");
        return a.substring(0, start) + a.substring(end + 1);
    };
    // Range ends are included: input -12 passes and -12.01 fails. Whole-number fields take
    // 2.0000000001 as 2 but refuse 2.1. Spaces, decimal commas and NaN are refused. A huge
    // positive exponent is out of range, while a huge negative one merely gives a value near zero
    // and passes. Name and version may be missing; extra and mix may not.
    const Case cases[] = {
        {validAttributes, true},
        {with("flavor", "2.0000000001"), true},
        {with("flavor", "2.1"), false},
        {with("flavor", "4"), false},
        {with("os", "1.5"), false},
        {with("extra", "TRUE"), true},
        {with("extra", "False"), true},
        {with("extra", "yes"), false},
        {with("extra", ""), false},
        {without("extra"), false},
        {with("lever", " 0.5"), false},
        {with("lever", "0,5"), false},
        {with("lever", "NaN"), false},
        {with("lever", "1e0"), true},
        {with("lever", "1e400"), false},
        {with("lever", "1e4444444444"), false},
        {with("lever", "1e-4444444444"), true},
        {with("flavor", "2e+0000000000000000000"), true},
        {with("mix", "1.0000001"), false},
        {with("input", "-12"), true},
        {with("input", "-12.01"), false},
        {with("output", "+12"), true},
        {without("mix"), false},
        {without("name"), true},
        {without("version"), true},
    };
    for (const auto& c : cases)
    {
        const DefaultPresetFile file(presetXml(c.attributes));
        BrizzPreset out;
        // A marker that shows whether a refused file altered the caller's preset.
        out.name = "untouched";
        EXPECT_EQ(loadDefaultPreset(out), c.accepted) << c.attributes;
        if (c.accepted)
        {
            // The name comes from the reader and not from the file, which says Mine. Each accepted
            // row keeps flavor 2 and os 1, so the same checks fit them all.
            EXPECT_EQ(out.name, "DEFAULT");
            EXPECT_EQ(out.flavor, 2);
            EXPECT_EQ(out.os, 1);
            EXPECT_TRUE(out.file.isEmpty());
        }
        else
        {
            EXPECT_EQ(out.name, "untouched");
        }
    }

    // Root tag in any case; other roots and broken XML are refused.
    for (const auto& [text, accepted] :
         std::vector<std::pair<juce::String, bool>>{{"<rozezidirurorevev " + validAttributes + "/>", true},
                                                    {"<Other " + validAttributes + "/>", false},
                                                    {"plain text, not a document", false},
                                                    {"", false}})
    {
        const DefaultPresetFile file(text);
        BrizzPreset out;
        EXPECT_EQ(loadDefaultPreset(out), accepted) << text;
    }

    // The size limit: 65536 bytes are read, one more is refused unread.
    for (const auto& [size, accepted] : {std::pair{65536, true}, std::pair{65537, false}})
    {
        auto text = presetXml(validAttributes);
        // Spaces after the root element are legal XML and take one byte each, so only the size
        // differs between the two cases.
        text += juce::String::repeatedString(" ", size - text.getNumBytesAsUTF8());
        ASSERT_EQ((int)text.getNumBytesAsUTF8(), size);
        const DefaultPresetFile file(text);
        BrizzPreset out;
        EXPECT_EQ(loadDefaultPreset(out), accepted) << size;
    }

    // Bytes rather than text: how the reader decodes them, and what it refuses to parse.
    const std::string valid = presetXml(validAttributes).toStdString();
    // More than 21,000 unclosed elements inside one another, yet still below 65536 bytes, so the
    // size limit is not what refuses it.
    std::string deep = "<RozeZidirurOrevev " + validAttributes.toStdString() + ">";
    while (deep.size() < 65000)
        deep += "<a>";
    // Holds a valid lever value of 0.25 for the document below, which names this file as its DTD.
    // If the reader followed the reference the preset would be complete and accepted, so a refusal
    // shows that it did not.
    const auto secret = defaultPresetFile().getSiblingFile("entities");
    secret.replaceWithText("<!ENTITY lever \"0.25\">");
    // Everything up to the end of the XML declaration is cut off, because a declaration may only
    // stand at the very start and the DOCTYPE now comes first.
    const std::string external = "<!DOCTYPE RozeZidirurOrevev SYSTEM \"entities\">\n" +
                                 presetXml(validAttributes.replace("lever=\"0.8\"", "lever=\"&lever;\""))
                                     .fromFirstOccurrenceOf("?>", false, false)
                                     .toStdString();
    const std::string utf16 = [&]
    {
        // The two-byte mark for little-endian order. Each character then gets a zero high byte,
        // which is correct only because the valid text is plain ASCII.
        std::string bytes = "\xff\xfe";
        for (char c : valid)
            bytes += std::string{c, '\0'};
        return bytes;
    }();
    // Removing three characters takes off the slash, the bracket and the newline, which leaves the
    // root tag open for more bytes. The explicit one-character string is needed for the zero byte,
    // since a plain literal would end there.
    for (const auto& [bytes, accepted] : std::vector<std::pair<std::string, bool>>{
             {valid, true},
             {utf16, true},                                                   // UTF-16 after its mark
             {valid.substr(0, valid.size() - 3) + " name2=\"\xe9\"/>", true}, // Windows-1252
             {valid.substr(0, valid.size() - 3) + " \xe4\x80", false},        // cut short at the end
             {valid + std::string(1, '\0') + "\xf0", true},                   // ends at its zero byte
             {"\xef\xbb\xbf" + valid, true},
             {"\xef\xbb\xbf", false},
             {deep, false},
             {external, false},
             {"<RozeZidirurOrevev " + validAttributes.toStdString() + "><?pi?>text</RozeZidirurOrevev>",
              false},
         })
    {
        // Written as raw bytes, since these are not all valid text. No guard object owns the file
        // here, so it is deleted by hand after the loop.
        defaultPresetFile().replaceWithData(bytes.data(), bytes.size());
        BrizzPreset out;
        // The message shows only the first 60 bytes, as the nested document is about 65,000 long.
        EXPECT_EQ(loadDefaultPreset(out), accepted) << juce::String(bytes.substr(0, 60));
    }
    secret.deleteFile();
    defaultPresetFile().deleteFile();

    BrizzPreset out;
    EXPECT_FALSE(loadDefaultPreset(out)); // no file at all
    defaultPresetFile().createDirectory();
    EXPECT_FALSE(loadDefaultPreset(out)); // a folder in its place
    // The folder sits at the path where processors look for their preset, so it must not outlast
    // the test.
    defaultPresetFile().deleteRecursively();
}

TEST(ProductPresets, DefaultPresetAtConstruction)
{
    {
        const DefaultPresetFile file(presetXml(validAttributes));
        BrizzerProcessor p;
        EXPECT_TRUE(p.renderState().defaultPresetApplied);
        EXPECT_EQ(raw(p.tree(), "flavor"), 2.0f);
        // The preset's lever value ends up in the parameter with the id brizz.
        EXPECT_NEAR(raw(p.tree(), "brizz"), 0.8f, 1e-6f);
        EXPECT_EQ(raw(p.tree(), "extra"), 1.0f);
        EXPECT_NEAR(raw(p.tree(), "input"), -3.5f, 1e-6f);
        EXPECT_NEAR(raw(p.tree(), "output"), 2.0f, 1e-6f);
        EXPECT_NEAR(raw(p.tree(), "mix"), 0.5f, 1e-6f);
        EXPECT_EQ(raw(p.tree(), "os"), 1.0f);
        EXPECT_EQ(p.tree().state["leverTouched"].toString(), "0");
    }
    {
        // One value out of range refuses the whole preset: flavor stays at 0 although the file
        // holds a valid 2.
        const DefaultPresetFile file(presetXml(validAttributes.replace("mix=\"0.5\"", "mix=\"2\"")));
        BrizzerProcessor p;
        EXPECT_FALSE(p.renderState().defaultPresetApplied);
        EXPECT_EQ(raw(p.tree(), "flavor"), 0.0f);
        EXPECT_EQ(raw(p.tree(), "mix"), 1.0f);
    }
}

TEST(ProductState, RestoreThenSaveGivesTheSameBytes)
{
    for (int seed : {1, 2, 3, 4, 5, 6, 7, 8})
    {
        BrizzerProcessor a;
        juce::Random random(seed);
        // Random normalised values reach settings that hand-picked ones would miss, and the seed
        // in the failure message is enough to repeat them.
        for (auto* p : a.getParameters())
            p->setValueNotifyingHost(random.nextFloat());
        const auto saved = save(a);

        BrizzerProcessor b;
        restore(b, saved);
        EXPECT_EQ(save(b), saved) << "seed " << seed;
        for (auto* p : a.getParameters())
        {
            const auto id = dynamic_cast<juce::RangedAudioParameter*>(p)->paramID;
            // Compared exactly and by id, so a value that lost precision on its way through the
            // XML text fails here even if the difference is tiny.
            EXPECT_EQ(raw(b.tree(), id), raw(a.tree(), id)) << id;
        }
    }
}

} // namespace BRIZZER_TEST_FILE
