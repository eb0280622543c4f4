/*
 * Builds leaf boxes and the two stacking containers, and looks up the space between neighbouring
 * atoms. The stackers measure their children before moving them into the payload, so a parent's
 * extents are fixed at construction. Spacing is indexed by class number, and mathClassFromRaw
 * admits just the numbers the table has rows for.
 */
#include "Vandrel/Layout/LayoutBox.h"

#include <algorithm>

namespace vandrel {

LayoutBox LayoutBox::rule(double width, double height, double depth, double thickness, double raise, Color color) {
    return make(BoxKind::rule, content::Rule{thickness, raise}, width, height, depth, color);
}

LayoutBox LayoutBox::glyph(FontId font, uint32_t charCode, double width, double height, double depth, Color color) {
    return make(BoxKind::glyph, content::Glyph{font, charCode}, width, height, depth, color);
}

LayoutBox makeHBox(std::vector<LayoutBox> children) {
    double w = 0, h = 0, d = 0;
    // Height and depth start at 0, so an hbox reports neither as negative; a negative kern does
    // shrink the width.
    for (const auto& c : children) {
        w += c.width;
        h = std::max(h, c.height);
        d = std::max(d, c.depth);
    }
    return LayoutBox::make(BoxKind::hbox, content::HBox{std::move(children)}, w, h, d, Color::black());
}

LayoutBox makeVBox(std::vector<VBoxChild> children) {
    if (children.empty()) return LayoutBox::empty();
    double w = 0, h = 0;
    for (const auto& c : children) {
        if (c.box) {
            w = std::max(w, c.box->width);
            h += c.box->height + c.box->depth;
        } else {
            h += c.kern;
        }
    }
    // The whole stack counts as height: boxes of 1 + 0.2 and 0.5 + 0 around a kern of 0.3 give
    // height 2, depth 0.
    return LayoutBox::make(BoxKind::vbox, content::VBox{std::move(children)}, w, h, 0, Color::black());
}

std::optional<MathClass> mathClassFromRaw(int raw) {
    if (raw < 0 || raw > 7) return std::nullopt;
    return MathClass(raw);
}

int atomSpacingMu(MathClass left, MathClass right, bool tight) {
    static constexpr int kNormal[8][8] = {
        {0, 3, 4, 5, 0, 0, 0, 3}, {3, 4, 0, 5, 0, 0, 0, 3}, {4, 4, 0, 0, 4, 0, 0, 4}, {5, 5, 0, 0, 5, 0, 0, 5},
        {0, 0, 0, 0, 0, 0, 0, 0}, {0, 3, 4, 5, 0, 0, 0, 3}, {3, 3, 0, 5, 3, 3, 3, 3}, {3, 3, 4, 5, 3, 0, 3, 3}};
    int l = int(left), r = int(right);
    if (!tight) return kNormal[l][r];
    using M = MathClass;
    // Five pairs keep their space when tight: ord then op stays 3, while ord then rel drops from 5
    // to 0.
    bool thin = (left == M::ord && right == M::op) || (left == M::op && right == M::ord) ||
                (left == M::op && right == M::op) || (left == M::close && right == M::op) ||
                (left == M::inner && right == M::op);
    return thin ? 3 : 0;
}

} // namespace vandrel
