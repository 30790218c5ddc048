// res_builder: makes files of the unit's resource folder.
//   res_builder font [--ttf PATH] OUT.bin     the 16 x 24 bitmap font (wryh1624.bin)
//   res_builder lang DESCRIPTION OUTDIR       language.ini and packs from a description
//   res_builder menu [--ttf PATH] MANIFEST OUTDIR   menu.dat, res.dat and the index files
//   res_builder check MANIFEST                the set's images inside the screen and their panels
//   res_builder dump DIR                      a menu set printed back
//   res_builder show ROOT MENU [SUB]          one menu drawn into a unit root; its screen PNG
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/gui/gui_font.h"
#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "board/pc_fb.h"
#include "board/unit_path.h"
#include "res_builder/res_builder.h"

namespace {

int Usage()
{
    fprintf(stderr,
            "usage: res_builder font [--ttf PATH] OUT.bin\n"
            "       res_builder lang DESCRIPTION OUTDIR\n"
            "       res_builder menu [--ttf PATH] MANIFEST OUTDIR\n"
            "       res_builder check MANIFEST\n"
            "       res_builder dump DIR\n"
            "       res_builder show ROOT MENU [SUB]   (ROOT made by make_unit_root.sh --res DIR)\n"
            "A description holds file headers '== NAME ini|utf16le|utf16be|utf8 [mark=HEX|none] [eol=none]'\n"
            "each followed by the file's lines (escapes \\r \\n \\t \\\\ \\uXXXX).\n");
    return 2;
}

bool ReadText(const char* path, std::string* text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

// the folder relative PNG paths of a manifest are taken from
std::string BaseDir(const std::string& manifest)
{
    return manifest.find('/') != std::string::npos ? manifest.substr(0, manifest.rfind('/')) : ".";
}

int Menu(int argc, char** argv)
{
    std::string ttf = RES_DEFAULT_CAPTION_TTF, error, manifest;
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) {
        if (!strcmp(argv[i], "--ttf") && i + 1 < argc)
            ttf = argv[++i];
        else
            args.push_back(argv[i]);
    }
    if (args.size() != 2) return Usage();
    if (!ReadText(args[0].c_str(), &manifest)) {
        fprintf(stderr, "res_builder: cannot read %s\n", args[0].c_str());
        return 1;
    }
    const std::string base = BaseDir(args[0]);
    if (ResBuilder_Menu(manifest, base, ttf, args[1], &error) != 0) {
        fprintf(stderr, "res_builder: %s: %s\n", args[0].c_str(), error.c_str());
        return 1;
    }
    return 0;
}

// every problem of the set's layout on the unit's screen, one line each; 1 when there is one
int Check(const char* path)
{
    std::string manifest, error;
    ResSetSpec set;
    if (!ReadText(path, &manifest)) {
        fprintf(stderr, "res_builder: cannot read %s\n", path);
        return 1;
    }
    if (ResBuilder_ParseMenu(manifest, &set, &error) != 0) {
        fprintf(stderr, "res_builder: %s: %s\n", path, error.c_str());
        return 1;
    }
    const std::vector<std::string> problems = ResBuilder_CheckFit(set, BaseDir(path), kPcFbWidth, kPcFbHeight);
    for (const std::string& l : problems) fprintf(stderr, "res_builder: %s: %s\n", path, l.c_str());
    return problems.empty() ? 0 : 1;
}

int Show(int argc, char** argv)
{
    if (argc < 4 || argc > 5) return Usage();
    setenv("STATION_ROOT", argv[2], 1);
    UnitPath_Reload();
    menu_resource_initial();
    const int menu = atoi(argv[3]), sub = argc == 5 ? atoi(argv[4]) : 0;
    int rc = 0;
    if (DisplayOneMenu(menu, sub) != 1) {
        fprintf(stderr, "res_builder: the set has no menu %d\n", menu);
        rc = 1;
    } else if (PcFb_WriteScreenNow() != 0) {
        fprintf(stderr, "res_builder: cannot write the screen picture\n");
        rc = 1;
    } else {
        printf("%s\n", UnitPath(PcFb_ScreenPath()).c_str());
    }
    // the frame buffer and the fonts closed: a program, not a unit, ends here
    GuiFont_ResetForTest();
    GuiOsd_ResetForTest();
    return rc;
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
    if (cmd == "menu") return Menu(argc, argv);
    if (cmd == "check" && argc == 3) return Check(argv[2]);
    if (cmd == "dump" && argc == 3) {
        fputs(ResBuilder_Dump(argv[2]).c_str(), stdout);
        return 0;
    }
    if (cmd == "show") return Show(argc, argv);
    return Usage();
}
