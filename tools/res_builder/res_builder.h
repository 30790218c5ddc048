// The resource builder: files of the unit's resource folder /mnt/nand1-2/res made from free
// sources, for unit roots, tests and fuzz seeds.
//   font: wryh1624.bin, 256 cells of 16 x 24 pixels (48 bytes each, two bytes a row, most
//         significant bit leftmost), codes 0x20-0x7E rasterised from a monospaced TrueType
//         font, every other code blank.
//   lang: language.ini and language packs from a small text description (below).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int RES_FONT_CELL_BYTES = 48;
constexpr int RES_FONT_CELLS = 256;
constexpr int RES_FONT_FILE_BYTES = RES_FONT_CELL_BYTES * RES_FONT_CELLS;  // 12,288

// the monospaced font the bitmap font is rasterised from
extern const char* const RES_DEFAULT_MONO_TTF;

// 0 and the bitmap font in out, or -1 (error names why) when the TrueType font cannot be read
int ResBuilder_Font(const std::string& ttf_path, std::vector<uint8_t>* out, std::string* error);

// Language description. Lines of a section header
//   == FILE ENCODING [mark=HEX|mark=none] [eol=crlf|eol=none]
// start a file; ENCODING is "ini" (plain bytes, no mark), "utf16le", "utf16be" or "utf8"
// (each with its mark unless mark= says otherwise). Every following line up to the next
// header is one line of the file, written in the file's encoding and ended by CR LF unless
// eol=none. Escapes in lines: \r \n \t \\ and \uXXXX (a code point). Lines starting with '#'
// before the first header are comments.
struct ResFile {
    std::string name;
    std::vector<uint8_t> bytes;
};
// 0 and the files, or -1 (error names the line) for a description that cannot be read
int ResBuilder_LangFiles(const std::string& description, std::vector<ResFile>* files, std::string* error);
// the files of the description written into dir; 0 or -1
int ResBuilder_Lang(const std::string& description, const std::string& dir, std::string* error);
