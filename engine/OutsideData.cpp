#include "OutsideData.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace
{
std::size_t lengthBeforeZero(const char* text, std::size_t size)
{
    const void* zero = std::memchr(text, 0, size);
    return zero != nullptr ? (std::size_t)(static_cast<const char*>(zero) - text) : size;
}

bool startsWith(const char* text, std::size_t size, std::size_t at, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    return at + n <= size && std::memcmp(text + at, prefix, n) == 0;
}

// Where the text continues after the first occurrence of end at or after from; size when absent.
std::size_t after(const char* text, std::size_t size, std::size_t from, const char* end)
{
    const std::size_t n = std::strlen(end);
    for (std::size_t i = from; i + n <= size; ++i)
        if (std::memcmp(text + i, end, n) == 0) return i + n;
    return size;
}

// Whether a character reference starts at i ("&#" and decimal digits, or "&#x" and hexadecimal
// digits, then ";") for a character XML allows. The framework's parser steps past the end of the
// text after an unfinished one and makes malformed text of a code point beyond Unicode.
bool characterReferenceAt(const char* text, std::size_t size, std::size_t i)
{
    std::size_t j = i + 2;
    const bool hex = j < size && (text[j] == 'x' || text[j] == 'X');
    if (hex) ++j;
    const std::size_t first = j, most = hex ? 8 : 12;
    std::uint64_t code = 0;
    for (; j < size && j - first < most; ++j)
    {
        const char c = text[j];
        const int digit = c >= '0' && c <= '9'          ? c - '0'
                          : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                        : -1;
        if (digit < 0) break;
        code = code * (hex ? 16 : 10) + (std::uint64_t)digit;
    }
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    return j > first && j < size && text[j] == ';' && code > 0 && code <= 0x10ffff && !surrogate;
}

// Whether a reference the framework's parser reads safely starts at i: a character reference, or
// one of the five predefined entities (letter case aside, as the parser compares them). It takes
// any other name up to the next ";" and parses the name itself as elements.
bool referenceAt(const char* text, std::size_t size, std::size_t i)
{
    if (i + 1 < size && text[i + 1] == '#') return characterReferenceAt(text, size, i);
    for (const char* name : {"amp;", "quot;", "apos;", "lt;", "gt;"})
    {
        const std::size_t n = std::strlen(name);
        bool same = i + 1 + n <= size;
        for (std::size_t k = 0; same && k < n; ++k)
            same = std::tolower((unsigned char)text[i + 1 + k]) == name[k];
        if (same) return true;
    }
    return false;
}

// Whether the framework's parser can read the text without harm. It recurses once per nested
// element, so nesting is counted the way it descends: an opening tag that does not close itself
// goes one level down, a closing tag one up; comments, character data and declarations are
// skipped, and quoted attribute values may hold any character. It loops forever on a processing
// instruction followed by text inside an element, so none is allowed but the XML declaration at
// the start; and a document type declaration is refused for its entities, as is any reference
// but a complete character reference to a character and the five predefined entities.
bool safeForParser(const char* text, std::size_t size, int maxDepth)
{
    std::size_t start = 0;
    while (start < size && (text[start] == ' ' || (text[start] >= 9 && text[start] <= 13)))
        ++start;
    // Anywhere, even where the parser would not look for markup: it finds some inside broken tags.
    for (std::size_t i = 0; i < size; ++i)
    {
        if (text[i] == '<' && i + 1 < size && text[i + 1] == '?' &&
            (i != start || !startsWith(text, size, i, "<?xml")))
            return false;
        if (text[i] == '&' && !referenceAt(text, size, i)) return false;
    }

    int depth = 0;
    for (std::size_t i = 0; i < size;)
    {
        if (text[i] != '<')
        {
            ++i;
            continue;
        }
        if (startsWith(text, size, i, "<!--"))
            i = after(text, size, i + 4, "-->");
        else if (startsWith(text, size, i, "<![CDATA["))
            i = after(text, size, i + 9, "]]>");
        else if (startsWith(text, size, i, "<?"))
            i = after(text, size, i + 2, "?>");
        else if (startsWith(text, size, i, "<!DOCTYPE"))
            return false;
        else if (startsWith(text, size, i, "<!"))
            i = after(text, size, i + 2, ">");
        else if (startsWith(text, size, i, "</"))
        {
            --depth;
            i = after(text, size, i + 2, ">");
        }
        else
        {
            std::size_t j = i + 1;
            char quote = 0;
            for (; j < size; ++j)
            {
                if (quote != 0)
                {
                    if (text[j] == quote) quote = 0;
                }
                else if (text[j] == '"' || text[j] == '\'')
                    quote = text[j];
                else if (text[j] == '>')
                    break;
            }
            if (j >= size) return true; // an unterminated tag ends the parse
            if (text[j - 1] != '/' && ++depth > maxDepth) return false;
            i = j + 1;
        }
    }
    return true;
}
} // namespace

juce::String textFromBytes(const void* data, std::size_t size)
{
    // Decoded here rather than by the framework's createStringFromData, which decodes malformed
    // UTF-8 after a zero byte past the end of the bytes, reads one byte too many of a lone byte
    // order mark, and reads UTF-16 through misaligned pointers.
    if (data == nullptr || size == 0) return {};
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::vector<juce::juce_wchar> characters;

    const bool bigEndian = size >= 2 && bytes[0] == 0xfe && bytes[1] == 0xff;
    const bool littleEndian = size >= 2 && bytes[0] == 0xff && bytes[1] == 0xfe;
    if (bigEndian || littleEndian)
    {
        // One character per 16-bit unit, as the framework reads UTF-16.
        for (std::size_t i = 2; i + 1 < size; i += 2)
        {
            const auto unit = bigEndian ? (bytes[i] << 8 | bytes[i + 1]) : (bytes[i + 1] << 8 | bytes[i]);
            if (unit == 0) break;
            characters.push_back((juce::juce_wchar)unit);
        }
    }
    else
    {
        const auto* text = reinterpret_cast<const char*>(bytes);
        if (size >= 3 && juce::CharPointer_UTF8::isByteOrderMark(text))
        {
            text += 3;
            size -= 3;
        }
        const auto length = lengthBeforeZero(text, juce::jmin(size, (std::size_t)0x7fffffff));
        if (length > 0 && juce::CharPointer_UTF8::isValidString(text, (int)length))
            return juce::String(juce::CharPointer_UTF8(text), juce::CharPointer_UTF8(text + length));
        for (std::size_t i = 0; i < length; ++i)
            characters.push_back(
                juce::CharacterFunctions::getUnicodeCharFromWindows1252Codepage((juce::uint8)text[i]));
    }
    characters.push_back(0);
    return juce::String(juce::CharPointer_UTF32(characters.data()));
}

std::unique_ptr<juce::XmlElement> parseOutsideXml(const juce::String& text, juce::String* parseError,
                                                  const char* rootTag)
{
    const auto* utf8 = text.toRawUTF8();
    const auto size = text.getNumBytesAsUTF8();
    if (!safeForParser(utf8, size, maxOutsideXmlDepth))
    {
        if (parseError != nullptr) *parseError = "refused";
        return nullptr;
    }

    juce::XmlDocument document(text);
    if (rootTag != nullptr)
    {
        // The outer element alone first: a document for another root is not worth a whole parse.
        const auto outer = document.getDocumentElement(true);
        if (outer == nullptr || !outer->getTagName().equalsIgnoreCase(rootTag))
        {
            if (parseError != nullptr)
                *parseError = outer == nullptr ? document.getLastParseError() : "another root element";
            return nullptr;
        }
    }
    auto xml = document.getDocumentElement();
    if (parseError != nullptr) *parseError = document.getLastParseError();
    return xml;
}

std::unique_ptr<juce::XmlElement> xmlFromStateBytes(const void* data, int size, const char* rootTag)
{
    // The framework's wrapper: the magic number "VC2!", the text's length, the text, a zero byte.
    if (data == nullptr || size <= 8) return nullptr;
    const auto* bytes = static_cast<const char*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != 0x21324356) return nullptr;
    const int declared = (int)juce::ByteOrder::littleEndianInt(bytes + 4);
    if (declared <= 0) return nullptr;

    const auto* text = bytes + 8;
    const auto length = (int)lengthBeforeZero(text, (std::size_t)juce::jmin(size - 8, declared));
    if (!juce::CharPointer_UTF8::isValidString(text, length)) return nullptr;
    return parseOutsideXml(juce::String(juce::CharPointer_UTF8(text), juce::CharPointer_UTF8(text + length)),
                           nullptr, rootTag);
}

int readWholeNumber(const juce::var& value, int fallback)
{
    if (value.isVoid() || value.isUndefined()) return fallback;
    const double number = value.isString() ? readLeadingNumber(value.toString()) : (double)value;
    if (std::isnan(number)) return fallback;
    return (int)std::trunc(juce::jlimit((double)std::numeric_limits<int>::min(),
                                        (double)std::numeric_limits<int>::max(), number));
}

bool readFlag(const juce::var& value, bool fallback)
{
    if (value.isVoid() || value.isUndefined()) return fallback;
    if (!value.isString()) return (bool)value;
    const auto text = value.toString().trim();
    return readWholeNumber(value, 0) != 0 || text.equalsIgnoreCase("true") || text.equalsIgnoreCase("yes");
}
