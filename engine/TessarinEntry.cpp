#include "SketchProcessor.h"

// The engine as a plug-in of its own: every module and every costly sub-type.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new SketchProcessor(allModulesMask, allTypesMask);
}
