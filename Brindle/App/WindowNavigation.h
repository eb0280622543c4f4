#pragma once

// The route history of the window's detail pane: the pages pushed over the chat and the pages
// left by going back, so that back and forward work as in a browser.

#include "App/AppRoute.h"

#include <functional>
#include <vector>

namespace brindle {

class WindowNavigation {
public:
    // Pages over the chat; empty means the chat is in front, else the last one is.
    const std::vector<AppRoute>& path() const { return path_; }
    // Pages taken off by going back, the most recently removed last.
    const std::vector<AppRoute>& forwardStack() const { return forwardStack_; }

    // Called after every real change of either array.
    std::function<void()> onChange;

    // Brings a page to the front; pushing the page already in front changes nothing.
    void push(const AppRoute& route);
    void goBack();
    void goForward();
    // Back to the chat with no history.
    void goHome();

    void setPath(std::vector<AppRoute> path);
    void setForwardStack(std::vector<AppRoute> stack);

    bool canGoBack() const { return !path_.empty(); }
    bool canGoForward() const { return !forwardStack_.empty(); }
    const AppRoute* current() const { return path_.empty() ? nullptr : &path_.back(); }

private:
    void changed();

    std::vector<AppRoute> path_;
    std::vector<AppRoute> forwardStack_;
};

} // namespace brindle
