/*
 * Stands in for the desktop and the host around an editor under test. The fixture builds each
 * editor with callbacks into a fake machine, which answers from plain fields and records menus,
 * links and delayed calls for the test to check or trigger. Input helpers call the editor's mouse
 * and timer handlers directly, so they need an editor opened first. A separate listener turns
 * parameter notifications into an ordered text log.
 */
#include "EditorTestSupport.h"

#include "MessageWaits.h"

namespace edtest
{
void deliver()
{
    EXPECT_TRUE(testutil::deliverPosted());
}

FakeMachine::FakeMachine()
{
    // Static, so each machine in this process gets its own folder and no test reads another's
    // stored widths.
    static int counter = 0;
    settingsFile = juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                       .getChildFile("editor-settings")
                       .getChildFile(juce::String(++counter))
                       .getChildFile("Vidu Brizzer.settings");
    settingsFile.getParentDirectory().createDirectory();
    // An earlier run may have left a file under the same number.
    settingsFile.deleteFile();
}

EditorEnvironment FakeMachine::environment()
{
    EditorEnvironment env;
    // Read at each call, so a test can change displays, mouse or time while the editor is open.
    env.displays = [this] { return displays; };
    env.mousePosition = [this] { return mouse; };
    env.nowSeconds = [this] { return now; };
    env.settingsFile = [this] { return settingsFile; };
    env.showMenu =
        [this](const juce::PopupMenu& m, const juce::PopupMenu::Options& o, std::function<void(int)> done)
    {
        menu = std::make_unique<juce::PopupMenu>(m);
        menuOptions = o;
        menuDone = std::move(done);
        ++menusShown;
    };
    env.openUrl = [this](const juce::URL& url) { urls.push_back(url.toString(false)); };
    env.revealFolder = [this](const juce::File& f) { revealed.push_back(f); };
    env.callAfterDelay = [this](int ms, std::function<void()> f) { delayed.emplace_back(ms, std::move(f)); };
    return env;
}

EditorDisplay FakeMachine::display(int w, int h, int x, int y, int userInset)
{
    // The inset comes off the top: 1440 x 900 with 25 gives a user area at y + 25, 875 high.
    return {{x, y, w, h}, {x, y + userInset, w, h - userInset}};
}

void FakeMachine::runDelayed()
{
    // Moved out first, so a call that schedules another doesn't disturb the loop; the new one
    // waits for the next run. Delays are ignored.
    auto due = std::move(delayed);
    delayed.clear();
    for (auto& [ms, f] : due)
        f();
}

HostLog::HostLog(BrizzerProcessor& p) : processor(p)
{
    processor.addListener(this);
}
HostLog::~HostLog()
{
    processor.removeListener(this);
}

std::string HostLog::nameOf(int index) const
{
    if (auto* p = dynamic_cast<juce::RangedAudioParameter*>(processor.getParameters()[index]))
        return p->paramID.toStdString();
    return "?";
}

void HostLog::audioProcessorParameterChanged(juce::AudioProcessor*, int index, float)
{
    events.push_back("set " + nameOf(index));
}

void HostLog::audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index)
{
    events.push_back("begin " + nameOf(index));
}

void HostLog::audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index)
{
    events.push_back("end " + nameOf(index));
}

bool HostLog::framed() const
{
    // Holds the id of the gesture in progress, empty between gestures. A lone "set brizz" fails
    // because "" differs from "brizz"; nested begins fail too, and an empty log passes.
    std::string open;
    for (const auto& e : events)
    {
        const auto space = e.find(' ');
        const auto kind = e.substr(0, space), id = e.substr(space + 1);
        if (kind == "begin")
        {
            if (!open.empty()) return false;
            open = id;
        }
        else if (kind == "end")
        {
            if (open != id) return false;
            open.clear();
        }
        else if (open != id)
            return false;
    }
    return open.empty();
}

int HostLog::count(const std::string& entry) const
{
    return (int)std::count(events.begin(), events.end(), entry);
}

VerarudOvovor& EditorFixture::open(int width)
{
    machine.forgetMenu();
    // Destroyed before its successor is built, so the old editor's pending settings are on disk
    // when the new one reads them.
    editor.reset();
    editor = std::make_unique<VerarudOvovor>(*processor, machine.environment());
    if (width > 0) editor->setSize(width, width * 900 / 1200);
    return *editor;
}

float EditorFixture::raw(const char* id) const
{
    return processor->parameters.getRawParameterValue(id)->load();
}

void EditorFixture::set(const char* id, float plain)
{
    auto* p = processor->parameters.getParameter(id);
    // Sent without a begin or end, so outside a gesture an attached HostLog is no longer framed.
    p->setValueNotifyingHost(p->convertTo0to1(plain));
}

juce::MouseEvent EditorFixture::atPixel(juce::Point<float> pixel, juce::ModifierKeys mods, int clicks) const
{
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(source, pixel, mods, juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f,
                            0.0f, editor.get(), editor.get(), now, pixel, now, clicks, false);
}

juce::MouseEvent EditorFixture::at(juce::Point<float> base, juce::ModifierKeys mods, int clicks) const
{
    const float s = editor->getScale();
    // Rounded to whole pixels: at scale 0.8, base 101 becomes 81.
    return atPixel({std::round(base.x * s), std::round(base.y * s)}, mods, clicks);
}

void EditorFixture::click(juce::Point<float> base, juce::ModifierKeys mods, int clicks)
{
    const auto e = at(base, mods, clicks);
    editor->mouseDown(e);
    editor->mouseUp(e);
}

void EditorFixture::wheel(juce::Point<float> base, float deltaY, juce::ModifierKeys mods)
{
    juce::MouseWheelDetails details{};
    details.deltaY = deltaY;
    editor->mouseWheelMove(at(base, mods), details);
}

void EditorFixture::tick(double seconds)
{
    // The clock moves first, so the single callback sees the new time.
    machine.now += seconds;
    editor->timerCallback();
}
} // namespace edtest
