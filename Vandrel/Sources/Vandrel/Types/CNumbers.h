#pragma once

#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace vandrel {

/// Numbers in formulas, colours and path data are written with a decimal point, whatever locale
/// the process runs under: a desktop application takes the user's, and there the decimal
/// separator may be a comma. These read them as the C locale does.
inline locale_t cNumericLocale() {
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
    return c;
}
inline double cStrtod(const char* text, char** end) { return strtod_l(text, end, cNumericLocale()); }
inline float cStrtof(const char* text, char** end) { return strtof_l(text, end, cNumericLocale()); }

} // namespace vandrel
