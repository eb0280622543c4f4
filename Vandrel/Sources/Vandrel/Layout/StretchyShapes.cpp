#include "Vandrel/Layout/Layout.h"

#include <algorithm>
#include <cmath>

namespace vandrel {
namespace {

using P = PathCommand;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

} // namespace

PathCommands horizBracePath(double w, double h, bool over) {
    double h2 = w / 2, e = over ? -0.6 * h : 0.6 * h, tip = over ? -h : h;
    return {P::moveTo(0, 0),          P::quadTo(0, e, 0.4 * h2, e), P::lineTo(h2 - 0.05, e), P::lineTo(h2, tip),
            P::lineTo(h2 + 0.05, e), P::lineTo(w - 0.4 * h2, e),   P::quadTo(w, e, w, 0)};
}

PathCommands stretchyAccentPath(std::string_view label, double w, double h) {
    const double c = -h / 2, d = 0.35 * h;
    auto leftHead = [&](PathCommands& p, double y) {
        p.push_back(P::moveTo(d, y - d));
        p.push_back(P::lineTo(0, y));
        p.push_back(P::lineTo(d, y + d));
    };
    auto rightHead = [&](PathCommands& p, double y) {
        p.push_back(P::moveTo(w - d, y - d));
        p.push_back(P::lineTo(w, y));
        p.push_back(P::lineTo(w - d, y + d));
    };
    auto shaft = [&](PathCommands& p, double y) {
        p.push_back(P::moveTo(0, y));
        p.push_back(P::lineTo(w, y));
    };
    PathCommands p;
    if (label == "\\overleftarrow" || label == "\\underleftarrow" || label == "\\xleftarrow" || label == "\\xLeftarrow") {
        leftHead(p, c);
        shaft(p, c);
    } else if (label == "\\overleftrightarrow" || label == "\\underleftrightarrow" || label == "\\xleftrightarrow" ||
               label == "\\xLeftrightarrow") {
        leftHead(p, c);
        shaft(p, c);
        rightHead(p, c);
    } else if (label == "\\xlongequal") {
        shaft(p, c - 0.04);
        shaft(p, c + 0.04);
    } else if (label == "\\xhookleftarrow") {
        leftHead(p, c);
        shaft(p, c);
        p.push_back(P::quadTo(w + d, c, w + d, c + d));
    } else if (label == "\\xhookrightarrow") {
        p.push_back(P::moveTo(-d, c - d));
        p.push_back(P::quadTo(-d, c, 0, c));
        p.push_back(P::lineTo(w, c));
        rightHead(p, c);
    } else if (label == "\\xrightharpoonup" || label == "\\xleftharpoonup" || label == "\\xrightharpoondown" ||
               label == "\\xleftharpoondown") {
        double barb = contains(label, "up") ? -d : d;
        if (contains(label, "right")) {
            shaft(p, c);
            p.push_back(P::moveTo(w - d, c + barb));
            p.push_back(P::lineTo(w, c));
        } else {
            p.push_back(P::moveTo(d, c + barb));
            p.push_back(P::lineTo(0, c));
            p.push_back(P::lineTo(w, c));
        }
    } else if (label == "\\xrightleftharpoons" || label == "\\xleftrightharpoons") {
        shaft(p, c - 0.06);
        p.push_back(P::moveTo(w - d, c - 0.06 - d));
        p.push_back(P::lineTo(w, c - 0.06));
        p.push_back(P::moveTo(w, c + 0.06));
        p.push_back(P::lineTo(0, c + 0.06));
        p.push_back(P::moveTo(d, c + 0.06 + d));
        p.push_back(P::lineTo(0, c + 0.06));
    } else if (label == "\\xtofrom" || label == "\\xrightleftarrows") {
        // Two full arrows, their heads kept apart so the pair reads as two arrows.
        const double s = 0.09, e = 0.07;
        p.push_back(P::moveTo(0, c - s));
        p.push_back(P::lineTo(w, c - s));
        p.push_back(P::moveTo(w - e, c - s - e));
        p.push_back(P::lineTo(w, c - s));
        p.push_back(P::lineTo(w - e, c - s + e));
        p.push_back(P::moveTo(w, c + s));
        p.push_back(P::lineTo(0, c + s));
        p.push_back(P::moveTo(e, c + s - e));
        p.push_back(P::lineTo(0, c + s));
        p.push_back(P::lineTo(e, c + s + e));
    } else if (label == "\\xrightequilibrium" || label == "\\xleftequilibrium") {
        // Harpoons of unequal length: the long one shows the side the equilibrium lies on.
        const bool right = label == "\\xrightequilibrium";
        const double s = 0.06, x0 = 0.2 * w, x1 = 0.8 * w;
        const double top0 = right ? 0 : x0, top1 = right ? w : x1;
        const double bot0 = right ? x0 : 0, bot1 = right ? x1 : w;
        p.push_back(P::moveTo(top0, c - s));
        p.push_back(P::lineTo(top1, c - s));
        p.push_back(P::moveTo(top1 - d, c - s - d));
        p.push_back(P::lineTo(top1, c - s));
        p.push_back(P::moveTo(bot1, c + s));
        p.push_back(P::lineTo(bot0, c + s));
        p.push_back(P::moveTo(bot0 + d, c + s + d));
        p.push_back(P::lineTo(bot0, c + s));
    } else if (label == "\\overlinesegment" || label == "\\underlinesegment") {
        shaft(p, c);
    } else {
        shaft(p, c);
        rightHead(p, c);
    }
    return p;
}

} // namespace vandrel
