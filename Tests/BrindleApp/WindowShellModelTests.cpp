// The window shell's models without Qt: page history, header dropdowns, launch arguments, window
// settings, the sidebar's rules on a scratch database, the prompt editor's draft, the link policy
// of answers, the on-screen nudge and the attachment pickers' results.

#include "App/ChatController.h"
#include "App/ConversationSidebar.h"
#include "App/EditPromptDraft.h"
#include "App/HeaderDropdown.h"
#include "App/LaunchArguments.h"
#include "App/WindowNavigation.h"
#include "App/WindowOnScreenNudge.h"
#include "App/WindowSettings.h"
#include "AppTestSupport.h"
#include "Data/ObjectContext.h"
#include "Support/ArtifactNavigationPolicy.h"
#include "Support/AttachmentPicker.h"
#include "Support/FileTextExtractor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

using namespace brindle;
using namespace std::chrono_literals;

namespace {

// Turns routes into their text form, so that a whole history can be compared with a list of words.
// A family carries its id in the name, as in "modelFamily:gemma4", so two families stay distinct.
std::vector<std::string> names(const std::vector<AppRoute>& routes) {
    std::vector<std::string> out;
    for (auto& r : routes) out.push_back(r.name());
    return out;
}

using Names = std::vector<std::string>;

// Empties the folder as well as creating it, so files from an earlier run cannot influence a test.
// Two tests must not share a name, or one would delete the other's files; removing a folder that
// does not exist yet is no error.
std::filesystem::path scratch(const std::string& name) {
    auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "test-scratch" / "brindle-shell" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace

// Follows one history through every step, so each expectation depends on the moves before it. The
// chat is not a route: it is what shows when the path is empty.
TEST(WindowNavigation, BackForwardAndHomeFollowTheBrowserRules) {
    WindowNavigation nav;
    int changes = 0;
    nav.onChange = [&] { ++changes; };
    nav.goBack();
    nav.goForward();
    EXPECT_EQ(changes, 0); // nothing to go back or forward to
    EXPECT_FALSE(nav.canGoBack());
    EXPECT_FALSE(nav.canGoForward());

    nav.push(AppRoute::settings());
    nav.push(AppRoute::models());
    nav.goBack();
    // Back moves the front page from the path to the forward stack: settings and models become
    // settings alone, with models waiting.
    EXPECT_EQ(names(nav.path()), Names{"settings"});
    EXPECT_EQ(names(nav.forwardStack()), Names{"models"});
    EXPECT_TRUE(nav.canGoBack());
    EXPECT_TRUE(nav.canGoForward());

    // The page already in front: nothing changes, the forward stack survives.
    const int before = changes;
    nav.push(AppRoute::settings());
    EXPECT_EQ(changes, before);
    EXPECT_EQ(names(nav.forwardStack()), Names{"models"});

    nav.goBack();
    EXPECT_TRUE(nav.path().empty());
    // The forward stack grows at its end, so the page to return to next is the last one. Settings
    // was left after models and comes back first.
    EXPECT_EQ(names(nav.forwardStack()), (Names{"models", "settings"}));
    nav.goForward();
    EXPECT_EQ(names(nav.path()), Names{"settings"});
    nav.goForward();
    EXPECT_EQ(names(nav.path()), (Names{"settings", "models"}));
    EXPECT_FALSE(nav.canGoForward());

    // A new page drops the forward history.
    nav.goBack();
    // The pushed page is the very one waiting in the forward stack, and the stack is still
    // dropped. A push is a new visit, not a step forward.
    nav.push(AppRoute::models());
    EXPECT_EQ(names(nav.path()), (Names{"settings", "models"}));
    EXPECT_TRUE(nav.forwardStack().empty());

    // Families: another id is another page, the same id is the same page.
    nav.push(AppRoute::modelFamily("gemma4"));
    // The repeated family adds nothing to the path, which is why the list below holds gemma4 once.
    nav.push(AppRoute::modelFamily("gemma4"));
    nav.push(AppRoute::modelFamily("qwen3"));
    EXPECT_EQ(names(nav.path()), (Names{"settings", "models", "modelFamily:gemma4", "modelFamily:qwen3"}));

    // Going back first leaves qwen3 in the forward stack, so going home has to clear that stack
    // too and not just the path.
    nav.goBack();
    nav.goHome();
    EXPECT_FALSE(nav.canGoBack());
    EXPECT_FALSE(nav.canGoForward());
    EXPECT_EQ(AppRoute::fromName("modelFamily:x"), AppRoute::modelFamily("x"));
    // An unknown name gives an empty result and not a default page. The chat has no route name, so
    // it falls under the same rule.
    EXPECT_FALSE(AppRoute::fromName("chat"));
}

TEST(HeaderDropdown, OnePanelAtATimeAnchoredToItsButton) {
    HeaderDropdown dropdown;
    int changes = 0;
    dropdown.onChange = [&] { ++changes; };
    using K = HeaderDropdown::Kind;
    // Toggling has three outcomes: it opens a panel when none is open, replaces another kind, and
    // closes the same kind. The open kind is a single optional value, so two panels cannot be open
    // together.
    dropdown.toggle(K::modelPicker);
    EXPECT_EQ(dropdown.open(), K::modelPicker);
    dropdown.toggle(K::promptPresets); // switches straight to the other kind
    EXPECT_EQ(dropdown.open(), K::promptPresets);
    dropdown.toggle(K::promptPresets);
    EXPECT_FALSE(dropdown.open());
    // Taken after the toggles, so that calls which leave the state as it is can be shown not to
    // notify. Clearing a prompt that is not being edited counts as such a call.
    const int before = changes;
    dropdown.close(); // already closed: no notification
    dropdown.setEditingPrompt(std::nullopt);
    EXPECT_EQ(changes, before);
    EXPECT_FALSE(dropdown.anchor(K::attach)); // never reported: no panel

    // Panels hang under their buttons, right edges aligned, never closer than 8 to the left edge;
    // the attach panel grows upwards from 8 above its button.
    WindowRect button{600, 20, 30, 30};
    // The button's right edge is 600 + 30 = 630. Taking off 175 or 270 for the kind of panel gives
    // 455 or 360 as its left edge. The top is 20 + 30 = 50 for the button's lower edge, plus a gap
    // of 6.
    EXPECT_EQ(HeaderDropdown::panelOrigin(K::promptPresets, button), std::make_pair(630.0 - 175, 56.0));
    EXPECT_EQ(HeaderDropdown::panelOrigin(K::modelPicker, button), std::make_pair(630.0 - 270, 56.0));
    // 10 + 30 - 270 would be -230, outside the window, so the minimum of 8 applies.
    EXPECT_EQ(HeaderDropdown::panelOrigin(K::modelPicker, WindowRect{10, 20, 30, 30}).first, 8.0);
    // This panel lines up with the button's left edge, 40, and the y value is the line it grows up
    // from: 700 - 8 = 692.
    EXPECT_EQ(HeaderDropdown::panelOrigin(K::attach, WindowRect{40, 700, 28, 28}), std::make_pair(40.0, 692.0));
}

TEST(LaunchArguments, SwitchesAsTheWindowReadsThem) {
    // Puts a program name in front, because parse() takes a full command line whose first entry is
    // not a switch.
    auto parse = [](std::vector<std::string> args) {
        args.insert(args.begin(), "brindle");
        return LaunchArguments::parse(args);
    };
    EXPECT_EQ(parse({"--sidebar-collapsed", "--sidebar-expanded"}).sidebarCollapsed, false);
    EXPECT_EQ(parse({"--sidebar-collapsed"}).sidebarCollapsed, true);
    EXPECT_FALSE(parse({}).sidebarCollapsed);

    EXPECT_EQ(parse({"--route", "settings"}).route, AppRoute::settings());
    EXPECT_EQ(parse({"--route", "models", "--route", "settings"}).route, AppRoute::models()); // first only
    // A name that is no route leaves the route empty, as if the switch were absent; the
    // explanation to the user comes from problemsWith(), tested further down.
    EXPECT_FALSE(parse({"--route", "chat"}).route);
    EXPECT_FALSE(parse({"--route"}).route); // the last argument

    struct OpenChatCase {
        std::vector<std::string> args;
        // Empty when no conversation is to be opened. The count is handed over after parsing, so
        // one set of arguments can be asked about any number of conversations.
        std::optional<std::size_t> index; // among 3 conversations
    };
    // With three conversations the valid numbers are 0 to 2, so 3 is already one too many. A plus
    // sign is accepted, while a minus, a word, a decimal point and a number too large for 64 bits
    // all give no index.
    for (const auto& c : std::vector<OpenChatCase>{{{"--open-chat", "0"}, 0},
                                                   {{"--open-chat", "+2"}, 2},
                                                   {{"--open-chat", "3"}, std::nullopt},
                                                   {{"--open-chat", "-1"}, std::nullopt},
                                                   {{"--open-chat", "two"}, std::nullopt},
                                                   {{"--open-chat", "1.0"}, std::nullopt},
                                                   {{"--open-chat", "99999999999999999999"}, std::nullopt},
                                                   {{"--open-chat"}, std::nullopt}})
        EXPECT_EQ(parse(c.args).openChatIndex(3), c.index) << c.args.back();

    // Several seed switches can be given together, and the result has a fixed order whatever order
    // they were typed in. The two are therefore given in the opposite order here.
    auto seeds = parse({"--seed-demo", "--seed-q1-logic"}).seeds;
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds.front(), LaunchArguments::Seed::q1Logic); // the table's order, not the command line's
    EXPECT_EQ(parse({"--capture-dark", "--capture-light"}).captureAppearance, "light");
    EXPECT_EQ(parse({"--capture-dark"}).captureAppearance, "dark");
    auto flags = parse({"--capture-hide-history", "--open-prompt-editor"});
    EXPECT_TRUE(flags.captureHideHistory);
    EXPECT_TRUE(flags.openPromptEditor);
    EXPECT_FALSE(flags.openPromptDropdown);
    EXPECT_FALSE(flags.expandArtifacts);
    EXPECT_TRUE(parse({"--expand-artifacts"}).expandArtifacts);

    // Both ends of the signed 64-bit range are still read, and one above the upper end is refused
    // instead of wrapping round to a negative number.
    EXPECT_EQ(LaunchArguments::parseInteger("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(LaunchArguments::parseInteger("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(LaunchArguments::parseInteger("9223372036854775808"));
    // Spaces are not trimmed, a sign needs digits after it, and hexadecimal is not read. The last
    // string is a full-width digit one, which looks like a number but is not an ASCII digit.
    for (auto bad : {"", "+", "-", " 1", "1 ", "0x1", "１"}) EXPECT_FALSE(LaunchArguments::parseInteger(bad)) << bad;
}

// A "--route" or "--open-chat" that opens nothing says so and what to write instead (it was
// passed over without a word, and the window simply opened on the chat).
TEST(LaunchArguments, SwitchesThatOpenNothingSaySo) {
    struct Case {
        std::vector<std::string> args;
        // The number of stored conversations, which decides the wording: the same kind of wrong
        // number gets a different answer for none, one or several.
        std::size_t conversations;
        std::vector<std::string> problems;
    };
    // A switch can go wrong in three ways, each with its own sentence: a value that opens nothing,
    // no value after it, and a value joined with an equals sign. The first case is in order, 1
    // being valid among 2, and gives an empty list, so silence means that nothing was wrong.
    const std::vector<Case> cases{
        {{"--route", "settings", "--open-chat", "1"}, 2, {}},
        {{"--route", "chat"}, 0, {"\u201c--route chat\u201d opens no page: write \u201c--route settings\u201d or \u201c--route models\u201d."}},
        {{"--route"}, 0, {"\u201c--route\u201d needs \u201csettings\u201d or \u201cmodels\u201d after it, so the window opened on the chat."}},
        {{"--route=models"}, 0, {"\u201c--route=models\u201d is not read: write \u201c--route models\u201d, with a space."}},
        {{"--open-chat", "two"}, 3, {"\u201c--open-chat two\u201d opens no chat: give the chat's number, 0 for the newest."}},
        {{"--open-chat"}, 3, {"\u201c--open-chat\u201d needs the number of a chat after it (0 for the newest), so no chat was opened."}},
        {{"--open-chat=1"}, 3, {"\u201c--open-chat=1\u201d is not read: write \u201c--open-chat 1\u201d, with a space."}},
        {{"--open-chat", "3"}, 3, {"\u201c--open-chat 3\u201d opens no chat: there are 3, numbered 0 (the newest) to 2."}},
        {{"--open-chat", "-1"}, 1, {"\u201c--open-chat -1\u201d opens no chat: there is one, number 0."}},
        {{"--open-chat", "0"}, 0, {"\u201c--open-chat 0\u201d opens no chat: there are none yet."}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"brindle"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The texts are compared as whole strings, curly quotes included, so a change of wording
        // has to be made in the table too.
        EXPECT_EQ(LaunchArguments::parse(args).problemsWith(c.conversations), c.problems) << ::testing::PrintToString(c.args);
    }
}

TEST(WindowSettings, DefaultsStoredValuesAndTheSidebarDrag) {
    InMemoryUserDefaults defaults;
    // Reads through to the defaults on each call and keeps no copy; the values written directly
    // into the defaults further down show up in this same object at once.
    WindowSettings settings(defaults);
    EXPECT_EQ(settings.appearance(), "system");
    EXPECT_EQ(settings.sidebarWidth(), 280);
    EXPECT_FALSE(settings.sidebarCollapsed());
    EXPECT_EQ(settings.autoUnloadMinutes(), 10);

    settings.setAppearance("dark");
    settings.setSidebarCollapsed(true);
    settings.setAutoUnloadMinutes(0);
    settings.setSidebarWidth(333);
    EXPECT_EQ(defaults.string("appearance"), "dark");
    EXPECT_EQ(defaults.boolean("sidebarCollapsed"), true);
    // Zero is a real setting and has to be told apart from a missing one, which reads as 10.
    EXPECT_EQ(defaults.integer("autoUnloadMinutes"), 0); // "Never", read by the idle timer
    EXPECT_EQ(WindowSettings(defaults).sidebarWidth(), 333);

    // Values written by other means: a width outside the drag range is used as stored; a
    // non-number width or minutes fall back to the defaults.
    defaults.setValue("sidebarWidth", std::int64_t(150));
    // 150 is below the smallest width a drag can give, but limits apply to dragging and not to
    // reading.
    EXPECT_EQ(settings.sidebarWidth(), 150);
    defaults.setValue("sidebarWidth", std::string("wide"));
    defaults.setValue("autoUnloadMinutes", std::string("soon"));
    EXPECT_EQ(settings.sidebarWidth(), 280);
    EXPECT_EQ(settings.autoUnloadMinutes(), 10);
    // Not-a-number is stored as a double, so checking the type alone would let it through to the
    // layout.
    defaults.setValue("sidebarWidth", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(settings.sidebarWidth(), 280);

    // Only the exact values force an appearance.
    for (auto [value, systemDark, dark] : std::vector<std::tuple<std::string, bool, bool>>{
             {"dark", false, true}, {"light", true, false}, {"system", true, true}, {"", false, false}, {"Dark", false, false}})
        EXPECT_EQ(WindowSettings::isDark(value, systemDark), dark) << value;

    // The drag adds to the width captured when it began and stays within 200..420.
    EXPECT_EQ(WindowSettings::draggedSidebarWidth(280, 40), 320);
    // 280 - 500 is negative and 280 + 500 is 780, so the results stop at the two ends of the
    // range.
    EXPECT_EQ(WindowSettings::draggedSidebarWidth(280, -500), 200);
    EXPECT_EQ(WindowSettings::draggedSidebarWidth(280, 500), 420);
    // The sum is what gets limited, not the starting width: 150 + 10 is 160, still under 200.
    EXPECT_EQ(WindowSettings::draggedSidebarWidth(150, 10), 200);
    // Comparisons with not-a-number are false, so a plain clamp could hand it on. The result has
    // to be a usable width, and it is the lower end.
    EXPECT_EQ(WindowSettings::draggedSidebarWidth(280, std::numeric_limits<double>::quiet_NaN()), 200);

    // A total of zero gives 0 and avoids a division by zero. More used than available gives 1, so
    // a bar drawn from the fraction does not overrun.
    EXPECT_EQ(WindowSettings::usageFraction(5, 0), 0.0);
    EXPECT_EQ(WindowSettings::usageFraction(50, 100), 0.5);
    EXPECT_EQ(WindowSettings::usageFraction(500, 100), 1.0);
    EXPECT_EQ(WindowSettings::formatBytes(0), "0 bytes");
    EXPECT_EQ(WindowSettings::formatBytes(999), "999 bytes");
    // Units step by 1000, not 1024. Kilobytes are shown as whole numbers, so 1.5 becomes 2.
    EXPECT_EQ(WindowSettings::formatBytes(1'500), "2 KB");
    // Larger units keep one decimal, 17.31 becoming 17.3, and drop it when it is zero, as the next
    // line shows. The largest 64-bit value still has a unit to go into.
    EXPECT_EQ(WindowSettings::formatBytes(17'310'000'000), "17.3 GB");
    EXPECT_EQ(WindowSettings::formatBytes(2'000'000), "2 MB");
    EXPECT_EQ(WindowSettings::formatBytes(std::numeric_limits<std::int64_t>::max()), "9.2 EB");
}

TEST(EditPromptDraft, DraftResetAndSaveRules) {
    InMemoryUserDefaults defaults;
    // A reference to the built-in text, used as the yardstick to the end of the test; edits go to
    // the draft's own text.
    const auto& builtIn = PromptPresets::builtInText(PromptPreset::custom);
    EditPromptDraft draft(PromptPreset::custom, defaults);
    EXPECT_EQ(draft.text, builtIn);
    EXPECT_EQ(draft.temperature, 0.4);
    EXPECT_FALSE(draft.canReset());
    EXPECT_NE(EditPromptDraft::description(PromptPreset::custom).find("Write your own prompt."), std::string::npos);

    // Unchanged text stores no override.
    draft.save(defaults);
    // The override has to be absent, not stored as a copy of the built-in text. The temperature is
    // written in any case, even when it is the default.
    EXPECT_FALSE(defaults.value(PromptPresets::overrideKey(PromptPreset::custom)));
    EXPECT_EQ(defaults.value("personalization.temperature"), DefaultsValue(0.4));

    // A trailing newline enables Reset, yet saving it drops the override.
    draft.text = builtIn + "\n";
    // Two different comparisons are at work: canReset() looks at the exact text, while save()
    // ignores the extra newline and treats the text as unchanged.
    EXPECT_TRUE(draft.canReset());
    draft.save(defaults);
    EXPECT_FALSE(defaults.value(PromptPresets::overrideKey(PromptPreset::custom)));

    draft.text = "Answer like a pirate.";
    draft.temperature = 1.0;
    draft.save(defaults);
    // A second draft is built from the same defaults, so what it shows is what was stored and not
    // what the first draft still holds in memory.
    EditPromptDraft again(PromptPreset::custom, defaults);
    EXPECT_EQ(again.text, "Answer like a pirate.");
    EXPECT_EQ(again.temperature, 1.0);
    again.reset();
    EXPECT_EQ(again.text, builtIn);
    EXPECT_EQ(again.temperature, 1.0); // reset leaves the temperature
    again.text = "";
    again.save(defaults); // empty: the built-in text applies again
    // Asked of PromptPresets and not of the draft, as the effective text is what applies once the
    // editor has closed.
    EXPECT_EQ(PromptPresets(defaults).effectiveText(PromptPreset::custom), builtIn);

    // Temperatures off the list are kept; bad ones open at 0.4.
    defaults.setValue("personalization.temperature", 0.6);
    // The temperature has one key for all presets: the drafts above wrote it while editing the
    // custom preset, and the general one reads it here.
    EXPECT_EQ(EditPromptDraft(PromptPreset::general, defaults).temperature, 0.6);
    defaults.setValue("personalization.temperature", std::string("warm"));
    EXPECT_EQ(EditPromptDraft(PromptPreset::general, defaults).temperature, 0.4);
    // Infinity has the right type but is no temperature, so it is turned down like the text above
    // it.
    defaults.setValue("personalization.temperature", std::numeric_limits<double>::infinity());
    EXPECT_EQ(EditPromptDraft(PromptPreset::general, defaults).temperature, 0.4);

    // Counting user-perceived characters.
    for (auto [text, count] : std::vector<std::pair<std::string, std::string>>{
             {"", "0 characters"}, {"a", "1 characters"}, {"e\u0301\U0001F44D\U0001F3FD", "2 characters"}}) {
        // The last string holds four code points but two characters on screen: an e with a
        // combining accent, and a thumb with a skin tone. Counting bytes or code points would give
        // a larger number. The wording has no singular, hence "1 characters".
        draft.text = text;
        EXPECT_EQ(draft.characterCountText(), count);
    }

    // Presentation: titles, and an unknown stored preset reads as General.
    EXPECT_EQ(PresetPresentation::of(PromptPreset::roleplay).title, "Roleplay");
    EXPECT_EQ(PresetPresentation::of(PromptPreset::coding).symbol, "chevron.left.forwardslash.chevron.right");
    // A stored name that matches no preset can come from hand-edited settings; it must not leave
    // the selection empty.
    defaults.setValue(PromptPresets::selectedPresetKey, std::string("poetry"));
    EXPECT_EQ(PromptPresets(defaults).selected(), PromptPreset::general);
    EXPECT_EQ(EditPromptDraft::temperatureChoices().front().first, "Precise \u2013 0.1");
}

TEST(ConversationSidebar, FiltersRenamesAndDeletesOnAScratchDatabase) {
    auto file = scratch("sidebar") / "history.sqlite";
    auto context = ObjectContext::open(file);
    // The store works on the context, and the chat is given a pointer to the store. Declaring them
    // in this order means the chat is destroyed first and does not outlive what it points to.
    ConversationStore store(*context);
    brindle::testing::TestScheduler scheduler;
    InMemoryUserDefaults defaults;
    auto models = std::make_shared<brindle::testing::TestModelStore>();
    ChatController chat(models, defaults, scheduler);
    chat.setConversationStore(&store);

    auto a = store.createConversation();
    store.rename(a, "Café plans");
    auto b = store.createConversation();
    store.appendMessage("user", "How do tides work?", b);
    std::vector<ConversationPtr> all{b, a};

    EXPECT_EQ(ConversationSidebar::filtered(all, " \n\t ", false), all); // blank: everything
    // The search text is trimmed, and case and accents are ignored on both sides, so "  CAFE"
    // followed by a newline finds "Café plans".
    EXPECT_EQ(ConversationSidebar::filtered(all, "  CAFE\n", false), std::vector<ConversationPtr>{a});
    // The test gives this conversation no title, so the match has to come from its message, either
    // directly or through a title taken from it.
    EXPECT_EQ(ConversationSidebar::filtered(all, "tides", false), std::vector<ConversationPtr>{b});
    EXPECT_TRUE(ConversationSidebar::filtered(all, "", true).empty()); // capture hides the history

    EXPECT_FALSE(ConversationSidebar::canRename(" \n "));
    // A refused name returns false and changes nothing, and so does a missing store. The caller
    // can use the result to tell whether the new title was taken.
    EXPECT_FALSE(ConversationSidebar::rename(&store, a, "   "));
    EXPECT_FALSE(ConversationSidebar::rename(nullptr, a, "Kept"));
    // The spaces around the name are removed before it is stored, while the one between the words
    // stays.
    EXPECT_TRUE(ConversationSidebar::rename(&store, a, "  Weekend trip  "));
    EXPECT_EQ(a->title, "Weekend trip");

    // Deleting another conversation keeps the selection; deleting the selected one clears it.
    std::optional<pellucor::Uuid> selected = a->id;
    ConversationSidebar::remove(chat, &store, b, selected);
    EXPECT_EQ(selected, a->id);
    ConversationSidebar::remove(chat, &store, a, selected);
    EXPECT_FALSE(selected);
    // Looks at the context and not at the list made above, which still holds both pointers.
    EXPECT_TRUE(context->conversations().empty());

    // Without a store nothing is deleted, but the selection is still cleared.
    auto c = store.createConversation();
    selected = c->id;
    ConversationSidebar::remove(chat, nullptr, c, selected);
    EXPECT_FALSE(selected);
    // The one conversation left is c: the database was empty before it was made, and the call
    // without a store did not touch it.
    EXPECT_EQ(context->conversations().size(), 1u);

    // What was renamed and deleted is what the file holds after reopening.
    store.rename(c, "Survivor");
    // The file is closed before it is opened again, so the new context can only know what was
    // written to disk. Neither the store nor the chat is called after this.
    context.reset();
    auto reopened = ObjectContext::open(file);
    ASSERT_EQ(reopened->conversations().size(), 1u);
    EXPECT_EQ(reopened->conversations().front()->title, "Survivor");
}

TEST(ConversationSidebar, RelativeTimes) {
    // Read once and passed in with each call, so the results depend on the difference alone and
    // not on how long the loop takes.
    const auto now = ConversationSidebar::Clock::now();
    struct Case {
        // Signed, so a negative value can stand for a conversation dated in the future.
        std::chrono::seconds ago;
        const char* text;
    };
    // The largest unit that fits is used and the rest is cut off: 49 hours is 2 days, 15 days is 2
    // weeks, 800 days is 2 years. Below a full minute, and for times in the future, no number is
    // shown. One minute has its own singular.
    for (auto c : std::vector<Case>{{0s, "just now"},
                                    {59s, "just now"},
                                    {-3600s, "just now"}, // a clock set back
                                    {60s, "1 minute ago"},
                                    {5min, "5 minutes ago"},
                                    {2h, "2 hours ago"},
                                    {std::chrono::hours(49), "2 days ago"},
                                    {std::chrono::hours(24 * 15), "2 weeks ago"},
                                    {std::chrono::hours(24 * 65), "2 months ago"},
                                    {std::chrono::hours(24 * 800), "2 years ago"}})
        EXPECT_EQ(ConversationSidebar::relativeTime(now - c.ago, now), c.text) << c.ago.count();
}

TEST(ArtifactNavigationPolicy, DecisionTable) {
    using D = ArtifactNavigationDecision;
    struct Case {
        // Empty when the navigation carries no address at all, which is not the same as an empty
        // string: a clicked empty string is cancelled, a missing address is allowed.
        std::optional<std::string> url;
        // Tells a link the user clicked from a load started by a script or a frame. The same
        // address can get opposite answers: "about:blank" is allowed as a load but cancelled as a
        // click.
        bool clicked;
        D decision;
    };
    // A click sends web and mail links to the browser, whatever the case of the scheme, and allows
    // a jump within the page. A lone "#" names no place and "page.html#anchor" another document,
    // so both are cancelled. Without a click, just the forms that carry the page's own content are
    // allowed; web addresses and files are cancelled.
    for (auto& c : std::vector<Case>{
             {"https://example.org/a", true, D::openInBrowser},
             {"HTTP://example.org", true, D::openInBrowser},
             {"mailto:someone@example.org", true, D::openInBrowser},
             {"about:blank#section", true, D::allow},
             {"about:blank", true, D::cancel},
             {"file:///etc/passwd", true, D::cancel},
             {"javascript:alert(1)", true, D::cancel},
             {"custom-app://open", true, D::cancel},
             {"#anchor", true, D::allow},
             {"page.html#anchor", true, D::cancel},
             {"#", true, D::cancel},
             {"", true, D::cancel},
             {std::nullopt, true, D::allow},
             {std::nullopt, false, D::allow},
             {"about:blank", false, D::allow},
             {"data:text/html,<p>x</p>", false, D::allow},
             {"blob:https://x/1", false, D::allow},
             {"applewebdata://frame", false, D::allow},
             {"https://example.org", false, D::cancel}, // a script or frame load is not opened outside
             {"#anchor", false, D::cancel},
             {"file:///tmp/x", false, D::cancel},
         })
        EXPECT_EQ(ArtifactNavigationPolicy::decision(c.url, c.clicked), c.decision)
            << c.url.value_or("(none)") << " clicked=" << c.clicked;
}

TEST(WindowOnScreenNudge, ReleaseCaptureFrameIsTheSameOnEveryLaunch) {
    using S = WindowOnScreenNudge::Screen;
    // The first rectangle is the whole screen, the second the part that panels leave free.
    // Positions are worked out from the second.
    const S left{{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1050}};
    const S main{{0, 0, 1440, 900}, {0, 25, 1440, 875}};
    const S right{{1440, 0, 1280, 800}, {1440, 0, 1280, 800}};
    // The index 2 points to the right-hand screen, yet the frame goes to the first screen that
    // starts at x = 0 or beyond. Its free area begins at 0, 25, and 80 is added to each: 80, 105.
    // The size stays 900 by 776.
    EXPECT_EQ(WindowOnScreenNudge::releaseCaptureFrame({left, main, right}, 2), (WindowRect{80, 105, 900, 776}));
    // No screen starts at zero or beyond, so the one given by the index is used: -1920 + 80 =
    // -1840. The next line has no index and falls back to the first screen in the list.
    EXPECT_EQ(WindowOnScreenNudge::releaseCaptureFrame({left}, 0), (WindowRect{-1840, 80, 900, 776})); // the main one
    EXPECT_EQ(WindowOnScreenNudge::releaseCaptureFrame({left}, std::nullopt), (WindowRect{-1840, 80, 900, 776}));
    // Even without a screen there is a frame, so the caller always gets a position to use.
    EXPECT_EQ(WindowOnScreenNudge::releaseCaptureFrame({}, std::nullopt), (WindowRect{80, 44, 900, 776}));
}

TEST(WindowOnScreenNudge, TheFirstFrameFitsTheScreensVisibleArea) {
    const WindowRect minimum{0, 0, 520, 460};
    const WindowRect frame{0, 0, 906, 820}; // the default size with a title bar
    // A 1024x640 screen with a 32-pixel panel, a 1366x768 laptop with one, and a large screen.
    EXPECT_EQ(WindowOnScreenNudge::firstFrame(frame, {0, 32, 1024, 608}, minimum), (WindowRect{59, 32, 906, 608}));
    EXPECT_EQ(WindowOnScreenNudge::firstFrame(frame, {0, 0, 1366, 736}, minimum), (WindowRect{230, 0, 906, 736}));
    // An empty result means that the frame already fits and is to be left as it is, not that
    // something failed.
    EXPECT_FALSE(WindowOnScreenNudge::firstFrame(frame, {0, 0, 1920, 1170}, minimum));
    // A second screen to the right: the window stays on it.
    EXPECT_EQ(WindowOnScreenNudge::firstFrame(frame, {1920, 0, 800, 600}, minimum), (WindowRect{1920, 0, 800, 600}));
    // Smaller than the window can be (1024x640 at twice the scale, less a panel): the whole visible
    // area, so that the composer at the window's foot is on the screen; smaller in one direction
    // only, the smallest size in the other.
    EXPECT_EQ(WindowOnScreenNudge::firstFrame(frame, {0, 0, 480, 400}, minimum), (WindowRect{0, 0, 480, 400}));
    // Both sides are under the smallest size of 520 by 460. The offset of 16 is kept, so the
    // window covers the free area exactly and does not slide under the panel.
    EXPECT_EQ(WindowOnScreenNudge::firstFrame(frame, {0, 16, 512, 304}, minimum), (WindowRect{0, 16, 512, 304}));
    EXPECT_EQ(WindowOnScreenNudge::firstFrame(frame, {0, 0, 800, 400}, minimum), (WindowRect{0, 0, 800, 400}));
    EXPECT_EQ(WindowOnScreenNudge::firstFrame({0, 0, 500, 820}, {0, 0, 800, 400}, minimum), (WindowRect{150, 0, 520, 400}));
    EXPECT_FALSE(WindowOnScreenNudge::firstFrame(frame, {0, 0, 0, 0}, minimum)); // no screen known
}

TEST(WindowOnScreenNudge, OffScreenWindowsComeBackCentred) {
    const WindowRect bounds{0, 25, 1440, 875};
    // Centred even when already inside; shrunk and flush when larger.
    EXPECT_EQ(WindowOnScreenNudge::clampedFrame({10, 30, 906, 780}, bounds), (WindowRect{267, 72.5, 906, 780}));
    EXPECT_EQ(WindowOnScreenNudge::clampedFrame({0, 0, 3000, 2000}, bounds), (WindowRect{0, 25, 1440, 875}));

    std::vector<WindowOnScreenNudge::Screen> screens{{{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1050}},
                                                     {{0, 0, 1440, 900}, bounds}};
    WindowOnScreenNudge::WindowState lost{{5000, 5000, 906, 780}};
    // The index 0 names the left-hand screen, but the window goes to the one that starts at zero,
    // since a screen at x >= 0 is preferred over the main one.
    EXPECT_EQ(WindowOnScreenNudge::target(lost, screens, 0), (WindowRect{267, 72.5, 906, 780})); // first at x >= 0
    // The window starts at 1400, 880 and the free area ends at 1440, 900, so 40 by 20 pixels still
    // show. Any overlap like this leaves the window alone, even though most of it is out of sight.
    WindowOnScreenNudge::WindowState partly{{1400, 880, 906, 780}};
    EXPECT_FALSE(WindowOnScreenNudge::target(partly, screens, 0)); // overlaps a little: stays
    // Entirely off the screens like the first one, but only 300 wide: a window that narrow is not
    // brought back.
    WindowOnScreenNudge::WindowState narrow{{5000, 5000, 300, 800}};
    EXPECT_FALSE(WindowOnScreenNudge::target(narrow, screens, 0));
    // Copies of the lost window with one flag changed, so the flag alone explains why they are
    // left alone.
    auto hidden = lost;
    hidden.visible = false;
    EXPECT_FALSE(WindowOnScreenNudge::target(hidden, screens, 0));
    auto minimised = lost;
    minimised.minimised = true;
    EXPECT_FALSE(WindowOnScreenNudge::target(minimised, screens, 0));
    EXPECT_FALSE(WindowOnScreenNudge::target(lost, {}, std::nullopt));
    // Only screens left of zero: the main one.
    std::vector<WindowOnScreenNudge::Screen> left{{{-3000, 0, 1000, 1000}, {-3000, 0, 1000, 1000}},
                                                  {{-2000, 0, 1000, 1000}, {-2000, 0, 1000, 1000}}};
    // The second screen is the main one here and wins over the first in the list. Its centre is
    // -2000 + 500, and half of the window's width, 453, is taken off.
    EXPECT_EQ(WindowOnScreenNudge::target(lost, left, 1)->x, -2000 + 500 - 453);
}

TEST(AttachmentPicker, ChosenFilesBecomeAttachmentsOrReasons) {
    auto dir = scratch("picker");
    // Closing the dialog without a choice has its own result, so the caller can pass over it in
    // silence and does not show it as a failure.
    EXPECT_EQ(AttachmentPicker::file(std::nullopt).kind, AttachmentPicker::FileResult::Kind::cancelled);
    EXPECT_EQ(AttachmentPicker::image(std::nullopt).kind, AttachmentPicker::ImageResult::Kind::cancelled);

    {
        // The stream is a temporary and closes at the end of the statement, so the whole text is
        // on disk before the picker reads it.
        std::ofstream(dir / "notes.md") << "# Notes\nBuy milk.";
    }
    auto notes = AttachmentPicker::file(dir / "notes.md");
    ASSERT_EQ(notes.kind, AttachmentPicker::FileResult::Kind::picked);
    // The name is the last part of the path, without the folder the file came from.
    EXPECT_EQ(notes.name, "notes.md");
    EXPECT_EQ(notes.text, "# Notes\nBuy milk.");

    {
        std::ofstream(dir / "long.txt") << std::string(200'000, 'x');
    }
    auto longText = AttachmentPicker::file(dir / "long.txt");
    ASSERT_EQ(longText.kind, AttachmentPicker::FileResult::Kind::picked);
    // A long text is still picked, not refused: its first 100,000 characters are kept and the
    // marker is added after them, so the result is slightly longer than the limit.
    EXPECT_EQ(longText.text, std::string(100'000, 'x') + std::string(FileTextExtractor::truncationMarker));

    auto missing = AttachmentPicker::file(dir / "gone.txt");
    EXPECT_EQ(missing.kind, AttachmentPicker::FileResult::Kind::failed);
    // A failure has to come with a text, since the message is all the user gets to see of it.
    EXPECT_FALSE(missing.message.empty());

    {
        // The eight bytes of a PNG signature are right and the rest is not an image, so the file
        // passes a look at its start or its name and has to fail at decoding. Binary mode keeps
        // the line endings inside the signature unchanged.
        std::ofstream(dir / "broken.png", std::ios::binary) << "\x89PNG\r\n\x1a\n not really";
    }
    EXPECT_EQ(AttachmentPicker::image(dir / "broken.png").kind, AttachmentPicker::ImageResult::Kind::failed);

    auto patterns = AttachmentPicker::filePatterns();
    // Walks the extractor's own list, so an extension added there but not offered in the file
    // dialog fails here by name. PDF files are looked for separately below.
    for (auto& ext : FileTextExtractor::textExtensions())
        EXPECT_NE(std::find(patterns.begin(), patterns.end(), "*." + ext), patterns.end()) << ext;
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), "*.pdf"), patterns.end());
}
