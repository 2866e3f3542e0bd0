/*
 * Tests observable models, the hosts that rebuild a view tree from them, the text dump of such a
 * tree, and the queries that work its controls as a user would. A model change is delivered later
 * on the main queue, so the tests change values, call runUntilIdle and then read the host's tree
 * or a log. Actions run directly at the click and may change models or view state, which shows in
 * the tree after the next build. The dump tests and the query tests build their trees directly,
 * without a host or dispatcher.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/UI/Observable.hpp"

using namespace platform;

namespace {
// observable has to stay the first member: members are initialised in the order they are declared,
// and title and count are constructed with it.
struct Model {
    explicit Model(dispatch::QueuePtr main) : observable(std::move(main)) {}
    ui::Observable observable;
    ui::Published<std::string> title{observable, "Vellumar"};
    ui::Published<int> count{observable, 0};
};
}  // namespace

TEST(Observable, ChangesOfOneTurnAreDeliveredOnceOnTheMainQueue) {
    dispatch::VirtualDispatcher dispatcher;
    Model model(dispatcher.main());
    std::vector<std::string> seen;
    // The observer reads the model when it runs, not when a change is made, so a single call sees
    // the end state of the whole turn. The subscription must be kept, as resetting it ends the
    // delivery.
    auto subscription = model.observable.observe([&] { seen.push_back(model.title.get() + "/" + std::to_string(model.count)); });
    model.title = "one";
    model.count = 1;
    // modify edits the value in place: count goes from 1 to 2. Together with the two assignments
    // above, this gives the single entry "one/2".
    model.count.modify([](int& c) { c += 1; });
    EXPECT_TRUE(seen.empty());  // not inline
    dispatcher.runUntilIdle();
    model.title = "two";
    dispatcher.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"one/2", "two/2"}));

    subscription.reset();
    // This change still happens in the model, but with the subscription reset nobody is told and
    // seen keeps its two entries.
    model.title = "three";
    dispatcher.runUntilIdle();
    EXPECT_EQ(seen.size(), 2u);
}

TEST(Observable, AChangeAfterTheModelIsGoneReachesNobody) {
    dispatch::VirtualDispatcher dispatcher;
    bool heard = false;
    ui::Subscription subscription;
    {
        // The model is destroyed at the end of this block with a change still undelivered, while
        // the subscription, declared outside, outlives it.
        Model model(dispatcher.main());
        subscription = model.observable.observe([&] { heard = true; });
        model.count = 3;
    }
    dispatcher.runUntilIdle();
    EXPECT_FALSE(heard);
    subscription.reset();  // harmless after the model is gone
}

#include "Platform/UI/Actions.hpp"
#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"

namespace {
// As in Model, observable comes first because names and busy are constructed with it.
struct Account {
    explicit Account(dispatch::QueuePtr main) : observable(std::move(main)) {}
    ui::Observable observable;
    ui::Published<std::vector<std::string>> names{observable, {}};
    ui::Published<bool> busy{observable, false};
};

// View state: a host keeps it under a key between builds, and no model holds it.
struct Draft {
    std::string text;
};
}  // namespace

TEST(Host, RebuildsOncePerTurnAfterChangesOfAnyObservedModel) {
    dispatch::VirtualDispatcher dispatcher;
    Model model(dispatcher.main());
    Account account(dispatcher.main());
    // The constructor already builds once, before any queue has run, which is why builds() starts
    // at 1.
    ui::Host host(dispatcher.main(), {&model.observable, &account.observable}, {}, [&](ui::BuildContext&) {
        return ui::VStack(ui::Alignment::leading, 4, {ui::Text(model.title), ui::Text(std::to_string(model.count))})
            .disabledIf(account.busy);
    });
    EXPECT_EQ(host.builds(), 1);
    // Three changes spread over two models in one turn must lead to one rebuild, not three or two.
    model.title = "Signed in";
    model.count = 2;
    account.busy = true;
    EXPECT_EQ(host.builds(), 1);  // not inline
    dispatcher.runUntilIdle();
    EXPECT_EQ(host.builds(), 2);
    // Only the stack was disabled, from account.busy, yet both texts are marked too: the state
    // carries down to the children.
    EXPECT_EQ(ui::dump(host.tree()),
              "vstack alignment=leading spacing=4 disabled\n"
              "  text \"Signed in\" disabled\n"
              "  text \"2\" disabled\n");
    dispatcher.runUntilIdle();
    EXPECT_EQ(host.builds(), 2);  // nothing changed since
}

TEST(Host, TellsItsRebuildObserversAfterEveryBuildUntilTheirSubscriptionEnds) {
    dispatch::VirtualDispatcher dispatcher;
    Model model(dispatcher.main());
    ui::Host host(dispatcher.main(), {&model.observable}, {}, [&](ui::BuildContext&) { return ui::Text(model.title); });
    std::vector<std::string> heard;
    // Declared before first, whose callback names it. It is still empty when that callback is
    // registered and gets its value before the next build.
    ui::Subscription second;
    // Observers are told in the order they registered, so first runs ahead of second and can end
    // it before its turn. A subscription ended during a round must not be called later in that
    // round.
    ui::Subscription first = host.onRebuilt([&] {
        heard.push_back("first " + host.tree().title);
        second.reset();  // ends another observer before it is told
    });
    second = host.onRebuilt([&] { heard.push_back("second " + host.tree().title); });
    EXPECT_TRUE(heard.empty());  // only later builds
    model.title = "Signed in";
    dispatcher.runUntilIdle();
    // The closure refers to the variable being initialised here. That works because it runs only
    // at a later build, when third has its value.
    ui::Subscription third = host.onRebuilt([&] {
        heard.push_back("third " + host.tree().title);
        third.reset();  // ends itself
    });
    // rebuild builds at once, without the queue. The first call tells first and then third, which
    // ends itself; the second call tells first alone. With the build for the title change that
    // makes four entries, none of them from second.
    host.rebuild();
    host.rebuild();
    EXPECT_EQ(heard, (std::vector<std::string>{"first Signed in", "first Signed in", "third Signed in",
                                               "first Signed in"}));
}

TEST(Host, ListsAreKeyedByIdentityAndViewStateOutlivesRebuilds) {
    dispatch::VirtualDispatcher dispatcher;
    Account account(dispatcher.main());
    account.names = {"alpha", "beta"};
    int drafts = 0;
    ui::Host host(dispatcher.main(), {&account.observable}, {}, [&](ui::BuildContext& context) {
        // The maker runs only when "pane" has no state yet. Three builds happen in this test, and
        // drafts still ends at 1.
        auto& draft = context.state.of<Draft>("pane", [&] {
            ++drafts;
            return Draft{"typed"};
        });
        return ui::VStack(ui::Alignment::leading, 0,
                          {ui::ForEach(account.names.get(), [](const std::string& n) { return n; },
                                       [](const std::string& n) { return ui::Text(n + "@example.com"); }),
                           ui::Text(draft.text)});
    });
    // beta is in both lists and keeps its identity, alpha drops out and gamma is new.
    account.names = {"beta", "gamma"};
    dispatcher.runUntilIdle();
    // Changing the list in place counts as a change as well and causes another build.
    account.names.modify([](auto& names) { names.push_back("delta"); });
    dispatcher.runUntilIdle();
    EXPECT_EQ(drafts, 1);
    // The lookup returns null when no node has the identity, so this has to be an ASSERT: the next
    // line dereferences the result.
    ASSERT_NE(ui::findIdentity(host.tree(), "gamma"), nullptr);
    EXPECT_EQ(ui::findIdentity(host.tree(), "gamma")->title, "gamma@example.com");
    EXPECT_EQ(ui::findIdentity(host.tree(), "alpha"), nullptr);
    // The first function given to ForEach supplies the id shown on each row and the second
    // supplies the row itself, in the order of names.
    EXPECT_EQ(ui::dump(host.tree()),
              "vstack alignment=leading spacing=0\n"
              "  list\n"
              "    text \"beta@example.com\" id=\"beta\"\n"
              "    text \"gamma@example.com\" id=\"gamma\"\n"
              "    text \"delta@example.com\" id=\"delta\"\n"
              "  text \"typed\"\n");
}

TEST(Host, AppearRunsTheOnAppearActionsInTreeOrder) {
    dispatch::VirtualDispatcher dispatcher;
    std::vector<std::string> ran;
    ui::Host host(dispatcher.main(), {}, {}, [&](ui::BuildContext&) {
        return ui::VStack(ui::Alignment::leading, 0,
                          {ui::Text("a").whenAppearing([&] { ran.push_back("inner"); })})
            .whenAppearing([&] { ran.push_back("outer"); });
    });
    EXPECT_TRUE(ran.empty());  // building does not show the scene
    // Actions run from the top down: the stack's own comes before its child's, although the child
    // was created first.
    host.appear();
    EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner"}));
}

TEST(Host, ControlsReachTheEnvironmentAndThePlatform) {
    dispatch::VirtualDispatcher dispatcher;
    // Both doubles record what is asked of them, so the test can check the effects without
    // touching a real desktop.
    workspace::RecordingWorkspace workspace;
    ui::RecordingApplication application;
    ui::PlatformActions platform(workspace, application);
    std::vector<std::string> opened;
    // Each callback only notes its call. The buttons reach them through the build context, not
    // through these variables.
    ui::Environment environment{.openSettings = [&] { opened.push_back("settings"); },
                                .openWindow = [&](const std::string& id) { opened.push_back(id); }};
    bool on = false;
    ui::Host host(dispatcher.main(), {}, environment, [&](ui::BuildContext& context) {
        // The button actions capture context by reference and run at a click, after this closure
        // has returned, so they rely on the host keeping the context alive.
        return ui::VStack(
            ui::Alignment::leading, 0,
            {ui::Button("Copy", [&] { platform.copy("https://example.com/device"); }),
             ui::Button("Settings…", [&] { context.environment.openSettings(); }),
             ui::Button("Pools", [&] { context.environment.openWindow("ai-accounts"); platform.activate(); }),
             ui::Button("Allow…", [&] { platform.openSettingsPane(); }),
             ui::Button("Quit", [&] { platform.terminate(); }).shortcut("Ctrl+Q"),
             ui::Button("Later", [] {}).disabledIf(true),
             ui::Toggle("Open at login", on, [&](bool value) { on = value; }).switchStyle().mini().labelHidden()});
    });
    // Later is left out because it is disabled. Each click runs its action at once, so no queue
    // has to be run before the checks.
    for (auto* title : {"Copy", "Settings…", "Pools", "Allow…", "Quit"}) ui::click(*ui::findText(host.tree(), title));
    // copy makes two calls, clearing the pasteboard before setting it. Settings… and the window
    // half of Pools go to the environment, and Allow… goes to the workspace, so none of those
    // appear here.
    EXPECT_EQ(application.calls, (std::vector<std::string>{"clearPasteboard",
                                                           "setPasteboardString https://example.com/device",
                                                           "activate", "terminate"}));
    EXPECT_EQ(opened, (std::vector<std::string>{"settings", "ai-accounts"}));
    EXPECT_EQ(workspace.settingsOpened(), 1);
    // A click on a disabled control throws instead of being ignored, so a test cannot pass by
    // pressing a button the user could not press.
    EXPECT_THROW(ui::click(*ui::find(host.tree(), ui::Kind::button, "Later")), std::logic_error);
    // The toggle is still found by its title although its label is hidden. setToggle hands the new
    // value to the callback, which sets on.
    ui::setToggle(*ui::find(host.tree(), ui::Kind::toggle, "Open at login"), true);
    EXPECT_TRUE(on);
    EXPECT_EQ(*ui::find(host.tree(), ui::Kind::button, "Quit")->property("shortcut"), "Ctrl+Q");
}

TEST(Dump, ShowsEveryKindWithItsPropertiesAndSkipsEmptyGroups) {
    auto tree = ui::MenuBarExtra(
        "Vellumar", "cloud",
        ui::VStack(ui::Alignment::leading, 8,
                   {ui::HStack(ui::Alignment::center, 6,
                               {ui::Image("exclamationmark.triangle").foreground(ui::Color::orange),
                                ui::Text("Line one\n\"two\"").font(ui::Font::caption).lineLimit(4).selectable(),
                                ui::Spacer(), ui::ProgressView()}),
                    ui::Group(), ui::Group({ui::Divider()}),
                    ui::Label("Sign out", "rectangle.portrait.and.arrow.right"),
                    ui::Form({ui::Section("Setup", {ui::Text("Not run").foreground(ui::Color::secondary).bold()})}),
                    ui::TabView({ui::Tab("General", "gearshape", ui::Text("x"))})})
            .width(340)
            .padding(12));
    // Newlines and quotes in a text are escaped, so a node takes one line. Groups have no line of
    // their own: the empty one vanishes, and the other leaves its divider at the stack's own
    // indent. ProgressView shows size=small without any modifier.
    EXPECT_EQ(ui::dump(tree),
              "menuBarExtra \"Vellumar\" symbol=cloud style=window\n"
              "  vstack alignment=leading spacing=8 width=340 padding=12\n"
              "    hstack alignment=center spacing=6\n"
              "      image symbol=exclamationmark.triangle foreground=orange\n"
              "      text \"Line one\\n\\\"two\\\"\" font=caption lineLimit=4 selectable=true\n"
              "      spacer\n"
              "      progress size=small\n"
              "    divider\n"
              "    label \"Sign out\" symbol=rectangle.portrait.and.arrow.right\n"
              "    form\n"
              "      section \"Setup\"\n"
              "        text \"Not run\" foreground=secondary bold=true\n"
              "    tabView\n"
              "      tab \"General\" symbol=gearshape\n"
              "        text \"x\"\n");
    // The content is an empty group, so only the window's own line remains.
    EXPECT_EQ(ui::dump(ui::Window("Pools", "ai-accounts", 640, 480, ui::Group())),
              "window \"Pools\" id=\"ai-accounts\" defaultSize=640x480\n");
}

TEST(Dump, ShapesBarsSegmentsAndTheirModifiersAreOneLineEachWithTheirState) {
    using ui::Color;
    // The second Segments has no entries and leaves no line in the expected text, while segment b
    // with fraction 0 keeps its line: an empty bar vanishes, an empty segment does not.
    auto tree = ui::VStack(
        ui::Alignment::leading, 8,
        {ui::HStack(ui::Alignment::center, 6,
                    {ui::Circle().fill(Color::green).frame(7, 7),
                     ui::Capsule().fill(Color::secondary, 0.2).stroke(Color::accent, 1.5).fullWidthFrame(6),
                     ui::RoundedRectangle(8).fill(Color::quaternary, 0.45).frame(20, 10)})
             .equalWidths(),
         ui::Text("62% left").font(ui::Font::callout).weight(ui::Weight::medium).monospacedDigits(),
         ui::Text("Claude").font(ui::Font::title2).weight(ui::Weight::semibold).foreground(Color::primary),
         ui::Text("Pools").font(ui::Font::largeTitle).foreground(Color::white).opacity(0.5),
         ui::Image("star.fill").fontSize(8).foreground(Color::accent).help("Chat Hub \"account\""),
         ui::Button("Set up…", [] {}).buttonStyle(ui::ButtonStyle::borderedProminent).controlSize(ui::ControlSize::small),
         ui::Button("Sign in", [] {}).buttonStyle(ui::ButtonStyle::bordered).controlSize(ui::ControlSize::mini),
         ui::Button("Pause", [] {}).buttonStyle(ui::ButtonStyle::borderless).fillWidth(),
         ui::Button("Dot", [] {}).buttonStyle(ui::ButtonStyle::plain),
         ui::ProgressBar(40, 100).tint(Color::orange).scaleY(0.7),
         ui::Segments(6, 4, {{"a", 0.21, Color::green}, {"b", 0, Color::purple}}),
         ui::Segments(6, 4, {}),
         ui::Text("card")
             .padding(ui::Edges::horizontal, 10)
             .padding(ui::Edges::vertical, 4)
             .background(Color::red, 0.1, 6)
             .border(Color::secondary, 1, 1, 8)});
    EXPECT_EQ(ui::dump(tree),
              "vstack alignment=leading spacing=8\n"
              "  hstack alignment=center spacing=6 equalWidths=true\n"
              "    shape shape=circle fill=green frame=7x7\n"
              "    shape shape=capsule fill=secondary@0.2 stroke=accent/1.5 frame=fullx6\n"
              "    shape shape=roundedRectangle radius=8 fill=quaternary@0.45 frame=20x10\n"
              "  text \"62% left\" font=callout weight=medium monospacedDigits=true\n"
              "  text \"Claude\" font=title2 weight=semibold foreground=primary\n"
              "  text \"Pools\" font=largeTitle foreground=white opacity=0.5\n"
              "  image symbol=star.fill fontSize=8 foreground=accent help=\"Chat Hub \\\"account\\\"\"\n"
              "  button \"Set up…\" buttonStyle=borderedProminent controlSize=small\n"
              "  button \"Sign in\" buttonStyle=bordered controlSize=mini\n"
              "  button \"Pause\" buttonStyle=borderless fillWidth=true\n"
              "  button \"Dot\" buttonStyle=plain\n"
              "  progress style=bar value=40 total=100 tint=orange scaleY=0.7\n"
              "  segments height=6 spacing=4\n"
              "    segment id=\"a\" fraction=0.21 color=green\n"
              "    segment id=\"b\" fraction=0 color=purple\n"
              "  text \"card\" paddingHorizontal=10 paddingVertical=4 background=red@0.1/6 border=secondary/1/8\n");
    // A segments bar without segments is nothing, like an empty group.
    EXPECT_EQ(ui::dump(ui::Segments(6, 4, {})), "");
    // isEmpty has to agree with the dump, which writes nothing for this node.
    EXPECT_TRUE(ui::isEmpty(ui::Segments(6, 4, {})));
}

TEST(Dump, BarsAndSegmentsHoldTheirValuesClamped) {
    struct Case {
        double value, total;
        std::string shown;
    };
    // The value is held between 0 and the total: 255 of 100 becomes 100, -3 becomes 0, and 62.5
    // passes unchanged. A total of 0 is accepted and shows 0 of 0.
    for (const Case& c : {Case{255, 100, "value=100 total=100"}, Case{-3, 100, "value=0 total=100"},
                          Case{62.5, 100, "value=62.5 total=100"}, Case{0, 0, "value=0 total=0"}}) {
        EXPECT_EQ(ui::dump(ui::ProgressBar(c.value, c.total)), "progress style=bar " + c.shown + "\n") << c.value;
    }
    // A fraction is held between 0 and 1: 1.7 becomes 1 and -0.4 becomes 0.
    EXPECT_EQ(ui::dump(ui::Segments(6, 4, {{"over", 1.7, ui::Color::cyan}, {"under", -0.4, ui::Color::pink}})),
              "segments height=6 spacing=4\n"
              "  segment id=\"over\" fraction=1 color=cyan\n"
              "  segment id=\"under\" fraction=0 color=pink\n");
}

TEST(Query, FindsAndClicksStyledButtonsByTitle) {
    std::vector<std::string> clicked;
    // The buttons sit at different depths and carry different styles and widths; neither may
    // change how they are found by title.
    auto tree = ui::VStack(ui::Alignment::leading, 8,
                           {ui::Segments(6, 4, {{"a", 0.5, ui::Color::green}}),
                            ui::HStack(ui::Alignment::center, 6,
                                       {ui::Button("Copy Chat Link", [&] { clicked.push_back("copy"); })
                                            .controlSize(ui::ControlSize::small)
                                            .fillWidth(),
                                        ui::Button("+ Add Account", [&] { clicked.push_back("add"); })
                                            .buttonStyle(ui::ButtonStyle::borderedProminent)})
                                .equalWidths(),
                            ui::Button("Resume", [&] { clicked.push_back("resume"); })
                                .buttonStyle(ui::ButtonStyle::borderless)
                                .disabledIf(true)});
    ui::click(*ui::findText(tree, "+ Add Account"));
    ui::click(*ui::find(tree, ui::Kind::button, "Copy Chat Link"));
    // The lookup does find the disabled button; it is the click that refuses it, and "resume" is
    // not logged.
    EXPECT_THROW(ui::click(*ui::findText(tree, "Resume")), std::logic_error);
    // The order is that of the clicks, not of the tree, where Copy Chat Link comes first.
    EXPECT_EQ(clicked, (std::vector<std::string>{"add", "copy"}));
    // Segments are nodes with an identity of their own, and their properties are read as text.
    EXPECT_EQ(*ui::findIdentity(tree, "a")->property("fraction"), "0.5");
}

namespace {
// Both values can ask for a sheet at the same time, which lets the test check which of the two is
// presented.
struct Sheets {
    explicit Sheets(dispatch::QueuePtr main) : observable(std::move(main)) {}
    ui::Observable observable;
    ui::Published<std::string> name{observable, ""};  // the sheet shown; "": none
    ui::Published<bool> signedIn{observable, false};  // a second sheet too
};
}  // namespace

TEST(Host, ASheetIsPresentedWhileABuildHoldsItAndItsViewStateLastsOnePresentation) {
    dispatch::VirtualDispatcher dispatcher;
    Sheets account(dispatcher.main());
    std::vector<std::string> log;
    ui::Host host(dispatcher.main(), {&account.observable}, {}, [&](ui::BuildContext& context) {
        ui::Node window = ui::VStack(ui::Alignment::leading, 8, {ui::Text("Window")});
        if (!account.name->empty()) {
            // A copy of the id, which the disappear action captures by value: that action runs
            // once name has already changed, so reading name there would log the wrong sheet.
            const std::string id = "sheet-" + account.name.get();
            // step refers into the host's view state, and the button goes on using that reference
            // after the build. The state lasts as long as the sheet is presented, so this button
            // must not be clicked once its sheet is gone.
            int& step = context.state.of<int>(id + "/step", [] { return 1; });
            // sheet changes window in place. The returned value is dropped, and window itself, now
            // holding the sheet, is used further and returned.
            std::move(window).sheet(
                id,
                ui::Button("Step " + std::to_string(step), [&step] { ++step; }).whenDisappearing([&log, id] {
                    log.push_back("gone " + id);
                }),
                [&] {
                    log.push_back("dismissed");
                    account.name = "";
                });
        }
        // Added after the named sheet, so it comes later in tree order and is presented only when
        // name is empty.
        if (account.signedIn) std::move(window).sheet("second", ui::Text("Second"), [] {});
        return window;
    });
    // name starts out empty and signedIn false, so the first build holds no sheet.
    EXPECT_EQ(host.presentedSheet(), nullptr);
    account.name = "a";
    dispatcher.runUntilIdle();
    ASSERT_NE(host.presentedSheet(), nullptr);
    EXPECT_EQ(ui::dump(host.tree()),
              "vstack alignment=leading spacing=8\n"
              "  text \"Window\"\n"
              "  sheet id=\"sheet-a\"\n"
              "    button \"Step 1\"\n");
    // The click raises step to 2 but triggers no build, since step belongs to no observed model.
    // The explicit rebuild is what makes the new title appear.
    ui::click(*ui::findText(*host.presentedSheet(), "Step 1"));
    host.rebuild();
    EXPECT_NE(ui::findText(*host.presentedSheet(), "Step 2"), nullptr);  // kept while presented
    EXPECT_TRUE(log.empty());

    // Escape: the dismissal writes the flag back; the sheet goes, its disappear action runs, its state goes.
    ui::dismiss(*host.presentedSheet());
    // dismiss only ran the callback, which emptied name. The sheet itself goes in the build made
    // here, and its disappear action runs then, which is why "dismissed" comes before "gone
    // sheet-a".
    dispatcher.runUntilIdle();
    EXPECT_EQ(host.presentedSheet(), nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"dismissed", "gone sheet-a"}));
    account.name = "a";
    dispatcher.runUntilIdle();
    EXPECT_NE(ui::findText(*host.presentedSheet(), "Step 1"), nullptr);  // a new presentation starts afresh

    // Another identity is another presentation; one sheet at a time, the first in tree order.
    account.signedIn = true;
    // Both changes fall into one turn. The new build holds sheet-b instead of sheet-a, so sheet-a
    // ends, sheet-b is presented, and second waits behind it.
    account.name = "b";
    dispatcher.runUntilIdle();
    EXPECT_EQ(host.presentedSheet()->identity, "sheet-b");
    EXPECT_EQ(log.back(), "gone sheet-a");
    // name is emptied directly here, not through dismiss. sheet-b still runs its disappear action,
    // and second, asked for since the previous turn, takes its place.
    account.name = "";
    dispatcher.runUntilIdle();
    EXPECT_EQ(host.presentedSheet()->identity, "second");
    EXPECT_EQ(log.back(), "gone sheet-b");
}

TEST(Host, AWatchedValueRunsItsActionOnceLaterWhenItDiffersFromTheLastBuild) {
    dispatch::VirtualDispatcher dispatcher;
    // Declared before value, which is constructed with it, and before the host, which observes it.
    ui::Observable model(dispatcher.main());
    ui::Published<int> value{model, 1};
    std::vector<std::string> ran;
    int viewValue = 0;  // view state, changed by the action
    ui::Host host(dispatcher.main(), {&model}, {}, [&](ui::BuildContext& context) {
        // Each watch has a key and a text. The text is compared with the one the last build gave,
        // so a value has to be turned into a string that differs whenever the value does.
        return ui::Text(std::to_string(value.get()) + "/" + std::to_string(viewValue))
            .onChangeOf("value", std::to_string(value.get()), [&] {
                ran.push_back("value " + std::to_string(value.get()));
                viewValue = value.get();
                // viewValue is a plain variable that no observable covers, so the action has to
                // ask for a build itself. Without this call the tree would stay at "2/0" and the
                // "view" watch would not run.
                context.stateChanged();
            })
            .onChangeOf("view", std::to_string(viewValue), [&] { ran.push_back("view " + std::to_string(viewValue)); });
    });
    dispatcher.runUntilIdle();
    EXPECT_TRUE(ran.empty());  // the first build has nothing to compare with
    // A build in which both texts are the same as before, "1" and "0", must not run either action.
    host.rebuild();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(ran.empty());  // unchanged
    // The build for this change shows "2/0" and runs the "value" action, which sets viewValue to
    // 2. The build after that shows "2/2" and runs the "view" action.
    value = 2;
    dispatcher.runUntilIdle();
    // The model's change ran its action after the build; the view state it changed built again and ran the
    // second watch's.
    EXPECT_EQ(ran, (std::vector<std::string>{"value 2", "view 2"}));
    EXPECT_EQ(ui::dump(host.tree()), "text \"2/2\"\n");
    value = 2;  // assigned, not changed
    dispatcher.runUntilIdle();
    EXPECT_EQ(ran.size(), 2u);
}

TEST(Query, FormControlsAreWorkedAsAUserWould) {
    std::vector<std::string> calls;
    auto steps = [&](std::int64_t v) { calls.push_back("step " + std::to_string(v)); };
    // Every control reports to calls, so the list at the end shows which actions reached a
    // callback and which were refused or had no effect.
    auto tree = ui::VStack(
        ui::Alignment::leading, 0,
        {ui::TextField("Name", "box", [&](const std::string& t) { calls.push_back("type " + t); }).bordered(),
         ui::Stepper("Cores", ui::Text("Cores"), 4, 1, 6, 1, steps),
         ui::Stepper("Disk", ui::Text("Disk"), 400, 10, 200, 10, steps),
         ui::Stepper("Low", ui::Text("Low"), 0, 10, 200, 10, steps),
         ui::Stepper("Fixed", ui::Text("Fixed"), 1, 1, 1, 1, steps),
         ui::Picker("Priority", "b", {{"a", "Alpha"}, {"b", "Beta"}}, [&](const std::string& t) { calls.push_back("pick " + t); }),
         ui::DisclosureGroup("Logs", false, [&](bool on) { calls.push_back(on ? "expand" : "collapse"); }, ui::Text("hidden")),
         ui::TextField("Off", "", [&](const std::string&) { calls.push_back("never"); }).disabledIf(true)});
    auto& root = tree;
    ui::type(*ui::findText(root, "Name"), "lab");
    ui::type(*ui::findText(root, "Name"), "box");  // the text it holds: no edit
    // A step is held within the range. Disk holds 400 in a range of 10 to 200, so up (410) and
    // down (390) both give 200; Low holds 0, so down (-10) and up (10) both give 10. Fixed can
    // only be 1, so a step would change nothing and there is no next value.
    const struct {
        const char* stepper;
        bool up;
        std::optional<std::int64_t> next;
    } cases[] = {{"Cores", true, 5},  {"Cores", false, 3}, {"Disk", true, 200}, {"Disk", false, 200},
                 {"Low", false, 10},  {"Low", true, 10},   {"Fixed", true, {}}, {"Fixed", false, {}}};
    for (const auto& c : cases)
        EXPECT_EQ(ui::steppedValue(*ui::find(root, ui::Kind::stepper, c.stepper), c.up), c.next) << c.stepper << c.up;
    ui::step(*ui::find(root, ui::Kind::stepper, "Disk"), true);
    // With no next value the callback is not called, so calls gets a single step entry, the 200
    // from Disk.
    ui::step(*ui::find(root, ui::Kind::stepper, "Fixed"), true);
    ui::pick(*ui::find(root, ui::Kind::picker, "Priority"), "a");
    // "z" is not among the options. pick throws before the callback runs, so only "pick a" is
    // logged.
    EXPECT_THROW(ui::pick(*ui::find(root, ui::Kind::picker, "Priority"), "z"), std::logic_error);
    // This only calls the callback. No host rebuilds this tree, so the group is still collapsed
    // when the last check looks for its content.
    ui::setExpanded(*ui::find(root, ui::Kind::disclosureGroup, "Logs"), true);
    EXPECT_THROW(ui::type(*ui::find(root, ui::Kind::textField, "Off"), "x"), std::logic_error);
    // Name is a text field, not a stepper: working a control of the wrong kind throws, like
    // working the disabled field above.
    EXPECT_THROW(ui::step(*ui::find(root, ui::Kind::textField, "Name"), true), std::logic_error);
    EXPECT_EQ(calls, (std::vector<std::string>{"type lab", "step 200", "pick a", "expand"}));
    EXPECT_EQ(ui::find(root, ui::Kind::text, "hidden"), nullptr);  // a collapsed group holds no content
}

TEST(Dump, ShowsTheFormControlsAndTheTextStyles) {
    // Nests each form control in one tree, with callbacks that do nothing, because a dump reads
    // the nodes without running their actions.
    auto tree = ui::Form({ui::Section(
                              "Runner",
                              {ui::TextField("Prefix", "box \"one\"", [](const std::string&) {}).bordered(),
                               ui::Stepper("CPU", ui::HStack(ui::Alignment::center, 8, {ui::Text("CPU"), ui::Spacer()}), 2,
                                           1, 6, 1, [](std::int64_t) {}),
                               ui::Picker("Priority", "utility", {{"background", "Background"}, {"utility", "Utility"}},
                                          [](const std::string&) {}),
                               ui::DisclosureGroup("Logs", true, [](bool) {},
                                                   ui::ScrollView(ui::Text("a\nb").font(ui::Font::monospaced, 10))
                                                       .showsIndicators()
                                                       .height(90)
                                                       .padding(6)
                                                       .textBackground(6)),
                               ui::Text("t").font(ui::Font::callout).medium().foreground(ui::Color::tertiary),
                               ui::Button("Manage", [] {}).small(), ui::Button("Remove", [] {}).destructive()})})
                    .grouped()
                    .width(580)
                    .height(640);
    // A stepper's label and a picker's options are child nodes, and the options carry their values
    // as ids. An expanded group shows its content below it. One modifier may write two properties:
    // textBackground(6) gives a background and a corner radius. small() writes size, whereas
    // controlSize writes controlSize, so the two are told apart in a dump.
    EXPECT_EQ(ui::dump(tree),
              "form style=grouped width=580 height=640\n"
              "  section \"Runner\"\n"
              "    textField \"Prefix\" value=\"box \\\"one\\\"\" style=roundedBorder\n"
              "    stepper \"CPU\" value=2 range=1...6 step=1\n"
              "      hstack alignment=center spacing=8\n"
              "        text \"CPU\"\n"
              "        spacer\n"
              "    picker \"Priority\" value=\"utility\"\n"
              "      text \"Background\" id=\"background\"\n"
              "      text \"Utility\" id=\"utility\"\n"
              "    disclosureGroup \"Logs\" expanded\n"
              "      scrollView indicators=true height=90 padding=6 background=textBackground cornerRadius=6\n"
              "        text \"a\\nb\" font=monospaced fontSize=10\n"
              "    text \"t\" font=callout weight=medium foreground=tertiary\n"
              "    button \"Manage\" size=small\n"
              "    button \"Remove\" role=destructive\n");
}
