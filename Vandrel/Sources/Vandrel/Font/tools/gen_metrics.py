#!/usr/bin/env python3
"""Generates MetricsData.inc: glyph metrics of the engine's fonts, read from TeX's own .tfm files.

Each engine font (Main-Regular, Math-Italic, Size1-Regular, ...) is assembled from one or more
Computer Modern / AMS / Euler fonts; every row records the Unicode code point, the metrics in em,
and where the renderer finds the glyph (Type 1 file stem, position in the font's encoding, and a
vertical shift in em for the size fonts, whose glyphs are re-centred on the math axis).

Usage: gen_metrics.py [TEXMF_DIST] > MetricsData.inc
"""
import os, struct, sys

TEXMF = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/texlive/texmf-dist"
AXIS = 0.25

def find_tfm(stem):
    for root, _, files in os.walk(os.path.join(TEXMF, "fonts/tfm/public")):
        if stem + ".tfm" in files:
            return os.path.join(root, stem + ".tfm")
    raise SystemExit("missing " + stem + ".tfm")

class Tfm:
    def __init__(self, stem):
        data = open(find_tfm(stem), "rb").read()
        lf, lh, bc, ec, nw, nh, nd, ni, nl, nk, ne, np_ = struct.unpack(">12H", data[:24])
        words = [struct.unpack(">I", data[i:i + 4])[0] for i in range(24, len(data), 4)]
        pos = lh
        self.bc, self.ec = bc, ec
        self.info = words[pos:pos + ec - bc + 1]; pos += ec - bc + 1
        fix = lambda w: struct.unpack(">i", struct.pack(">I", w))[0] / float(1 << 20)
        self.width = [fix(w) for w in words[pos:pos + nw]]; pos += nw
        self.height = [fix(w) for w in words[pos:pos + nh]]; pos += nh
        self.depth = [fix(w) for w in words[pos:pos + nd]]; pos += nd
        self.italic = [fix(w) for w in words[pos:pos + ni]]; pos += ni
        self.ligkern = words[pos:pos + nl]; pos += nl
        self.kern = [fix(w) for w in words[pos:pos + nk]]; pos += nk
        self.exten = words[pos:pos + ne]; pos += ne

    def has(self, c):
        return self.bc <= c <= self.ec and (self.info[c - self.bc] >> 24) != 0

    def metrics(self, c):
        w = self.info[c - self.bc]
        return dict(width=self.width[w >> 24], height=self.height[(w >> 20) & 15],
                    depth=self.depth[(w >> 16) & 15], italic=self.italic[(w >> 10) & 63])

    def tag(self, c):
        w = self.info[c - self.bc]
        return (w >> 8) & 3, w & 255

    def kern_with(self, c, nxt):
        tag, rem = self.tag(c)
        if tag != 1:
            return 0.0
        i = rem
        first = self.ligkern[i]
        if (first >> 24) > 128:
            i = 256 * ((first >> 8) & 255) + (first & 255)
        while True:
            w = self.ligkern[i]
            skip, nc, op, r = w >> 24, (w >> 16) & 255, (w >> 8) & 255, w & 255
            if nc == nxt and skip <= 128 and op >= 128:
                return self.kern[256 * (op - 128) + r]
            if skip >= 128:
                return 0.0
            i += skip + 1

    def ligkern_steps(self, c):
        """The steps of a character's ligature/kern program: (next char, kern or None, ligature or None)."""
        if not self.has(c):
            return
        tag, rem = self.tag(c)
        if tag != 1:
            return
        i = rem
        first = self.ligkern[i]
        if (first >> 24) > 128:
            i = 256 * ((first >> 8) & 255) + (first & 255)
        seen = set()
        while True:
            w = self.ligkern[i]
            skip, nc, op, r = w >> 24, (w >> 16) & 255, (w >> 8) & 255, w & 255
            if skip <= 128 and nc not in seen:  # the first instruction for a pair is the one TeX obeys
                seen.add(nc)
                if op >= 128:
                    yield nc, self.kern[256 * (op - 128) + r], None
                elif op == 0:  # a plain ligature: both characters become one
                    yield nc, None, r
            if skip >= 128:
                return
            i += skip + 1

GREEK_CAPS = [0x393, 0x394, 0x398, 0x39B, 0x39E, 0x3A0, 0x3A3, 0x3A5, 0x3A6, 0x3A8, 0x3A9]

def ot1(typewriter=False):
    m = {}
    for i, u in enumerate(GREEK_CAPS):
        m[i] = u
    for c in range(0x21, 0x7F):
        m[c] = c
    if not typewriter:
        m.update({0x0B: 0xFB00, 0x0C: 0xFB01, 0x0D: 0xFB02, 0x0E: 0xFB03, 0x0F: 0xFB04})
        m.update({0x22: 0x201D, 0x27: 0x2019, 0x3C: 0xA1, 0x3E: 0xBF, 0x5C: 0x201C, 0x5E: 0x2C6,
                  0x5F: 0x2D9, 0x60: 0x2018, 0x7B: 0x2013, 0x7C: 0x2014, 0x7D: 0x2DD, 0x7E: 0x2DC,
                  0x7F: 0xA8})
    m.update({0x10: 0x131, 0x11: 0x237, 0x12: 0x2CB, 0x13: 0x2CA, 0x14: 0x2C7, 0x15: 0x2D8,
              0x16: 0xAF, 0x17: 0x2DA, 0x18: 0xB8, 0x19: 0xDF, 0x1A: 0xE6, 0x1B: 0x153,
              0x1C: 0xF8, 0x1D: 0xC6, 0x1E: 0x152, 0x1F: 0xD8})
    return m

GREEK_SMALL = [0x3B1, 0x3B2, 0x3B3, 0x3B4, 0x3F5, 0x3B6, 0x3B7, 0x3B8, 0x3B9, 0x3BA, 0x3BB, 0x3BC,
               0x3BD, 0x3BE, 0x3C0, 0x3C1, 0x3C3, 0x3C4, 0x3C5, 0x3D5, 0x3C7, 0x3C8, 0x3C9, 0x3B5,
               0x3D1, 0x3D6, 0x3F1, 0x3C2, 0x3C6]

def oml():
    m = {}
    for i, u in enumerate(GREEK_CAPS):
        m[i] = u
    for i, u in enumerate(GREEK_SMALL):
        m[0x0B + i] = u
    m.update({0x28: 0x21BC, 0x29: 0x21BD, 0x2A: 0x21C0, 0x2B: 0x21C1, 0x2E: 0x25B9, 0x2F: 0x25C3,
              0x3A: 0x2E, 0x3B: 0x2C, 0x3C: 0x3C, 0x3D: 0x2F, 0x3E: 0x3E, 0x3F: 0x22C6, 0x40: 0x2202,
              0x5B: 0x266D, 0x5C: 0x266E, 0x5D: 0x266F, 0x5E: 0x2323, 0x5F: 0x2322, 0x60: 0x2113,
              0x7B: 0x131, 0x7C: 0x237, 0x7D: 0x2118, 0x7E: 0x20D7})
    for c in range(0x41, 0x5B):
        m[c] = c
    for c in range(0x61, 0x7B):
        m[c] = c
    return m

OMS_LIST = [0x2212, 0x22C5, 0xD7, 0x2217, 0xF7, 0x22C4, 0xB1, 0x2213, 0x2295, 0x2296, 0x2297, 0x2298,
            0x2299, 0x25EF, 0x2218, 0x2219, 0x224D, 0x2261, 0x2286, 0x2287, 0x2264, 0x2265, 0x2AAF,
            0x2AB0, 0x223C, 0x2248, 0x2282, 0x2283, 0x226A, 0x226B, 0x227A, 0x227B, 0x2190, 0x2192,
            0x2191, 0x2193, 0x2194, 0x2197, 0x2198, 0x2243, 0x21D0, 0x21D2, 0x21D1, 0x21D3, 0x21D4,
            0x2196, 0x2199, 0x221D, 0x2032, 0x221E, 0x2208, 0x220B, 0x25B3, 0x25BD, 0x338, None,
            0x2200, 0x2203, 0xAC, 0x2205, 0x211C, 0x2111, 0x22A4, 0x22A5, 0x2135]
OMS_HIGH = {0x5B: 0x222A, 0x5C: 0x2229, 0x5D: 0x228E, 0x5E: 0x2227, 0x5F: 0x2228, 0x60: 0x22A2,
            0x61: 0x22A3, 0x62: 0x230A, 0x63: 0x230B, 0x64: 0x2308, 0x65: 0x2309, 0x66: 0x7B,
            0x67: 0x7D, 0x68: 0x27E8, 0x69: 0x27E9, 0x6A: 0x7C, 0x6B: 0x2016, 0x6C: 0x2195,
            0x6D: 0x21D5, 0x6E: 0x5C, 0x6F: 0x2240, 0x70: 0x221A, 0x71: 0x2A3F, 0x72: 0x2207,
            0x73: 0x222B, 0x74: 0x2294, 0x75: 0x2293, 0x76: 0x2291, 0x77: 0x2292, 0x78: 0xA7,
            0x79: 0x2020, 0x7A: 0x2021, 0x7B: 0xB6, 0x7C: 0x2663, 0x7D: 0x2662, 0x7E: 0x2661,
            0x7F: 0x2660}
# Second names of the same glyph.
OMS_ALIASES = {0x6A: [0x2223], 0x6B: [0x2225], 0x6E: [0x2216], 0x01: [0xB7], 0x36: [0xE020]}

def oms():
    m = {}
    for i, u in enumerate(OMS_LIST):
        if u is not None:
            m[i] = u
    m.update(OMS_HIGH)
    return m

def letters(caps_only=False, digits=False):
    m = {c: c for c in range(0x41, 0x5B)}
    if not caps_only:
        m.update({c: c for c in range(0x61, 0x7B)})
    if digits:
        m.update({c: c for c in range(0x30, 0x3A)})
    return m

# Font index order of FontId.
FONTS = ["AMS-Regular", "Caligraphic-Regular", "Fraktur-Regular", "Fraktur-Bold", "Main-Bold",
         "Main-BoldItalic", "Main-Italic", "Main-Regular", "Math-BoldItalic", "Math-Italic",
         "SansSerif-Bold", "SansSerif-Italic", "SansSerif-Regular", "Script-Regular",
         "Size1-Regular", "Size2-Regular", "Size3-Regular", "Size4-Regular", "Typewriter-Regular"]

files = []
def file_index(stem):
    if stem not in files:
        files.append(stem)
    return files.index(stem)

rows = {f: {} for f in FONTS}

def add(font, stem, mapping, skewchar=None, aliases=None, only=None):
    tfm = Tfm(stem)
    fi = file_index(stem)
    for pos in sorted(mapping):
        u = mapping[pos]
        if only is not None and u not in only:
            continue
        if not tfm.has(pos):
            continue
        met = tfm.metrics(pos)
        skew = tfm.kern_with(pos, skewchar) if skewchar is not None else 0.0
        for cp in [u] + ((aliases or {}).get(pos, [])):
            if cp not in rows[font]:
                rows[font][cp] = (met["depth"], met["height"], met["italic"], skew, met["width"], fi, pos, 0.0)

def add_space(font, width):
    for cp in (0x20, 0xA0):
        rows[font][cp] = (0.0, 0.0, 0.0, 0.0, width, -1, 0, 0.0)

MAIN_FROM_OML = {0x3C, 0x3E, 0x22C6, 0x2202, 0x266D, 0x266E, 0x266F, 0x2323, 0x2322, 0x2113, 0x2118,
                 0x21BC, 0x21BD, 0x21C0, 0x21C1, 0x25B9, 0x25C3, 0x131, 0x237, 0x20D7}

for f in FONTS:
    add_space(f, 0.525 if f == "Typewriter-Regular" else 0.25)

# Accent glyphs also answer to the spacing characters the symbol table gives the accent commands.
OT1_ALIASES = {0x5E: [0x5E], 0x7E: [0x7E], 0x16: [0x2C9]}
add("Main-Regular", "cmr10", ot1(), aliases=OT1_ALIASES)
add("Main-Regular", "cmsy10", oms(), aliases=OMS_ALIASES)
OML_ALIASES = {0x7B: [0xE131], 0x7C: [0xE237]}  # dotless i and j under their private-use names
add("Main-Regular", "cmmi10", oml(), only=MAIN_FROM_OML, aliases=OML_ALIASES)
# Pieces of the arrows TeX composes (hook arrows, maps-to), under private-use code points.
add("Main-Regular", "cmmi10", {0x2C: 0xE0A0, 0x2D: 0xE0A1})
add("Main-Regular", "cmsy10", {0x37: 0xE0A2})
add("Main-Bold", "cmbx10", ot1(), aliases=OT1_ALIASES)
add("Main-Bold", "cmbsy10", oms(), aliases=OMS_ALIASES)
add("Main-Bold", "cmmib10", oml(), only=MAIN_FROM_OML)
add("Main-Italic", "cmti10", ot1())
add("Main-BoldItalic", "cmbxti10", ot1())
add("Math-Italic", "cmmi10", oml(), skewchar=0x7F, aliases=OML_ALIASES)
add("Math-BoldItalic", "cmmib10", oml(), skewchar=0x7F)
add("Caligraphic-Regular", "cmsy10", letters(caps_only=True), skewchar=0x30)
# The Euler Fraktur fonts also have punctuation, quotes and alternate letter forms (the latter
# under the private-use code points U+E300..U+E307).
FRAKTUR_EXTRA = {0x12: 0x2018, 0x13: 0x2019, 0x21: 0x21, 0x26: 0x26, 0x27: 0x27, 0x28: 0x28, 0x29: 0x29,
                 0x2A: 0x2A, 0x2B: 0x2B, 0x2C: 0x2C, 0x2D: 0x2D, 0x2E: 0x2E, 0x2F: 0x2F, 0x3A: 0x3A, 0x3B: 0x3B,
                 0x3D: 0x3D, 0x3F: 0x3F, 0x5B: 0x5B, 0x5D: 0x5D, 0x5E: 0x5E, 0x7D: 0x22}
FRAKTUR_EXTRA.update({i: 0xE300 + i for i in range(8)})
add("Fraktur-Regular", "eufm10", {**letters(digits=True), **FRAKTUR_EXTRA})
add("Fraktur-Bold", "eufb10", {**letters(digits=True), **FRAKTUR_EXTRA})
add("SansSerif-Regular", "cmss10", ot1())
add("SansSerif-Bold", "cmssbx10", ot1())
add("SansSerif-Italic", "cmssi10", ot1())
add("Script-Regular", "eusm10", letters(caps_only=True))
add("Typewriter-Regular", "cmtt10", ot1(typewriter=True))
# The AMS symbol fonts: positions come from the glyph names in the fonts' own encoding vectors.
AMS_NAMES = {
    "squaredot": 0x22A1, "squareplus": 0x229E, "squaremultiply": 0x22A0, "square": 0x25A1, "squaresolid": 0x25A0,
    "diamond": 0x25CA, "diamondsolid": 0x29EB, "clockwise": 0x21BB, "anticlockwise": 0x21BA,
    "harpoonleftright": 0x21CC, "harpoonrightleft": 0x21CB, "squareminus": 0x229F, "forces": 0x22A9,
    "forcesbar": 0x22AA, "satisfies": 0x22A8, "dblarrowheadright": 0x21A0, "dblarrowheadleft": 0x219E,
    "dblarrowleft": 0x21C7, "dblarrowright": 0x21C9, "dblarrowup": 0x21C8, "dblarrowdwn": 0x21CA,
    "harpoonupright": 0x21BE, "harpoondownright": 0x21C2, "harpoonupleft": 0x21BF, "harpoondownleft": 0x21C3,
    "arrowtailright": 0x21A3, "arrowtailleft": 0x21A2, "arrowparrleftright": 0x21C6, "arrowparrrightleft": 0x21C4,
    "shiftleft": 0x21B0, "shiftright": 0x21B1, "squiggleright": 0x21DD, "squiggleleftright": 0x21AD,
    "curlyleft": 0x21AB, "curlyright": 0x21AC, "circleequal": 0x2257, "followsorequal": 0x227F,
    "greaterorsimilar": 0x2273, "greaterorapproxeql": 0x2A86, "multimap": 0x22B8, "therefore": 0x2234,
    "because": 0x2235, "equalsdots": 0x2251, "defines": 0x225C, "precedesorequal": 0x227E,
    "lessorsimilar": 0x2272, "lessorapproxeql": 0x2A85, "equalorless": 0x2A95, "equalorgreater": 0x2A96,
    "equalorprecedes": 0x22DE, "equalorfollows": 0x22DF, "precedesorcurly": 0x227C, "lessdblequal": 0x2266,
    "lessorequalslant": 0x2A7D, "lessorgreater": 0x2276, "primereverse": 0x2035, "equaldotrightleft": 0x2253,
    "equaldotleftright": 0x2252, "followsorcurly": 0x227D, "greaterdblequal": 0x2267, "greaterorequalslant": 0x2A7E,
    "greaterorless": 0x2277, "squareimage": 0x228F, "squareoriginal": 0x2290, "triangleright": 0x22B3,
    "triangleleft": 0x22B2, "trianglerightequal": 0x22B5, "triangleleftequal": 0x22B4, "star": 0x2605,
    "between": 0x226C, "triangledownsld": 0x25BC, "trianglerightsld": 0x25B6, "triangleleftsld": 0x25C0,
    "arrowaxisright": 0x21E2, "arrowaxisleft": 0x21E0, "triangle": 0x25B3, "trianglesolid": 0x25B2,
    "triangleinv": 0x25BD, "ringinequal": 0x2256, "lessequalgreater": 0x22DA, "greaterlessequal": 0x22DB,
    "lessdbleqlgreater": 0x2A8B, "greaterdbleqlless": 0x2A8C, "Yen": 0xA5, "arrowtripleright": 0x21DB,
    "arrowtripleleft": 0x21DA, "check": 0x2713, "orunderscore": 0x22BB, "nand": 0x22BC, "perpcorrespond": 0x2A61,
    "angle": 0x2220, "measuredangle": 0x2221, "sphericalangle": 0x2222, "proportional": 0x221D,
    "subsetdbl": 0x22D0, "supersetdbl": 0x22D1, "uniondbl": 0x22D3, "intersectiondbl": 0x22D2, "uprise": 0x22CF,
    "downfall": 0x22CE, "multiopenleft": 0x22CB, "multiopenright": 0x22CC, "subsetdblequal": 0x2AC5,
    "supersetdblequal": 0x2AC6, "difference": 0x224F, "geomequivalent": 0x224E, "muchless": 0x22D8,
    "muchgreater": 0x22D9, "rightanglenw": 0x250C, "rightanglene": 0x2510, "circleR": 0xAE, "circleS": 0x24C8,
    "fork": 0x22D4, "dotplus": 0x2214, "revsimilar": 0x223D, "revasymptequal": 0x22CD, "rightanglesw": 0x2514,
    "rightanglese": 0x2518, "maltesecross": 0x2720, "complement": 0x2201, "intercal": 0x22BA,
    "circlering": 0x229A, "circleasterisk": 0x229B, "circleminus": 0x229D,
    "lessornotequal": 0x2A87, "greaterornotequal": 0x2A88, "notlessequal": 0x2270, "notgreaterequal": 0x2271,
    "notless": 0x226E, "notgreater": 0x226F, "notprecedes": 0x2280, "notfollows": 0x2281,
    "lessornotdbleql": 0x2268, "greaterornotdbleql": 0x2269, "lessnotequal": 0x2A87, "greaternotequal": 0x2A88,
    "notprecedesoreql": 0x22E0, "notfollowsoreql": 0x22E1, "precedeornoteqvlnt": 0x22E8, "followornoteqvlnt": 0x22E9,
    "lessornotsimilar": 0x22E6, "greaterornotsimilar": 0x22E7, "precedenotslnteql": 0x2AB5,
    "follownotslnteql": 0x2AB6, "precedenotdbleqv": 0x2AB9, "follownotdbleqv": 0x2ABA, "lessnotdblequal": 0x2A89,
    "greaternotdblequal": 0x2A8A, "notsimilar": 0x2241, "notapproxequal": 0x2247, "notsubsetoreql": 0x2288,
    "notsupersetoreql": 0x2289, "subsetornotdbleql": 0x2ACB, "supersetornotdbleql": 0x2ACC,
    "subsetornoteql": 0x228A, "supersetornoteql": 0x228B, "notparallel": 0x2226, "notbar": 0x2224,
    "notturnstile": 0x22AC, "notforces": 0x22AE, "notsatisfies": 0x22AD, "notforcesextra": 0x22AF,
    "nottriangeqlright": 0x22ED, "nottriangeqlleft": 0x22EC, "nottriangleleft": 0x22EA, "nottriangleright": 0x22EB,
    "notarrowleft": 0x219A, "notarrowright": 0x219B, "notdblarrowleft": 0x21CD, "notdblarrowright": 0x21CF,
    "notdblarrowboth": 0x21CE, "notarrowboth": 0x21AE, "dividemultiply": 0x22C7, "emptyset": 0x2205,
    "notexistential": 0x2204, "Finv": 0x2132, "Gmir": 0x2141, "Omegainv": 0x2127, "eth": 0xF0,
    "equalorsimilar": 0x2242, "beth": 0x2136, "gimel": 0x2137, "daleth": 0x2138, "lessdot": 0x22D6,
    "greaterdot": 0x22D7, "multicloseleft": 0x22C9, "multicloseright": 0x22CA, "barshort": 0x2223,
    "parallelshort": 0x2225, "integerdivide": 0x2216, "similar": 0x223C, "approxequal": 0x2248,
    "approxorequal": 0x224A, "archleftdown": 0x21B6, "archrightdown": 0x21B7, "Digamma": 0x3DD, "kappa": 0x3F0,
    "k": 0x6B, "planckover2pi": 0x210F, "epsiloninv": 0x3F6,
}
AMS_NAMES.update({chr(c): c for c in range(0x41, 0x5B)})
# Variant forms that the symbol table addresses by private-use code points.
AMS_EXTRA = {"lessnotdblequal": [0xE00C], "greaternotdblequal": [0xE00D], "notgreaterdblequal": [0xE00E],
             "notgreaterorslnteql": [0xE00F], "notlessorslnteql": [0xE010], "notlessdblequal": [0xE011],
             "notshortbar": [0xE006], "notshortparallel": [0xE007], "notsubsetordbleql": [0xE016],
             "notsupersetordbleql": [0xE018], "subsetnoteql": [0xE01A], "supersetnoteql": [0xE01B],
             "subsetornotdbleql": [0xE017], "supersetornotdbleql": [0xE019]}

def encoding_of(stem):
    import re
    for root, _, names in os.walk(os.path.join(TEXMF, "fonts/type1/public")):
        if stem + ".pfb" in names:
            text = open(os.path.join(root, stem + ".pfb"), "rb").read().decode("latin-1")
            return {int(c): n for c, n in re.findall(r"dup (\d+) /(\S+) put", text) if int(c) < 128}
    raise SystemExit("missing " + stem + ".pfb")

for stem in ("msbm10", "msam10"):
    enc = encoding_of(stem)
    mapping = {pos: AMS_NAMES.get(name, AMS_EXTRA.get(name, [0])[0]) for pos, name in enc.items()
               if name in AMS_NAMES or name in AMS_EXTRA}
    extra = {pos: AMS_EXTRA[name] for pos, name in enc.items() if name in AMS_EXTRA and name in AMS_NAMES}
    add("AMS-Regular", stem, mapping, aliases=extra)
# Cyrillic letters from the AMS Cyrillic fonts (OT2 layout: transliterated positions), upright,
# bold and italic, so that Cyrillic text is set in Computer Modern like the rest.
OT2_CAPS = {65: 0x410, 66: 0x411, 67: 0x426, 68: 0x414, 69: 0x415, 70: 0x424, 71: 0x413, 72: 0x425,
            73: 0x418, 74: 0x408, 75: 0x41A, 76: 0x41B, 77: 0x41C, 78: 0x41D, 79: 0x41E, 80: 0x41F,
            81: 0x427, 82: 0x420, 83: 0x421, 84: 0x422, 85: 0x423, 86: 0x412, 87: 0x429, 88: 0x428,
            89: 0x42B, 90: 0x417, 94: 0x42C, 95: 0x42A, 0: 0x40A, 1: 0x409, 2: 0x40F, 3: 0x42D, 4: 0x406,
            5: 0x404, 6: 0x402, 7: 0x40B, 16: 0x42E, 17: 0x416, 18: 0x419, 19: 0x401, 20: 0x474, 21: 0x472,
            22: 0x405, 23: 0x42F, 35: 0x462}

def ot2():
    m = dict(OT2_CAPS)
    for pos, cp in OT2_CAPS.items():
        small = pos + 32 if 65 <= pos <= 95 else pos + 8 if pos < 24 else 43
        m[small] = cp + 0x20 if 0x410 <= cp <= 0x42F else cp + 0x50 if cp < 0x410 else cp + 1
    m[125] = 0x2116
    return m

add("Main-Regular", "wncyr10", ot2())
add("Main-Bold", "wncyb10", ot2())
add("Main-Italic", "wncyi10", ot2())

# Where the fonts' glyph names mislead (the same name twice, names of a neighbour), the positions
# amssymb declares for these symbols win.
AMS_POSITIONS = {
    "msam10": {0x25: 0x227F, 0x2D: 0x227E, 0x5B: 0x2A5E, 0x60: 0x2323, 0x61: 0x2322},
    "msbm10": {0x00: 0xE00C, 0x01: 0xE00D, 0x0A: 0xE010, 0x0B: 0xE00F, 0x0C: 0x2A87, 0x0D: 0x2A88,
               0x14: 0xE011, 0x15: 0xE00E, 0x1D: 0x2246, 0x1E: 0x2571, 0x1F: 0x2572, 0x20: 0xE01A,
               0x21: 0xE01B, 0x22: 0xE016, 0x23: 0xE018, 0x24: 0x2ACB, 0x25: 0x2ACC, 0x26: 0xE017,
               0x27: 0xE019, 0x28: 0x228A, 0x29: 0x228B, 0x2A: 0x2288, 0x2B: 0x2289, 0x2E: 0xE006,
               0x2F: 0xE007, 0x76: 0x2AB8, 0x77: 0x2AB7, 0x7F: 0x220D},
}
for stem, positions in AMS_POSITIONS.items():
    for cp in positions.values():
        rows["AMS-Regular"].pop(cp, None)
    add("AMS-Regular", stem, positions)
# h with a bar (the AMS symbol font's \hbar; its neighbour, the slashed h, is \hslash).
add("Main-Regular", "msbm10", {0x7E: 0x210F})

# Extension font: each delimiter and big operator starts a chain of ever larger variants; the
# first four links become Size1..Size4, and an extensible recipe gives the Size4 stacking pieces.
ex = Tfm("cmex10")
exi = file_index("cmex10")
CHAINS = {0x00: [0x28], 0x01: [0x29], 0x02: [0x5B], 0x03: [0x5D], 0x04: [0x230A], 0x05: [0x230B],
          0x06: [0x2308], 0x07: [0x2309], 0x08: [0x7B], 0x09: [0x7D], 0x0A: [0x27E8], 0x0B: [0x27E9],
          0x0C: [0x7C, 0x2223], 0x0D: [0x2016, 0x2225], 0x0E: [0x2F], 0x0F: [0x5C, 0x2216],
          0x3A: [0x27EE], 0x3B: [0x27EF], 0x40: [0x23B0], 0x41: [0x23B1], 0x78: [0x2191], 0x79: [0x2193], 0x7E: [0x21D1], 0x7F: [0x21D3],
          0x3F: [0x2195], 0x77: [0x21D5],
          0x70: [0x221A], 0x46: [0x2A06], 0x48: [0x222E], 0x4A: [0x2A00], 0x4C: [0x2A01], 0x4E: [0x2A02],
          0x50: [0x2211], 0x51: [0x220F], 0x52: [0x222B], 0x53: [0x22C3], 0x54: [0x22C2], 0x55: [0x2A04],
          0x56: [0x22C0], 0x57: [0x22C1], 0x60: [0x2210], 0x62: [0x2C6], 0x65: [0x2DC]}
SIZE_FONTS = ["Size1-Regular", "Size2-Regular", "Size3-Regular", "Size4-Regular"]

def centred(met):
    total = met["height"] + met["depth"]
    h = total / 2 + AXIS
    d = total / 2 - AXIS
    return h, d, d - met["depth"]

def add_ex(font, pos, cps):
    met = ex.metrics(pos)
    h, d, shift = centred(met)
    for cp in cps:
        if cp not in rows[font]:
            rows[font][cp] = (d, h, met["italic"], 0.0, met["width"], exi, pos, shift)

recipes = {}
for start, cps in CHAINS.items():
    pos, level = start, 0
    seen = set()
    while pos not in seen:
        seen.add(pos)
        tag, rem = ex.tag(pos)
        if tag == 3:
            recipes[cps[0]] = ex.exten[rem]
            # The bars have no fixed sizes, only their repeat piece: it stands as their Size1
            # glyph, whose height is the step in which tall bars grow.
            if level == 0 and start in (0x0C, 0x0D):
                add_ex(SIZE_FONTS[0], ex.exten[rem] & 255, cps)
            break
        if level < 4:
            add_ex(SIZE_FONTS[level], pos, cps)
        level += 1
        if tag != 2:
            break
        pos = rem

# Stacking pieces of extensible delimiters go into Size4-Regular under the Unicode bracket
# pieces (U+239B..U+23B3) or, for pieces without one, the private-use area from U+E000.
PIECE_NAMES = {
    0x28: (0x239B, 0x239C, 0x239D, None), 0x29: (0x239E, 0x239F, 0x23A0, None),
    0x5B: (0x23A1, 0x23A2, 0x23A3, None), 0x5D: (0x23A4, 0x23A5, 0x23A6, None),
    0x7B: (0x23A7, 0x23AA, 0x23A9, 0x23A8), 0x7D: (0x23AB, 0x23AA, 0x23AD, 0x23AC),
    0x230A: (None, 0x23A2, 0x23A3, None), 0x230B: (None, 0x23A5, 0x23A6, None),
    0x2308: (0x23A1, 0x23A2, None, None), 0x2309: (0x23A4, 0x23A5, None, None),
    0x7C: (None, 0x2223, None, None), 0x2016: (None, 0x2225, None, None),
    0x221A: (0x23B7, 0xE000, 0xE001, None), 0x27EE: (0x23A7, 0x23AA, 0x23A9, None),
    0x27EF: (0x23AB, 0x23AA, 0x23AD, None),
    0x23B0: (0x23A7, 0x23AA, 0x23AD, None), 0x23B1: (0x23AB, 0x23AA, 0x23A9, None),
    # Arrows: heads and shafts (single and double) under private-use code points.
    0x2191: (0xE002, 0xE003, None, None), 0x2193: (None, 0xE003, 0xE004, None),
    0x2195: (0xE002, 0xE003, 0xE004, None), 0x21D1: (0xE005, 0xE006, None, None),
    0x21D3: (None, 0xE006, 0xE007, None), 0x21D5: (0xE005, 0xE006, 0xE007, None),
}
extensible = []
for cp, word in sorted(recipes.items()):
    top, mid, bot, rep = word >> 24, (word >> 16) & 255, (word >> 8) & 255, word & 255
    names = PIECE_NAMES.get(cp)
    if names is None:
        continue
    def piece(pos, name):
        if pos == 0 and name is None:
            return 0
        if name is None:
            return 0
        met = ex.metrics(pos)
        rows["Size4-Regular"].setdefault(name, (met["depth"], met["height"], 0.0, 0.0, met["width"], exi, pos, 0.0))
        return name
    t = piece(top, names[0]) if top else 0
    r = piece(rep, names[1])
    b = piece(bot, names[2]) if bot else 0
    m = piece(mid, names[3]) if mid else 0
    extensible.append((cp, t, r, b, m))

# Rows whose metrics the engine's font table fixes itself (depth, height, italic, skew, width);
# they replace what the .tfm files give. A size-font glyph keeps its foot on the box's floor.
FIXED_ROWS = {
    ("Main-Regular", 0x41): (0, 0.68333, 0, 0, 0.75),
    ("Main-Regular", 0x78): (0, 0.43056, 0, 0, 0.52778),
    ("Main-Regular", 0x28): (0.25, 0.75, 0, 0, 0.38889),
    ("Main-Regular", 0x222B): (0.19444, 0.69444, 0.11111, 0, 0.41667),
    ("Math-Italic", 0x41): (0, 0.68333, 0, 0.13889, 0.75),
    ("Math-Italic", 0x66): (0.19444, 0.69444, 0.10764, 0.16667, 0.48959),
    ("Size1-Regular", 0x28): (0.35001, 0.85, 0, 0, 0.45834),
    ("Size2-Regular", 0x222B): (0.86225, 1.36, 0.44445, 0, 0.55556),
    ("Size4-Regular", 0x28): (1.25003, 1.75, 0, 0, 0.79167),
}
for (font, cp), (d, h, it, sk, w) in FIXED_ROWS.items():
    old = rows[font][cp]
    shift = old[7] + (d - old[0]) if old[7] else 0.0
    rows[font][cp] = (d, h, it, sk, w, old[5], old[6], shift)

# Kerns and ligatures between neighbouring letters of the text and letter fonts, from the font's
# own program: (font, left, right, kern in em, ligature code point or 0).
LIGKERN_FONTS = {"Main-Regular": "cmr10", "Main-Bold": "cmbx10", "Main-Italic": "cmti10",
                 "Main-BoldItalic": "cmbxti10", "Math-Italic": "cmmi10", "Math-BoldItalic": "cmmib10",
                 "SansSerif-Regular": "cmss10", "SansSerif-Bold": "cmssbx10", "SansSerif-Italic": "cmssi10",
                 "Typewriter-Regular": "cmtt10"}
ligkern = []
for font, stem in LIGKERN_FONTS.items():
    tfm, fi = Tfm(stem), file_index(stem)
    names = {}
    for cp, row in rows[font].items():
        if row[5] == fi:
            names.setdefault(row[6], []).append(cp)
    for pos in sorted(names):
        for nxt, kern, lig in tfm.ligkern_steps(pos):
            if nxt not in names or (lig is not None and lig not in names):
                continue
            for left in sorted(names[pos]):
                for right in sorted(names[nxt]):
                    ligkern.append((FONTS.index(font), left, right, kern or 0.0, min(names[lig]) if lig is not None else 0))
ligkern = sorted(set(ligkern))

out = sys.stdout
out.write("// Generated by Font/tools/gen_metrics.py from TeX's .tfm files; do not edit.\n")
out.write("// Glyph rows: font index, code point, depth, height, italic, skew, width, file, position, shift.\n")
out.write("#define VANDREL_FONT_FILES ")
out.write(", ".join('"%s"' % f for f in files) + "\n")
out.write("#ifdef VANDREL_METRIC_ROWS\n")
for fi, font in enumerate(FONTS):
    for cp in sorted(rows[font]):
        d, h, it, sk, w, fidx, pos, sh = rows[font][cp]
        out.write("{%d, 0x%X, %.5f, %.5f, %.5f, %.5f, %.5f, %d, %d, %.5f},\n" % (fi, cp, d, h, it, sk, w, fidx, pos, sh))
out.write("#endif\n#ifdef VANDREL_EXTENSIBLE_ROWS\n")
for cp, t, r, b, m in extensible:
    out.write("{0x%X, 0x%X, 0x%X, 0x%X, 0x%X},\n" % (cp, t, r, b, m))
out.write("#endif\n#ifdef VANDREL_LIGKERN_ROWS\n")
for fi, left, right, kern, lig in ligkern:
    out.write("{%d, 0x%X, 0x%X, %.5f, 0x%X},\n" % (fi, left, right, kern, lig))
out.write("#endif\n")
