/*
 * Makes Jost fonts from typefaces embedded in the binary, reaching them through a shared hold.
 */
#include "EditorFonts.h"

#include "BrizzerData.h"

EditorTypefaces::EditorTypefaces()
    : regular(juce::Typeface::createSystemTypefaceFor(BrizzerData::JostRegular_ttf,
                                                      (size_t)BrizzerData::JostRegular_ttfSize)),
      semiBold(juce::Typeface::createSystemTypefaceFor(BrizzerData::JostSemiBold_ttf,
                                                       (size_t)BrizzerData::JostSemiBold_ttfSize))
{
}

juce::Font jostRegular(float height)
{
    // Creates the typefaces if no other hold is alive; the returned font keeps its own reference
    // to the one it uses.
    TypefaceHold faces;
    return juce::Font(faces->regular).withHeight(height);
}

juce::Font jostRegularKerned(float height, float kerningFactor)
{
    auto font = jostRegular(height);
    font.setExtraKerningFactor(kerningFactor);
    return font;
}

juce::Font jostSemiBold(float height, float kerning)
{
    TypefaceHold faces;
    auto font = juce::Font(faces->semiBold).withHeight(height);
    // At height 20 a kerning of 2 gives a factor of 0.1, so height must not be zero.
    font.setExtraKerningFactor(kerning / height);
    return font;
}
