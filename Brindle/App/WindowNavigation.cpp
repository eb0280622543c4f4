/*
 * Keeps the page history as two stacks and turns routes into names and back. Going back moves the
 * top page of the path onto the forward stack, going forward moves it back again, and pushing a
 * different page drops the forward pages. Listeners are told only after both stacks are in their
 * final state, and a call that alters nothing returns before that.
 */
#include "App/WindowNavigation.h"

namespace brindle {

std::string AppRoute::name() const {
    switch (kind) {
    case Kind::settings: return "settings";
    case Kind::models: return "models";
    case Kind::modelFamily: return "modelFamily:" + familyID;
    }
    return {};
}

std::optional<AppRoute> AppRoute::fromName(const std::string& name) {
    if (name == "settings") return settings();
    if (name == "models") return models();
    static const std::string family = "modelFamily:";
    // Everything after the first colon is the ID, unchecked: "modelFamily:a:b" gives "a:b", and
    // "modelFamily:" gives an empty ID.
    if (name.compare(0, family.size(), family) == 0) return modelFamily(name.substr(family.size()));
    return std::nullopt;
}

void WindowNavigation::changed() {
    if (onChange) onChange();
}

void WindowNavigation::push(const AppRoute& route) {
    if (!path_.empty() && path_.back() == route) return;
    path_.push_back(route);
    forwardStack_.clear();
    changed();
}

void WindowNavigation::goBack() {
    if (path_.empty()) return;
    forwardStack_.push_back(std::move(path_.back()));
    path_.pop_back();
    changed();
}

void WindowNavigation::goForward() {
    if (forwardStack_.empty()) return;
    path_.push_back(std::move(forwardStack_.back()));
    forwardStack_.pop_back();
    changed();
}

void WindowNavigation::goHome() {
    if (path_.empty() && forwardStack_.empty()) return;
    path_.clear();
    forwardStack_.clear();
    changed();
}

// Unlike push, this leaves the forward pages as they are.
void WindowNavigation::setPath(std::vector<AppRoute> path) {
    if (path == path_) return;
    path_ = std::move(path);
    changed();
}

void WindowNavigation::setForwardStack(std::vector<AppRoute> stack) {
    if (stack == forwardStack_) return;
    forwardStack_ = std::move(stack);
    changed();
}

} // namespace brindle
