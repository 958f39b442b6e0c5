/*
 * Checks what the engine promises around its audio work: how the constructor masks limit what is
 * built, what it answers to the framework before it is prepared, which bus layouts it takes, and
 * that its editor and threads can go away again. The tests are independent and build their own
 * engines; the last one brackets a batch of them with a process-wide thread count.
 */
#include "../engine/SketchProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <memory>

namespace BRIZZER_TEST_FILE
{
TEST(EngineLifecycle, MasksAreLimitedToTheirBits)
{
    // A mask of -1 comes back as 23 module bits and 7 type bits, so a caller can ask for
    // everything without knowing the counts.
    SketchProcessor all(-1, -1);
    EXPECT_EQ(all.builtModules(), 0x7fffff);
    EXPECT_EQ(all.builtTypes(), 0x7f);
    EXPECT_EQ(all.processedModules(), 0x7fffff);

    // Bits 23 and 30 lie above the module range, and 0x80 is the bit just above the seven type
    // bits, so 2 | 0x80 leaves 2.
    SketchProcessor some(0x7fffff | (1 << 23) | (1 << 30), 2 | 0x80);
    EXPECT_EQ(some.builtModules(), 0x7fffff);
    EXPECT_EQ(some.builtTypes(), 2);

    SketchProcessor none(0, 0);
    EXPECT_EQ(none.builtModules(), 0);
    // The parameter list keeps its length of 271 even with nothing built.
    EXPECT_EQ(none.getParameters().size(), 271);
}

TEST(EngineLifecycle, AnswersTheFrameworkQueries)
{
    for (int mask : {0, 0x7fffff, 0x14B9E8})
    {
        SketchProcessor e(mask, 0);
        EXPECT_EQ(e.getName(), "Tessarin");
        EXPECT_DOUBLE_EQ(e.getTailLengthSeconds(), 6.0);
        EXPECT_FALSE(e.acceptsMidi());
        EXPECT_FALSE(e.producesMidi());
        EXPECT_TRUE(e.hasEditor());
        EXPECT_EQ(e.getNumPrograms(), 1);
        EXPECT_EQ(e.getCurrentProgram(), 0);
        EXPECT_EQ(e.getProgramName(0), "");
        EXPECT_EQ(e.getBus(true, 0)->getName(), "Input");
        EXPECT_EQ(e.getBus(false, 0)->getName(), "Output");
        EXPECT_EQ(e.currentSettings().chainStart, 0);
        EXPECT_EQ(e.currentSettings().chainEnd, 23);
        EXPECT_TRUE(e.currentSettings().runPreChain);
        EXPECT_EQ(e.currentSettings().lookaheadMode, 2);
        EXPECT_EQ(e.currentSettings().rateFactor, 1);
        EXPECT_FALSE(e.isPrepared());
        EXPECT_EQ(e.sketchView().name, "Init");
    }
}

TEST(EngineLifecycle, AcceptsOnlyStereoInAndOut)
{
    SketchProcessor e(0, 0);
    using Set = juce::AudioChannelSet;
    const auto layout = testutil::makeLayout;
    EXPECT_TRUE(e.checkBusesLayoutSupported(layout(Set::stereo(), Set::stereo())));
    EXPECT_FALSE(e.checkBusesLayoutSupported(layout(Set::mono(), Set::stereo())));
    EXPECT_FALSE(e.checkBusesLayoutSupported(layout(Set::stereo(), Set::mono())));
    EXPECT_FALSE(e.checkBusesLayoutSupported(layout(Set::disabled(), Set::stereo())));
    // This layout has no input bus at all, as opposed to the disabled one above.
    juce::AudioProcessor::BusesLayout noInput;
    noInput.outputBuses.add(Set::stereo());
    EXPECT_FALSE(e.isBusesLayoutSupported(noInput));
}

TEST(EngineLifecycle, SpringPollRunsOnlyWithTheSpringModule)
{
    SketchProcessor withSpring(1 << modSpring, 0);
    SketchProcessor without(allModulesMask & ~(1 << modSpring), allTypesMask);
    EXPECT_TRUE(withSpring.springPollRunning());
    EXPECT_FALSE(without.springPollRunning());
}

TEST(EngineLifecycle, EditorHoldsItsEngine)
{
    SketchProcessor e(-1, -1);
    std::unique_ptr<juce::AudioProcessorEditor> editor(e.createEditor());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->getAudioProcessor(), &e);
    editor.reset();
    e.editorBeingDeleted(nullptr);
}

TEST(EngineLifecycle, NineEnginesBuildAndGoCleanly)
{
    // Counted before the scope opens; the engines die at its end, ahead of the second count.
    const int threadsBefore = testutil::processThreads();
    {
        std::vector<std::unique_ptr<SketchProcessor>> engines;
        for (int i = 0; i < 9; ++i)
            engines.push_back(std::make_unique<SketchProcessor>(i < 3 ? 0x7CFDE9 : 0x14B9E8, i < 3 ? 2 : 0));
        for (auto& e : engines)
            e->prepareToPlay(48000.0, 256);
        // Leaks show up under the sanitizer build and in the framework's leak detector.
    }
    EXPECT_LE(testutil::processThreadsSettledAt(threadsBefore), threadsBefore);
}

} // namespace BRIZZER_TEST_FILE
