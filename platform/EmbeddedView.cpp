#include "EmbeddedView.h"

namespace
{
class EmbeddedViewSync : private juce::ComponentListener, private juce::Timer
{
public:
    explicit EmbeddedViewSync(juce::Component& c) : editor(c)
    {
        editor.addComponentListener(this);
        startTimer(embeddedViewNudgeDelaysMs[0]);
    }

private:
    ~EmbeddedViewSync() override
    {
        stopTimer();
        editor.removeComponentListener(this);
    }

    void componentBeingDeleted(juce::Component&) override { delete this; }

    void timerCallback() override
    {
        auto* top = editor.getTopLevelComponent();
        if (top != nullptr && top != &editor && top->isOnDesktop() && top->getPeer() != nullptr)
        {
            const auto bounds = top->getBounds();
            top->setBounds(bounds.withHeight(bounds.getHeight() + 1));
            top->setBounds(bounds);
        }
        if (++nudges >= (int)std::size(embeddedViewNudgeDelaysMs))
        {
            delete this;
            return;
        }
        startTimer(embeddedViewNudgeDelaysMs[nudges] - embeddedViewNudgeDelaysMs[nudges - 1]);
    }

    juce::Component& editor;
    int nudges = 0;
};
} // namespace

void keepEmbeddedViewInSync(juce::Component& editor)
{
    new EmbeddedViewSync(editor);
}
