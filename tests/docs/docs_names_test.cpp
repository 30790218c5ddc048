// The map of the code (docs/architecture.md) names files, folders, functions, records and the
// unit's own paths in backticks. A rename that the map does not follow leaves a newcomer
// looking for something that is not there: every such name must still exist in the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kSource = STATION_SOURCE_DIR;

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// every identifier-like word and every file name of the code, tests, tools and scripts, and
// the text of the unit's code (src, tools), where its own paths are spelled out
struct TreeIndex {
    std::set<std::string> words;
    std::set<std::string> file_names;
    std::string unit_text;
};

void AddWords(const std::string& text, std::set<std::string>* words)
{
    for (size_t i = 0; i < text.size();) {
        if (!IsIdentChar(text[i])) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < text.size() && IsIdentChar(text[j])) j++;
        words->insert(text.substr(i, j - i));
        i = j;
    }
}

TreeIndex BuildIndex()
{
    TreeIndex ix;
    for (const char* top : {"src", "tests", "tools", "fuzz", "bench", "scripts"}) {
        const bool unit = std::string(top) == "src" || std::string(top) == "tools";
        for (const auto& e : fs::recursive_directory_iterator(kSource / top)) {
            if (!e.is_regular_file()) continue;
            if (e.path().parent_path() == kSource / "tests" / "docs") continue;  // not this test
            ix.file_names.insert(e.path().filename().string());
            const std::string ext = e.path().extension().string();
            if (ext != ".cpp" && ext != ".h" && ext != ".sh" && ext != ".txt" && !ext.empty()) continue;
            const std::string text = ReadFile(e.path());
            AddWords(text, &ix.words);
            if (unit) ix.unit_text += text;
        }
    }
    AddWords(ReadFile(kSource / "CMakeLists.txt"), &ix.words);  // the build's own variables
    ix.file_names.insert("CMakeLists.txt");
    return ix;
}

// A path of the unit ("/mnt/...", "/dev/...", "/tmp/...", "<root>/..." on a PC), up to its first
// placeholder ("/mnt/sdcard/video/<room>"): the part the code must spell out; "" for any other
// span
std::string UnitPathPart(std::string span)
{
    const std::string root = "<root>";
    if (span.compare(0, root.size(), root) == 0) span.erase(0, root.size());
    bool unit = false;
    for (const char* top : {"/mnt/", "/dev/", "/tmp/"})
        if (span.compare(0, strlen(top), top) == 0) unit = true;
    if (!unit || span.find(' ') != std::string::npos) return "";
    span.resize(std::min(span.find('<'), span.size()));
    while (span.size() > 1 && span.back() == '/') span.pop_back();
    return span;
}

const TreeIndex& IndexTree()
{
    static const TreeIndex ix = BuildIndex();
    return ix;
}

// the backticked spans of a Markdown text
std::vector<std::string> CodeSpans(const std::string& md)
{
    std::vector<std::string> spans;
    for (size_t at = md.find('`'); at != std::string::npos;) {
        const size_t end = md.find('`', at + 1);
        if (end == std::string::npos) break;
        spans.push_back(md.substr(at + 1, end - at - 1));
        at = md.find('`', end + 1);
    }
    return spans;
}

bool IsIdentifier(const std::string& s)
{
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!IsIdentChar(c)) return false;
    return true;
}

// a name of the code, as opposed to a plain word: it has an underscore or a capital
bool LooksLikeCodeName(const std::string& s)
{
    for (char c : s)
        if (c == '_' || std::isupper(static_cast<unsigned char>(c))) return true;
    return false;
}

// what a span names that the tree must hold, or "" for a span that names nothing of the tree
// (unit paths, wire texts, plain words)
std::string Problem(const TreeIndex& ix, std::string span)
{
    if (span.size() > 2 && span.compare(span.size() - 2, 2, "()") == 0) span.resize(span.size() - 2);
    const std::string path = UnitPathPart(span);
    if (!path.empty())
        return ix.unit_text.find(path) != std::string::npos ? "" : "no unit path " + path + " in the code";
    if (span.empty() || span[0] == '/' || span.find_first_of(" \"'<>=:,*") != std::string::npos) return "";
    if (span.find('/') != std::string::npos) {
        return fs::exists(kSource / span) ? "" : "no file or folder " + span;
    }
    const size_t dot = span.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        const std::string ext = span.substr(dot);
        if (ext == ".cpp" || ext == ".h" || ext == ".sh" || ext == ".txt")
            return ix.file_names.count(span) ? "" : "no file named " + span;
        return "";
    }
    if (IsIdentifier(span) && LooksLikeCodeName(span))
        return ix.words.count(span) ? "" : "no name " + span + " in the code";
    return "";
}

TEST(ArchitectureMap, EveryNameItGivesExists)
{
    const std::string md = ReadFile(kSource / "docs" / "architecture.md");
    ASSERT_FALSE(md.empty()) << "docs/architecture.md is missing or empty";
    const TreeIndex& ix = IndexTree();
    std::set<std::string> problems;
    int checked = 0;
    for (const std::string& span : CodeSpans(md)) {
        const std::string p = Problem(ix, span);
        if (!p.empty()) problems.insert(p);
        checked++;
    }
    EXPECT_GT(checked, 0);
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

// The check itself: it must not let a missing name through, nor flag what names no code.
TEST(ArchitectureMap, TheCheckTellsNamesFromOtherSpans)
{
    const TreeIndex& ix = IndexTree();
    struct Case {
        const char* span;
        bool problem;
    };
    const Case cases[] = {
        {"src/app/main.cpp", false},          {"src/app/no_such_file.cpp", true},
        {"task_table.h", false},              {"no_such_header.h", true},
        {"TaskTable_StartTask", false},       {"TaskTable_StartTaskNoMore", true},
        {"TaskTable_StartTask()", false},     {"station", false},
        {"SNTP_SOCKET_PATH", false},          {"NO_SUCH_CONSTANT_ANYWHERE", true},
        {"TARVISK_SOURCES", false},           // the top-level CMakeLists.txt only
        {"/mnt/nand1-2/tftp", false},         {"/mnt/nand1-2/no_such_folder", true},
        {"/dev/ttyS0", false},                {"/dev/ttyS9", true},
        {"<root>/tmp/screen.png", false},     {"<root>/tmp/no_such_picture.png", true},
        {"/mnt/sdcard/video/<room>", false},  {"/mnt/no_such_card/<room>", true},
        {"/proc/<pid>/task", false},          // a path of this machine, not of the unit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.span);
        EXPECT_EQ(!Problem(ix, c.span).empty(), c.problem);
    }
}

}  // namespace
