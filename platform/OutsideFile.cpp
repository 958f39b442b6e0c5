#include "OutsideFile.h"

bool readOutsideFile(const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& bytes)
{
    bytes.reset();
    if (maxBytes < 0 || !file.existsAsFile()) return false;
    juce::FileInputStream in(file);
    if (in.failedToOpen()) return false;

    // One byte past the bound tells a file that is too long from one that fills it exactly.
    juce::int64 read = 0;
    {
        juce::MemoryOutputStream out(bytes, false);
        read = out.writeFromInputStream(in, maxBytes + 1);
    }
    if (read > maxBytes || in.getStatus().failed())
    {
        bytes.reset();
        return false;
    }
    return true;
}
