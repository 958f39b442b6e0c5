/*
 * Keeps a slider, button or combo box in step with one parameter in both directions. A parameter
 * change reaches show() at once on the message thread, or through the stale flag and a later
 * update() from elsewhere; a change made at the control goes from its listener callback to one of
 * the two setters. The showing flag keeps the first path from triggering the second. Each derived
 * constructor calls showNow() itself, because show() is virtual and the base constructor cannot
 * reach the override.
 */
#include "ParameterLinks.h"

ParameterLink::ParameterLink(juce::RangedAudioParameter& p) : parameter(p)
{
    parameter.addListener(this);
}

// Removing the listener waits for a call of it under way on another thread.
ParameterLink::~ParameterLink()
{
    parameter.removeListener(this);
}

void ParameterLink::update()
{
    // The flag is cleared before the value is read, so a change landing during showNow() marks the
    // link again and is picked up by the next update().
    if (stale.exchange(false)) showNow();
}

void ParameterLink::showNow()
{
    // show() notifies synchronously, so the control's listener runs while this guard still holds
    // and returns without writing the value back.
    const juce::ScopedValueSetter<bool> guard(showing, true);
    show(parameter.convertFrom0to1(parameter.getValue()));
}

void ParameterLink::parameterValueChanged(int, float)
{
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        stale.store(false);
        showNow();
    }
    else
    {
        stale.store(true);
    }
}

void ParameterLink::setAsCompleteGesture(float plainValue)
{
    const float n = parameter.convertTo0to1(plainValue);
    // Picking the value already set opens no empty gesture.
    if (parameter.getValue() == n) return;
    parameter.beginChangeGesture();
    parameter.setValueNotifyingHost(n);
    parameter.endChangeGesture();
}

void ParameterLink::setAsPartOfGesture(float plainValue)
{
    // Opens no gesture of its own: during a drag, sliderDragStarted and sliderDragEnded bracket
    // these writes.
    const float n = parameter.convertTo0to1(plainValue);
    if (parameter.getValue() != n) parameter.setValueNotifyingHost(n);
}

// --- slider -----------------------------------------------------------------------------------

SliderLink::SliderLink(juce::RangedAudioParameter& p, juce::Slider& s) : ParameterLink(p), slider(s)
{
    slider.valueFromTextFunction = [&p](const juce::String& text)
    { return (double)p.convertFrom0to1(p.getValueForText(text)); };
    slider.textFromValueFunction = [&p](double value) { return p.getText(p.convertTo0to1((float)value), 0); };
    slider.setDoubleClickReturnValue(true, p.convertFrom0to1(p.getDefaultValue()));

    // The parameter's own mapping, in double, over whatever range the slider is given.
    auto range = p.getNormalisableRange();
    // Each lambda keeps its own copy of the range and overwrites the ends with those the slider
    // passes in, hence mutable.
    auto mapped = [range](auto map)
    {
        return [range, map](double start, double end, double value) mutable
        {
            range.start = (float)start;
            range.end = (float)end;
            return (double)map(range, (float)value);
        };
    };
    using Range = juce::NormalisableRange<float>;
    juce::NormalisableRange<double> sliderRange{
        (double)range.start, (double)range.end,
        mapped([](const Range& r, float v) { return r.convertFrom0to1(v); }),
        mapped([](const Range& r, float v) { return r.convertTo0to1(v); }),
        mapped([](const Range& r, float v) { return r.snapToLegalValue(v); })};
    // The constructor taking functions sets only the ends, so the interval and skew are copied
    // separately.
    sliderRange.interval = range.interval;
    sliderRange.skew = range.skew;
    sliderRange.symmetricSkew = range.symmetricSkew;
    slider.setNormalisableRange(sliderRange);

    showNow();
    // Setting a value the slider already holds sends no notification, so the hook is called by
    // hand.
    slider.valueChanged();
    slider.addListener(this);
}

SliderLink::~SliderLink()
{
    slider.removeListener(this);
}

void SliderLink::show(float plainValue)
{
    slider.setValue(plainValue, juce::sendNotificationSync);
}

void SliderLink::sliderValueChanged(juce::Slider*)
{
    if (!showing) setAsPartOfGesture((float)slider.getValue());
}

// --- button -----------------------------------------------------------------------------------

ButtonLink::ButtonLink(juce::RangedAudioParameter& p, juce::Button& b) : ParameterLink(p), button(b)
{
    showNow();
    button.addListener(this);
}

ButtonLink::~ButtonLink()
{
    button.removeListener(this);
}

void ButtonLink::show(float plainValue)
{
    button.setToggleState(plainValue >= 0.5f, juce::sendNotificationSync);
}

void ButtonLink::buttonClicked(juce::Button*)
{
    if (!showing) setAsCompleteGesture(button.getToggleState() ? 1.0f : 0.0f);
}

// --- combo box --------------------------------------------------------------------------------

ComboLink::ComboLink(juce::RangedAudioParameter& p, juce::ComboBox& c) : ParameterLink(p), combo(c)
{
    showNow();
    combo.addListener(this);
}

ComboLink::~ComboLink()
{
    combo.removeListener(this);
}

void ComboLink::show(float plainValue)
{
    // The items are spread evenly over 0..1: with five items, a normalised 0.5 gives 0.5 * 4 =
    // index 2.
    const int index =
        juce::roundToInt(parameter.convertTo0to1(plainValue) * (float)(combo.getNumItems() - 1));
    if (index != combo.getSelectedItemIndex()) combo.setSelectedItemIndex(index, juce::sendNotificationSync);
}

void ComboLink::comboBoxChanged(juce::ComboBox*)
{
    if (showing) return;
    const int items = combo.getNumItems();
    // The inverse of show(): index 2 of five items gives 2 / 4 = 0.5. With a single item the
    // divisor would be zero, so 0 is used.
    const float normalised = items > 1 ? (float)combo.getSelectedItemIndex() / (float)(items - 1) : 0.0f;
    setAsCompleteGesture(parameter.convertFrom0to1(normalised));
}
