// The engine's state text reader, fed the way a ".sketch" file reaches it: the file's bytes turned
// into text (UTF-16 after a byte order mark, else UTF-8, else Windows-1252).

#include "../../engine/OutsideData.h"
#include "../../engine/SketchProcessor.h"
#include "FuzzCommon.h"

namespace
{
SketchProcessor* engine = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp([] { engine = new SketchProcessor(-1, -1); }, [] { delete engine; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = textFromBytes(data, size);
    engine->loadSketchText(text);
    fuzz::checkParameters(*engine, "state text");
    return 0;
}
