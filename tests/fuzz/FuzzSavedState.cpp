// The saved state of both plug-ins: the bytes a host hands back to setStateInformation, given
// to the engine and then to the product. A restored state must also save again.

#include "../../engine/SketchProcessor.h"
#include "../../product/BrizzerProcessor.h"
#include "FuzzCommon.h"

namespace
{
SketchProcessor* engine = nullptr;
BrizzerProcessor* product = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp(
        []
        {
            engine = new SketchProcessor(-1, -1);
            product = new BrizzerProcessor();
        },
        []
        {
            delete product;
            delete engine;
        });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A restore that was accepted replaced the parameter tree; only then is there a new state to save.
    juce::MemoryBlock saved;
    const auto engineTree = engine->tree().state;
    engine->setStateInformation(data, (int)size);
    fuzz::checkParameters(*engine, "engine state");
    if (engine->tree().state != engineTree) engine->getStateInformation(saved);

    const auto productTree = product->tree().state;
    product->setStateInformation(data, (int)size);
    fuzz::checkParameters(*product, "product state");
    if (product->tree().state != productTree) product->getStateInformation(saved);
    return 0;
}
