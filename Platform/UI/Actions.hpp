#pragma once
// What controls ask of the platform: the pasteboard, opening a URL, bringing the application to the front,
// quitting, and the place where login items are allowed. URLs and that place go through the workspace; the
// rest belongs to the renderer's application object, or to RecordingApplication in tests.

#include <string>
#include <vector>

#include "Platform/Workspace/Workspace.hpp"

namespace platform::ui {

class Application {
public:
    virtual ~Application() = default;
    virtual void clearPasteboard() = 0;
    virtual void setPasteboardString(const std::string& text) = 0;
    virtual void activate() = 0;
    virtual void terminate() = 0;
};

class PlatformActions {
public:
    PlatformActions(workspace::Workspace& workspace, Application& application)
        : workspace_(workspace), application_(application) {}

    // Clears the pasteboard, then puts text there.
    void copy(const std::string& text) {
        application_.clearPasteboard();
        application_.setPasteboardString(text);
    }
    bool openURL(const std::string& url) { return workspace_.open(url); }
    bool openSettingsPane() { return workspace_.openLoginItemsSettings(); }
    void activate() { application_.activate(); }
    void terminate() { application_.terminate(); }

private:
    workspace::Workspace& workspace_;
    Application& application_;
};

// Records each call as one line: "clearPasteboard", "setPasteboardString <text>", "activate", "terminate".
class RecordingApplication final : public Application {
public:
    void clearPasteboard() override {
        calls.push_back("clearPasteboard");
        pasteboard.clear();
    }
    void setPasteboardString(const std::string& text) override {
        calls.push_back("setPasteboardString " + text);
        pasteboard = text;
    }
    void activate() override { calls.push_back("activate"); }
    void terminate() override { calls.push_back("terminate"); }

    std::vector<std::string> calls;
    std::string pasteboard;
};

}  // namespace platform::ui
