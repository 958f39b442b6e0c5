#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

// Ties one control to one parameter, as the framework's attachments do, but never posts a message.
// A parameter's listeners run on whatever thread changed it, the host's audio thread under
// automation, where the framework's attachment would post one message per change. Here a change
// on the message thread shows at once; a change elsewhere only marks the link stale, and the
// editor's timer shows it (update).
class ParameterLink : private juce::AudioProcessorParameter::Listener
{
public:
    ~ParameterLink() override;
    ParameterLink(const ParameterLink&) = delete;
    ParameterLink& operator=(const ParameterLink&) = delete;

    // Message thread: shows the parameter's value when it changed elsewhere since last shown.
    void update();

protected:
    explicit ParameterLink(juce::RangedAudioParameter& p);

    // The control shows a plain value; its own change callbacks are ignored meanwhile.
    virtual void show(float plainValue) = 0;
    void showNow();

    void setAsCompleteGesture(float plainValue);
    void setAsPartOfGesture(float plainValue);

    juce::RangedAudioParameter& parameter;
    bool showing = false;

private:
    void parameterValueChanged(int, float) override;
    void parameterGestureChanged(int, bool) override {}

    std::atomic<bool> stale{false};
};

class SliderLink final : public ParameterLink, private juce::Slider::Listener
{
public:
    SliderLink(juce::RangedAudioParameter& p, juce::Slider& s);
    ~SliderLink() override;

private:
    void show(float plainValue) override;
    void sliderValueChanged(juce::Slider*) override;
    void sliderDragStarted(juce::Slider*) override { parameter.beginChangeGesture(); }
    void sliderDragEnded(juce::Slider*) override { parameter.endChangeGesture(); }

    juce::Slider& slider;
};

class ButtonLink final : public ParameterLink, private juce::Button::Listener
{
public:
    ButtonLink(juce::RangedAudioParameter& p, juce::Button& b);
    ~ButtonLink() override;

private:
    void show(float plainValue) override;
    void buttonClicked(juce::Button*) override;

    juce::Button& button;
};

class ComboLink final : public ParameterLink, private juce::ComboBox::Listener
{
public:
    ComboLink(juce::RangedAudioParameter& p, juce::ComboBox& c);
    ~ComboLink() override;

private:
    void show(float plainValue) override;
    void comboBoxChanged(juce::ComboBox*) override;

    juce::ComboBox& combo;
};
