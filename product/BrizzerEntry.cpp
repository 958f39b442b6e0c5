/*
 * JUCE's plugin wrapper calls this factory and owns the returned processor.
 */
#include "BrizzerProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new BrizzerProcessor();
}
