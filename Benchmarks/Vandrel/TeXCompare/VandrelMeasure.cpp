// Lays out every formula of a corpus file with Vandrel and writes its box (width, height, depth in
// points at 10 pt) and, optionally, its image at a given scale with a fixed margin around the box,
// for the side-by-side comparison with TeX (see compare.py).
//
// Usage: vandrel-measure CORPUS OUT.tsv [IMAGE_DIR PIXELS_PER_POINT MARGIN_PT]
// The corpus has one formula per line; blank lines and lines starting with "%" are skipped.
#include "Vandrel/VandrelFacade.h"
#include "VandrelRender/FastPNGEncoder.h"
#include "VandrelRender/ImageRenderer.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace vandrel;

int main(int argc, char** argv) {
    if (argc != 3 && argc != 6) {
        std::cerr << "usage: vandrel-measure CORPUS OUT.tsv [IMAGE_DIR PIXELS_PER_POINT MARGIN_PT]\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    std::vector<std::string> formulas;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '%') formulas.push_back(line);

    std::ofstream out(argv[2]);
    const double pt = 10;  // points per em
    const bool images = argc == 6;
    const double scale = images ? std::stod(argv[4]) : 1, margin = images ? std::stod(argv[5]) : 0;
    for (size_t i = 0; i < formulas.size(); ++i) {
        out << i;
        try {
            DisplayList list = VandrelEngine::displayList(formulas[i], MathStyle::display);
            char buf[128];
            std::snprintf(buf, sizeof buf, "\t%.4f\t%.4f\t%.4f", list.width * pt, list.height * pt, list.depth * pt);
            out << buf;
            if (images) {
                RenderOptions options{pt, margin, std::nullopt};
                if (auto png = ImageRenderer::png(list, options, scale)) {
                    char name[64];
                    std::snprintf(name, sizeof name, "/v%04zu.png", i);
                    std::ofstream(std::string(argv[3]) + name, std::ios::binary)
                        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
                }
            }
            out << "\t\n";
        } catch (const std::exception& e) {
            std::string message = e.what();
            for (char& c : message)
                if (c == '\t' || c == '\n') c = ' ';
            out << "\t\t\t\t" << message << "\n";
        }
    }
    return 0;
}
