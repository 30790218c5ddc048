// res_builder: makes files of the unit's resource folder.
//   res_builder font [--ttf PATH] OUT.bin     the 16 x 24 bitmap font (wryh1624.bin)
//   res_builder lang DESCRIPTION OUTDIR       language.ini and packs from a description
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "res_builder/res_builder.h"

namespace {

int Usage()
{
    fprintf(stderr,
            "usage: res_builder font [--ttf PATH] OUT.bin\n"
            "       res_builder lang DESCRIPTION OUTDIR\n"
            "A description holds file headers '== NAME ini|utf16le|utf16be|utf8 [mark=HEX|none] [eol=none]'\n"
            "each followed by the file's lines (escapes \\r \\n \\t \\\\ \\uXXXX).\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return Usage();
    std::string cmd = argv[1], error;
    if (cmd == "font") {
        std::string ttf = RES_DEFAULT_MONO_TTF, out;
        for (int i = 2; i < argc; ++i) {
            if (!strcmp(argv[i], "--ttf") && i + 1 < argc)
                ttf = argv[++i];
            else if (out.empty())
                out = argv[i];
            else
                return Usage();
        }
        if (out.empty()) return Usage();
        std::vector<uint8_t> font;
        if (ResBuilder_Font(ttf, &font, &error) != 0) {
            fprintf(stderr, "res_builder: %s\n", error.c_str());
            return 1;
        }
        std::ofstream f(out, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(font.data()), std::streamsize(font.size()));
        if (!f) {
            fprintf(stderr, "res_builder: cannot write %s\n", out.c_str());
            return 1;
        }
        return 0;
    }
    if (cmd == "lang" && argc == 4) {
        std::ifstream in(argv[2], std::ios::binary);
        if (!in) {
            fprintf(stderr, "res_builder: cannot read %s\n", argv[2]);
            return 1;
        }
        std::stringstream s;
        s << in.rdbuf();
        if (ResBuilder_Lang(s.str(), argv[3], &error) != 0) {
            fprintf(stderr, "res_builder: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    return Usage();
}
