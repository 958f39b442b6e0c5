#include "SketchEditor.h"

#include "../engine/SketchProcessor.h"

SketchEditor::SketchEditor(SketchProcessor& e)
    : juce::AudioProcessorEditor(e), engine(e), lnf(std::make_unique<Lnf>())
{
    setLookAndFeel(lnf.get());

    buildSections();

    for (const auto& id : listenedParameterIDs())
        engine.tree().addParameterListener(id, this);

    dropLine.setInterceptsMouseClicks(false, false);
    content.addChildComponent(dropLine);

    for (auto* b : {&copyStateButton, &pasteStateButton, &saveButton, &loadButton, &initButton})
        addAndMakeVisible(*b);

    initButton.onClick = [this] { initClicked(); };
    copyStateButton.onClick = [this] { copyStateToClipboard(); };
    pasteStateButton.onClick = [this] { pasteStateFromClipboard(); };
    saveButton.onClick = [this] { saveSketchAs(); };
    loadButton.onClick = [this] { openLoadDialog(); };

    nameTag = std::make_unique<NameTag>();
    nameTag->onClick = [this] { openLoadDialog(); };
    addAndMakeVisible(*nameTag);

    prevButton.onClick = [this] { stepSketch(-1); };
    nextButton.onClick = [this] { stepSketch(1); };

    for (int k = 0; k < 4; ++k)
    {
        slotButtons[(size_t)k].setButtonText(juce::String::charToString((juce::juce_wchar)('A' + k)));
        slotButtons[(size_t)k].onClick = [this, k] { selectSlot(k); };
        addAndMakeVisible(slotButtons[(size_t)k]);
    }

    copyToButton.onClick = [this] { showCopyToMenu(); };

    loudMatchButton.setClickingTogglesState(true);
    loudMatchButton.setToggleState(engine.loudMatchOn(), juce::dontSendNotification);
    loudMatchButton.onClick = [this] { setLoudMatch(); };

    for (auto* b : {&prevButton, &nextButton, &copyToButton, &loudMatchButton})
        addAndMakeVisible(*b);

    titleTag = std::make_unique<TitleTag>();
    titleTag->onClick = [this] { toggleGlobalBypass(); };
    addAndMakeVisible(*titleTag);

    poll.callback = [this] { pollTick(); };
    poll.startTimer(200);

    viewport.setViewedComponent(&content, false);
    viewport.setScrollBarsShown(true, false);
    viewport.setScrollBarThickness(8);
    addAndMakeVisible(viewport);
    // Sliders and combo boxes build their parts from the look-and-feel they see when created, but
    // the cards were built before they had a way up to ours; joining the hierarchy sends no change.
    sendLookAndFeelChange();

    setResizable(true, true);
    // The layout's narrowest sensible width rather than a fixed 520: below it the top bar's
    // buttons would sit on the slot row.
    setResizeLimits(minimumWidth(), 400, 2600, 1800);
    setSize(1300, 840);

    disableKeyboardFocus(*this);
    refreshFromProcessor();
}

SketchEditor::~SketchEditor()
{
    poll.stopTimer();
    for (const auto& id : listenedParameterIDs())
        engine.tree().removeParameterListener(id, this);
    setLookAndFeel(nullptr);
}

std::vector<juce::String> SketchEditor::listenedParameterIDs() const
{
    std::vector<juce::String> ids;
    for (const auto& s : sections)
        if (s->prefix.isNotEmpty())
        {
            ids.push_back(s->prefix + "_pos");
            ids.push_back(s->prefix + "_on");
        }
    for (const char* id : {"sq_type", "sq_ptype", "drv_type", "keq_model"})
        ids.emplace_back(id);
    return ids;
}

// Runs on whatever thread changed the parameter. Off the message thread (a host's audio thread
// under automation) it must neither touch a component nor post: it leaves a flag for the poll.
void SketchEditor::parameterChanged(const juce::String&, float)
{
    if (juce::MessageManager::existsAndIsCurrentThread())
        triggerAsyncUpdate();
    else
        layoutStale.store(true);
}

void SketchEditor::handleAsyncUpdate()
{
    layoutCards();
}
