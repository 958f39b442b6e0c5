/*
 * Checks what SketchProcessor writes as its saved state and what it accepts back. A test saves one
 * processor to a memory block, often turns the block into XML with xmlOf, edits that, packs it
 * again with wrap and restores it into a processor. The results are read through sketchView,
 * slotContents and the raw parameter values. No audio is played here, so slot switches take effect
 * at once and a test can read the values straight after requesting one.
 */
#include "../engine/SketchProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

namespace BRIZZER_TEST_FILE
{
using testutil::raw;
using testutil::setParam;

namespace
{
using testutil::wrap;
using testutil::xmlOf;

juce::MemoryBlock save(SketchProcessor& e)
{
    return testutil::saveState(e);
}
void restore(SketchProcessor& e, const juce::MemoryBlock& block)
{
    testutil::restoreState(e, block);
}

// Everything a restore may change, for "nothing changed" checks.
juce::String fingerprint(SketchProcessor& e)
{
    const auto view = e.sketchView();
    juce::String s = e.createSketchText() + view.name + view.file + juce::String(view.activeSlot);
    for (int k = 0; k < 4; ++k)
    {
        // Each of the four slots adds E or F, its name and the count of its values.
        const auto slot = e.slotContents(k);
        s << (slot.empty ? "E" : "F") << slot.name << (int)slot.values.size();
    }
    return s;
}
} // namespace

TEST(EngineSavedState, BinaryWrapperAndEmptySlots)
{
    SketchProcessor e(-1, -1);
    const auto block = save(e);
    const auto* bytes = static_cast<const char*>(block.getData());
    ASSERT_GT(block.getSize(), 9u);
    EXPECT_EQ(juce::String(bytes, 4), "VC2!");
    // The block is four magic bytes, a four-byte little-endian length, the text and a closing zero
    // byte. The length counts the text alone, hence the 9 extra bytes: a text of 100 bytes makes a
    // block of 109.
    const auto length = juce::ByteOrder::littleEndianInt(bytes + 4);
    EXPECT_EQ(block.getSize(), (size_t)length + 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);
    EXPECT_EQ(juce::String::fromUTF8(bytes + 8, (int)length).indexOfChar('\n'), -1);

    const auto xml = xmlOf(block);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "SKETCH");
    EXPECT_EQ(xml->getStringAttribute("sketchName"), "Init");
    // The default of -1 tells a missing attribute from a stored 0; the same goes for "active"
    // below.
    EXPECT_EQ(xml->getIntAttribute("sketchModified", -1), 0);
    const auto* slotsXml = xml->getChildByName("SKETCH_SLOTS");
    ASSERT_NE(slotsXml, nullptr);
    EXPECT_EQ(slotsXml->getNumChildElements(), 0);
    EXPECT_EQ(slotsXml->getIntAttribute("active", -1), 0);
    // SKETCH_SLOTS is one of the 272, which leaves 271 others, the same number as the values a
    // slot holds in MissingFieldsAndOutOfRangeSlots.
    EXPECT_EQ(xml->getNumChildElements(), 272);
}

TEST(EngineSavedState, RoundTripWithFilledSlots)
{
    SketchProcessor a(-1, -1);
    setParam(a.tree(), "sq_thr", -11.0f);
    a.setCurrentSketch("Zero", "/tmp/zero.sketch", true);
    // Leaving slot 0 stores it with -11 and the name Zero. Slot 3 is empty, so it starts from the
    // live values, and the edits that follow belong to it. The same happens on the way from slot 3
    // to slot 1.
    a.requestSlotSwitch(3);
    setParam(a.tree(), "sq_thr", -33.0f);
    a.setCurrentSketch("Three", {}, true);
    a.requestSlotSwitch(1);
    setParam(a.tree(), "sq_thr", -22.0f);
    setParam(a.tree(), "boom_src", 1.0f);
    a.setCurrentSketch("One", {}, true);
    // This has to follow setCurrentSketch, which would otherwise take the change in as part of the
    // unmodified sketch.
    setParam(a.tree(), "cass_on", 1.0f); // the live sketch is modified

    const auto block = save(a);
    const auto xml = xmlOf(block);
    const auto* slotsXml = xml->getChildByName("SKETCH_SLOTS");
    EXPECT_EQ(slotsXml->getIntAttribute("active"), 1);
    // Slots 0 and 3 are listed. Slot 2 was never filled, and the active slot 1 has no entry
    // because its values are the live parameters.
    EXPECT_EQ(slotsXml->getNumChildElements(), 2);

    SketchProcessor b(-1, -1);
    restore(b, block);
    const auto view = b.sketchView();
    EXPECT_EQ(view.activeSlot, 1);
    EXPECT_EQ(view.name, "One");
    EXPECT_TRUE(view.modified);
    EXPECT_NEAR(raw(b.tree(), "sq_thr"), -22.0f, 1e-4f);
    EXPECT_EQ(raw(b.tree(), "boom_src"), 1.0f);
    EXPECT_FALSE(view.slotEmpty[0]);
    EXPECT_TRUE(view.slotEmpty[2]);
    EXPECT_FALSE(view.slotEmpty[3]);
    EXPECT_EQ(b.slotContents(0).name, "Zero");
    EXPECT_EQ(b.slotContents(0).file, "/tmp/zero.sketch");
    EXPECT_EQ(b.slotMeteredSeconds(0), 0.0f);

    b.requestSlotSwitch(0);
    EXPECT_NEAR(raw(b.tree(), "sq_thr"), -11.0f, 1e-4f);
    // The modified flag travels with its slot: One was edited after it was set, Zero was not.
    EXPECT_FALSE(b.sketchView().modified);
    b.requestSlotSwitch(3);
    EXPECT_NEAR(raw(b.tree(), "sq_thr"), -33.0f, 1e-4f);
    EXPECT_EQ(b.sketchView().name, "Three");
}

TEST(EngineSavedState, MissingFieldsAndOutOfRangeSlots)
{
    SketchProcessor source(-1, -1);
    // flt_follow is 0 both here and in the processor restored into, so the 1 expected after its
    // entry is removed can come from neither. Other parameters without an entry keep their current
    // value, as wid_amt does in the next test.
    setParam(source.tree(), "flt_follow", 0.0f);
    setParam(source.tree(), "tape_amt", 1.5f);
    auto xml = xmlOf(save(source));
    xml->removeAttribute("sketchName");
    xml->removeChildElement(xml->getChildByName("SKETCH_SLOTS"), true);
    for (auto* child : xml->getChildWithTagNameIterator("PARAM"))
        if (child->getStringAttribute("id") == "flt_follow")
        {
            xml->removeChildElement(child, true);
            // The iterator still points at the child just deleted, so the loop must not advance.
            break;
        }

    SketchProcessor e(-1, -1);
    setParam(e.tree(), "flt_follow", 0.0f);
    // Switching away fills slot 0 and makes slot 2 active, so the restore has something to undo:
    // without a slot list it must empty all four and return to slot 0.
    e.requestSlotSwitch(2);
    restore(e, wrap(*xml));
    auto view = e.sketchView();
    EXPECT_EQ(view.name, "Untitled");
    EXPECT_EQ(view.activeSlot, 0);
    for (const bool empty : view.slotEmpty)
        EXPECT_TRUE(empty);
    EXPECT_EQ(raw(e.tree(), "flt_follow"), 1.0f);
    EXPECT_NEAR(raw(e.tree(), "tape_amt"), 1.5f, 1e-5f);

    // "active" out of range is clamped; a SLOT at the active index, a bad index and other
    // element types are skipped; a missing VALUES takes the restored values.
    auto* slotsXml = xml->createNewChildElement("SKETCH_SLOTS");
    // 7 becomes 3. Of the SLOT indices 3, -1, 4 and 0, the first is then the active slot and the
    // next two are out of range, which leaves slot 0 as the one filled.
    slotsXml->setAttribute("active", 7);
    for (int index : {3, -1, 4, 0})
    {
        auto* slot = slotsXml->createNewChildElement("SLOT");
        slot->setAttribute("index", index);
        slot->setAttribute("name", "S" + juce::String(index));
    }
    slotsXml->createNewChildElement("OTHER")->setAttribute("index", 1);
    restore(e, wrap(*xml));
    view = e.sketchView();
    EXPECT_EQ(view.activeSlot, 3);
    EXPECT_TRUE(view.slotEmpty[3]);
    EXPECT_TRUE(view.slotEmpty[1]);
    const auto slot = e.slotContents(0);
    ASSERT_FALSE(slot.empty);
    EXPECT_EQ(slot.name, "S0");
    EXPECT_EQ(slot.values.size(), 271u);
    EXPECT_EQ(slot.values, e.snapshotParameterValues());
}

TEST(EngineSavedState, MissingOrNonFiniteEntriesKeepTheCurrentValue)
{
    SketchProcessor e(-1, -1);
    setParam(e.tree(), "mix", 0.4f);
    auto xml = xmlOf(save(e));
    for (auto* child : xml->getChildWithTagNameIterator("PARAM"))
        if (child->getStringAttribute("id") == "wid_amt")
        {
            xml->removeChildElement(child, true);
            break;
        }
    for (auto* child : xml->getChildWithTagNameIterator("PARAM"))
    {
        if (child->getStringAttribute("id") == "mix") child->setAttribute("value", "nan");
        if (child->getStringAttribute("id") == "sq_thr") child->setAttribute("value", "inf");
    }
    auto* slot = xml->getChildByName("SKETCH_SLOTS")->createNewChildElement("SLOT");
    slot->setAttribute("index", 2);
    slot->createNewChildElement("VALUES")->setAttribute("mix", "-inf");
    // A second entry of a parameter is the one that counts.
    auto* again = xml->createNewChildElement("PARAM");
    again->setAttribute("id", "tape_amt");
    again->setAttribute("value", "nan");

    SketchProcessor b(-1, -1);
    // The target gets values of its own, such as mix at 0.7 against 0.4 in the source, so the
    // checks below show that they were kept.
    setParam(b.tree(), "mix", 0.7f);
    setParam(b.tree(), "sq_thr", -20.0f);
    setParam(b.tree(), "wid_amt", 0.3f);
    setParam(b.tree(), "tape_amt", 0.6f);
    restore(b, wrap(*xml));
    EXPECT_NEAR(raw(b.tree(), "wid_amt"), 0.3f, 1e-6f);
    EXPECT_NEAR(raw(b.tree(), "mix"), 0.7f, 1e-6f);
    EXPECT_NEAR(raw(b.tree(), "sq_thr"), -20.0f, 1e-5f);
    // The first tape_amt entry holds a finite number, but the later "nan" replaces it, and so the
    // current 0.6 stays.
    EXPECT_NEAR(raw(b.tree(), "tape_amt"), 0.6f, 1e-6f);
    for (float v : b.slotContents(2).values)
        EXPECT_TRUE(std::isfinite(v));
}

TEST(EngineSavedState, StaleSlotListsAreNotCarriedForward)
{
    SketchProcessor e(-1, -1);
    auto xml = xmlOf(save(e));
    // The saved state already has one slot list, so the restore sees two, and the next save must
    // still write a single one.
    xml->createNewChildElement("SKETCH_SLOTS")->setAttribute("active", 2);
    restore(e, wrap(*xml));
    const auto again = xmlOf(save(e));
    int lists = 0;
    for (auto* child : again->getChildIterator())
        lists += child->hasTagName("SKETCH_SLOTS") ? 1 : 0;
    EXPECT_EQ(lists, 1);
}

TEST(EngineSavedState, GarbageChangesNothing)
{
    SketchProcessor e(-1, -1);
    setParam(e.tree(), "sq_thr", -7.0f);
    e.setCurrentSketch("Keep", "/tmp/keep.sketch", true);
    const auto before = fingerprint(e);

    const auto good = save(e);
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    juce::Random random(7);
    std::vector<juce::MemoryBlock> blobs;
    // 0, 1 and 8 bytes are too short for the 9 bytes around the text; 9 is the smallest size that
    // could hold an empty one.
    for (int n : {0, 1, 8, 9, 64, 4096})
    {
        juce::MemoryBlock b((size_t)n);
        for (size_t i = 0; i < b.getSize(); ++i)
            b[i] = (char)random.nextInt(256);
        blobs.push_back(b);
    }
    // The header is intact here, but its length promises more text than the block holds.
    juce::MemoryBlock truncated(good.getData(), good.getSize() / 2);
    blobs.push_back(truncated);
    juce::MemoryBlock wrongMagic(good);
    wrongMagic[0] = 'X';
    blobs.push_back(wrongMagic);
    juce::MemoryBlock badLength(good);
    // Setting the two low bytes of the length makes it at least 65535, whatever the upper two
    // hold.
    badLength[4] = (char)0xff;
    badLength[5] = (char)0xff;
    blobs.push_back(badLength);
    for (const auto& hostile : testutil::hostileStates("SKETCH"))
        blobs.push_back(hostile);

    // The blobs all go into the same processor, so a change made by one would also fail the checks
    // after it.
    for (const auto& blob : blobs)
    {
        e.setStateInformation(blob.getData(), (int)blob.getSize());
        EXPECT_EQ(fingerprint(e), before) << blob.getSize();
    }
    e.setStateInformation(nullptr, 100);
    EXPECT_EQ(fingerprint(e), before);
}

TEST(EngineSavedState, RestoreThenSaveGivesTheSameBytes)
{
    for (int seed : {1, 2, 3, 4, 5})
    {
        // Random values everywhere, in the live sketch and in three compare slots.
        SketchProcessor a(-1, -1);
        juce::Random random(seed);
        // Each switch stores the random values in the slot being left: 0, 1, 2, then 3. The last
        // one returns to slot 0, whose live values are randomised once more below, leaving slots 1
        // to 3 filled.
        for (int slot : {1, 2, 3, 0})
        {
            for (auto* p : a.getParameters())
                p->setValueNotifyingHost(random.nextFloat());
            a.requestSlotSwitch(slot);
        }
        for (auto* p : a.getParameters())
            p->setValueNotifyingHost(random.nextFloat());
        const auto saved = save(a);

        SketchProcessor b(-1, -1);
        restore(b, saved);
        ASSERT_EQ(save(b), saved) << "seed " << seed;
        for (auto* p : a.getParameters())
        {
            const auto id = dynamic_cast<juce::RangedAudioParameter*>(p)->paramID;
            ASSERT_EQ(raw(b.tree(), id), raw(a.tree(), id)) << id;
        }

        // A restore into an instance that already holds other values gives the same bytes too.
        restore(a, saved);
        EXPECT_EQ(save(a), saved) << "seed " << seed;
    }

    // A value whose plain form does not survive the normalised mapping on its own.
    SketchProcessor source(-1, -1);
    auto xml = xmlOf(save(source));
    for (auto* child : xml->getChildWithTagNameIterator("PARAM"))
        if (child->getStringAttribute("id") == "keq_sp_ls_q")
            child->setAttribute("value", 0.1090021058917046);
    const auto state = wrap(*xml);
    SketchProcessor b(-1, -1);
    restore(b, state);
    // Compared exactly, since a tiny rounding difference would change the bytes of the next save.
    EXPECT_EQ(raw(b.tree(), "keq_sp_ls_q"), (float)0.1090021058917046);
    EXPECT_EQ(save(b), state);
}

TEST(EngineSavedState, NumbersBeyondIntAndDoubleRanges)
{
    // Texts the framework's own number reading overflows on; the sanitizer build checks there is
    // no overflow, this build checks what they read as.
    SketchProcessor source(-1, -1);
    auto xml = xmlOf(save(source));
    for (auto* child : xml->getChildWithTagNameIterator("PARAM"))
    {
        const auto id = child->getStringAttribute("id");
        // The first exponent is too large for a double, so the current value stays. The second is
        // so far below zero that the number reads as 0, and the third is a plain zero exponent,
        // giving 0.25.
        if (id == "tape_drive") child->setAttribute("value", "3.7E78328704834");
        if (id == "sq_thr") child->setAttribute("value", "-1e-99999999999");
        if (id == "mix") child->setAttribute("value", "0.25e0000000000000000000");
    }
    auto* slots = xml->getChildByName("SKETCH_SLOTS");
    // The lowest int is clamped to slot 0 as "active", while as "sketchModified" it counts as true
    // because it is not 0.
    slots->setAttribute("active", "-2147483648");
    xml->setAttribute("sketchModified", "-2147483648");
    // 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits; slot 1 staying empty shows that
    // it is not. Only "2" names a usable slot.
    for (const char* index : {"4294967297", "-2147483648", "2"})
    {
        auto* slot = slots->createNewChildElement("SLOT");
        slot->setAttribute("index", index);
        slot->setAttribute("modified", "2147483648");
        // The exponent is 1 despite its zeros, so slot 2 holds -12, seen once the slot is switched
        // to.
        slot->createNewChildElement("VALUES")->setAttribute("sq_thr", "-1.2e+0000000000001");
    }

    SketchProcessor b(-1, -1);
    setParam(b.tree(), "tape_drive", 5.0f);
    restore(b, wrap(*xml));
    EXPECT_EQ(raw(b.tree(), "tape_drive"), 5.0f); // beyond any range: not a number to use
    EXPECT_EQ(raw(b.tree(), "sq_thr"), 0.0f);
    EXPECT_EQ(raw(b.tree(), "mix"), 0.25f);
    const auto view = b.sketchView();
    EXPECT_EQ(view.activeSlot, 0);
    EXPECT_TRUE(view.modified);
    EXPECT_TRUE(view.slotEmpty[1]);
    ASSERT_FALSE(view.slotEmpty[2]);
    EXPECT_TRUE(view.slotModified[2]);
    b.requestSlotSwitch(2);
    EXPECT_NEAR(raw(b.tree(), "sq_thr"), -12.0f, 1e-4f);
}

} // namespace BRIZZER_TEST_FILE
