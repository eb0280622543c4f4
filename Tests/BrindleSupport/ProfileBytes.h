#pragma once

// The bytes of an ICC profile made with Little CMS, for the colour tests and the fuzz target's
// seeds. The profile is closed.

#include <lcms2.h>

#include <string>

namespace brindle::testing {

inline std::string profileBytes(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::string out(size, '\0');
    cmsSaveProfileToMem(profile, out.data(), &size);
    cmsCloseProfile(profile);
    return out;
}

} // namespace brindle::testing
