#pragma once

#include <juce_graphics/juce_graphics.h>

// The embedded Jost typefaces, parsed once and shared by every font made from them. Anything that
// draws with them for a while holds one of these so the typefaces stay loaded in between.
struct EditorTypefaces
{
    EditorTypefaces();
    juce::Typeface::Ptr regular, semiBold;
};

using TypefaceHold = juce::SharedResourcePointer<EditorTypefaces>;

juce::Font jostRegular(float height);
// kerning is in base units: the extra kerning factor becomes kerning / height.
juce::Font jostSemiBold(float height, float kerning);
// A Jost Regular font with an extra kerning factor.
juce::Font jostRegularKerned(float height, float kerningFactor);
