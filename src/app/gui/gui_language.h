// Languages and message texts: language.ini names the languages and the current one; the
// current language's pack (UTF-16 LE, UTF-16 BE or UTF-8 with its mark) gives the translation
// of each menu text by number and of each message by key, kept in a list of text nodes.
// Messages also have a built-in English text. Read once on the menu task's thread at start.
//
// Texts are byte strings of 16-bit code units, low byte first (UCS-2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

constexpr int LANG_LIST_MAX = 64;
constexpr int LANG_ID_BYTES = 4;
constexpr int LANG_NAME_LINE_BYTES = 31;
constexpr int LANG_FILE_LINE_BYTES = 61;
// a pack line with its line feed, in bytes
constexpr int LANG_PACK_LINE_BYTES = 300;
constexpr int GLOBAL_MESG_TEXT_COUNT = 227;
constexpr int GLOBAL_MESG_TEXT_MAX_CHARS = 35;

struct lanIni {
    int total;
    char enable[LANG_LIST_MAX][LANG_ID_BYTES];       // ids of the enable lines, in file order
    char name[LANG_LIST_MAX][LANG_NAME_LINE_BYTES];  // "[language name]" lines, whole
    char file[LANG_LIST_MAX][LANG_FILE_LINE_BYTES];  // "[language file]" lines, whole
    char cur[LANG_ID_BYTES];                         // the current id
    char def[LANG_ID_BYTES];                         // the default id
    int enable_count, name_count, file_count;
};

enum UnicodeHeadType { UNICODE_HEAD_ICON_TEXT = 0, UNICODE_HEAD_LABE_TEXT = 1, UNICODE_HEAD_MESG_TEXT = 2 };
struct UNICODE_HEAD {
    int type;
    const char* head;
};
extern const UNICODE_HEAD UNICODE_HEAD_TYPE_TAB[3];

struct UNICODE_STR_NODE {
    int type;                  // UNICODE_HEAD_ICON_TEXT or UNICODE_HEAD_MESG_TEXT
    int id;                    // the text number of an icon text, 0 for a message
    std::vector<uint8_t> src;  // icon text: the source text; message: its name
    std::vector<uint8_t> tra;  // the translation
};

struct MESG_TEXT_ROW {
    int id;
    const char* key;   // "MESG_TEXT_" + name
    const char* text;  // English, at most 35 characters
};
// ids 1 to 227 in row order
extern const MESG_TEXT_ROW global_mesg_text_tab[GLOBAL_MESG_TEXT_COUNT];

// ---- language.ini ----

// 0, or -1 when /mnt/nand1-2/res/language.ini cannot be opened (every field stays empty)
int load_language_ini();
// the record load_language_ini filled
const lanIni* get_language_ini();
// the current id into out (4 bytes)
void get_cur_language_id(char* out);
// 0 and the file name of the first "[language file]" line containing id (from its fifth
// character), -1 when none does (or id is empty); out holds cap bytes
int get_one_language_pack_file(const char* id, char* out, size_t cap);

// ---- the pack ----

// 0 after the whole pack was read; -1 when it cannot be opened (also when its name is not one
// safe file-name component) or has no known mark
int load_menu_unicode_resource();
// one pack line of code units (byte_len bytes): 1 stored as a node at the end of the list,
// 0 a label text (recognised, not stored), -1 not parsed
int api_get_node_data_from_raw_buffer(const uint8_t* line, int byte_len);
// the text nodes in file order
const std::list<UNICODE_STR_NODE>& unicode_str_list();
// 1 and the first node of that type and id (its source text and translation; any out may be
// null), 0 when none
int api_get_one_unicode_both_str(int type, int id, const uint8_t** src, int* src_len, const uint8_t** tra,
                                 int* tra_len);
// 1 and the translation of the first node whose source text is these len bytes, else 0
int api_get_one_unicode_str(const uint8_t* src, int len, const uint8_t** tra, int* tra_len);

// ---- messages ----

// the message name (key without "MESG_TEXT_"), null for an id not in the table
const char* get_global_mesg_org_with_id(int id);
// the English text, null for an id not in the table
const char* get_global_mesg_tra_with_id(int id);
// each of len bytes as one code unit into out (2 x len bytes); characters
int api_ascii_to_unicode(const char* text, int len, uint8_t* out);
// the text of a message id (the pack's translation, else the English text) into out (cap
// bytes, cut there); its byte length, or -1 for an id not in the table
int get_global_mesg_text_with_id(int id, uint8_t* out, int cap);
// the language number of menu blocks and image variants: always 0
int GetCurLanguage();

// the record and the node list emptied (tests)
void GuiLanguage_ResetForTest();
