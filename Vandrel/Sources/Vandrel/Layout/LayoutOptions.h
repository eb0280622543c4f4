#pragma once

#include "Vandrel/Font/FontId.h"
#include "Vandrel/Types/Color.h"
#include "Vandrel/Types/MathStyle.h"

#include <cstdint>
#include <optional>

namespace vandrel {

/// Settings handed down the layout recursion, copied freely.
struct LayoutOptions {
    MathStyle style = MathStyle::display;
    Color color = Color::black();
    std::optional<double> alignRelationSpacing;  ///< mu cap around relations
    std::optional<double> leftrightDelimHeight;  ///< height of \middle delimiters
    double interGlyphKernEm = 0;
    int layoutDepth = 0;
    uintptr_t stackFloor = 0;  ///< lowest stack address layout may reach; 0 = not set
    int middlePassDepth = 0;

    const MathConstants& metrics() const { return MathConstants::forSize(sizeIndex(style)); }
    double sizeMultiplier() const { return vandrel::sizeMultiplier(style); }
    LayoutOptions withColor(Color c) const { auto o = *this; o.color = c; return o; }
    LayoutOptions withStyle(MathStyle s) const { auto o = *this; o.style = s; return o; }
    LayoutOptions withInterGlyphKernEm(double k) const { auto o = *this; o.interGlyphKernEm = k; return o; }
};

/// The calling thread's lowest stack address plus a reserve, for the recursion guards.
uintptr_t stackFloorForCurrentThread(size_t reserve = 0x8000);
/// True while the caller's frame lies strictly above the floor (a zero floor never trips).
bool stackAboveFloor(uintptr_t floor);

} // namespace vandrel
