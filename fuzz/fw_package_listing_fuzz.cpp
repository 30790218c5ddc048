// The listing check of a firmware or resource package over the listings an archive gives: the
// fuzzer chooses the entries (files, folders, symbolic and hard links with any names and
// targets), and they are listed as tar (tv) and unzip (-Z) print them, names escaped as tar
// escapes them. An archive the check lets through is then unpacked in a model of the folder,
// where links are followed as the kernel follows them: every link must resolve inside the
// folder, every entry must land inside it, and a hard link of a link is that link once more.
// Input: a flag byte (bit 0: zip; bit 1: the listings themselves, names and rows split at the
// first NUL, only run), then entries of a type byte ('f', 'd', 'l', 'h'), a name length, the
// name, a target length and the target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/fw_package/fw_package.h"
#include "app/trace.h"

namespace {

struct Entry {
    char type;
    std::string name, target;
};

constexpr size_t kMaxEntries = 16;
constexpr size_t kTarField = 100;

void Quiet(const char*, size_t) {}

[[noreturn]] void Fail(const char* what, const std::string& path)
{
    fprintf(stderr, "fw_package_listing_fuzz: %s: %s\n", what, path.c_str());
    abort();
}
std::vector<Entry> Entries(const uint8_t* d, size_t n)
{
    std::vector<Entry> out;
    size_t at = 0;
    auto text = [&](std::string* s) {
        if (at >= n) return false;
        size_t len = d[at++];
        if (len > n - at) len = n - at;
        s->assign(reinterpret_cast<const char*>(d + at), len);
        at += len;
        return true;
    };
    while (at < n && out.size() < kMaxEntries) {
        Entry e;
        e.type = char(d[at++]);
        if (!text(&e.name)) break;
        text(&e.target);
        // the fields of a tar header end at a NUL and hold 100 bytes
        e.name = e.name.substr(0, std::min(strnlen(e.name.c_str(), e.name.size()), kTarField));
        e.target = e.target.substr(0, kTarField);
        if (e.type == 'l' || e.type == 'h') e.target = e.target.substr(0, strnlen(e.target.c_str(), e.target.size()));
        if (e.name.empty()) continue;
        out.push_back(e);
    }
    return out;
}

// a name as tar lists it: backslash, control bytes and bytes past ASCII escaped
std::string TarEscape(const std::string& s)
{
    std::string o;
    char b[8];
    for (unsigned char c : s) {
        if (c == '\\') {
            o += "\\\\";
        } else if (c == '\n') {
            o += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            snprintf(b, sizeof b, "\\%03o", c);
            o += b;
        } else {
            o += char(c);
        }
    }
    return o;
}

std::vector<std::string> Split(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(path);
    while (std::getline(in, part, '/'))
        if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
}

std::string Join(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

enum class Where { Inside, Outside, Loop };

// the folder after unpacking: the last entry of each path
struct Model {
    std::map<std::string, Entry> at;

    // walks the path from the folder as the kernel does, following links (the last component
    // only when follow_last)
    Where Resolve(const std::vector<std::string>& path, bool follow_last) const
    {
        std::vector<std::string> here;
        std::deque<std::string> rest(path.begin(), path.end());
        int hops = 0;
        while (!rest.empty()) {
            const std::string c = rest.front();
            rest.pop_front();
            if (c == ".") continue;
            if (c == "..") {
                if (here.empty()) return Where::Outside;
                here.pop_back();
                continue;
            }
            here.push_back(c);
            if (rest.empty() && !follow_last) break;
            auto it = at.find(Join(here));
            if (it == at.end() || it->second.type != 'l') continue;
            if (++hops > 40) return Where::Loop;
            const std::string& t = it->second.target;
            if (t.empty()) continue;
            if (t[0] == '/') return Where::Outside;
            here.pop_back();
            const std::vector<std::string> more = Split(t);
            rest.insert(rest.begin(), more.begin(), more.end());
        }
        return Where::Inside;
    }

    void Link(const std::string& name, const std::string& target) const
    {
        std::vector<std::string> p = Split(name);
        if (!p.empty()) p.pop_back();
        for (const auto& c : Split(target)) p.push_back(c);
        if ((!target.empty() && target[0] == '/') || Resolve(p, true) == Where::Outside)
            Fail("a link points outside the folder", name);
    }

    void Judge() const
    {
        for (const auto& [path, e] : at) {
            std::vector<std::string> parent = Split(path);
            parent.pop_back();
            if (Resolve(parent, true) == Where::Outside) Fail("an entry lands outside the folder", e.name);
            if (e.type == 'l') Link(e.name, e.target);
            if (e.type != 'h') continue;
            // link() follows every component of the target but its last one
            if (Resolve(Split(e.target), false) == Where::Outside) Fail("a hard link of a file outside", e.name);
            auto t = at.find(Join(Split(e.target)));
            if (t != at.end() && t->second.type == 'l') Link(e.name, t->second.target);
        }
    }
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Trace_SetSink(Quiet);
    if (size < 1) return 0;
    const bool zip = data[0] & 1;
    auto read_back = [](const std::string& name, std::string* target) {
        *target = name;
        return !name.empty();
    };
    if (data[0] & 2) {
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        const size_t nul = text.find('\0');
        const std::string names = text.substr(0, nul), rows = nul == std::string::npos ? "" : text.substr(nul + 1);
        FwPackage_CheckEntries("raw", Lines(names), Lines(rows), zip, read_back);
        return 0;
    }
    std::vector<Entry> entries = Entries(data + 1, size - 1);
    std::vector<std::string> names, rows;
    std::map<std::string, std::string> link_of;
    Model model;
    for (Entry& e : entries) {
        if (zip) {
            // unzip shows no hard links, and a control byte of a name as a caret form
            if (e.type == 'h') e.type = 'f';
            for (char& c : e.name)
                if (c == '\n' || c == '\r') c = '?';
        }
        const bool link = e.type == 'l' || e.type == 'h';
        const char type = e.type == 'd' ? 'd' : e.type == 'l' ? 'l' : e.type == 'h' ? 'h' : '-';
        const std::string name = zip ? e.name : TarEscape(e.name);
        names.push_back(name);
        std::string row = std::string(1, type) + "rw-r--r-- 0/0               0 1970-01-01 00:00 " + name;
        if (zip) row = std::string(1, type) + "rw-r--r--  3.0 unx        0 bx stor 80-Jan-01 00:00 " + name;
        if (!zip && e.type == 'l') row += " -> " + TarEscape(e.target);
        if (!zip && e.type == 'h') row += " link to " + TarEscape(e.target);
        rows.push_back(row);
        if (link) link_of[name] = e.target;
        if (!e.name.empty() && Split(e.name).size() > 0) model.at[Join(Split(e.name))] = e;
    }
    const int rc = FwPackage_CheckEntries("model", names, rows, zip, [&](const std::string& name, std::string* target) {
        auto it = link_of.find(name);
        if (it == link_of.end()) return false;
        *target = it->second;
        return true;
    });
    if (rc == 0) model.Judge();
    return 0;
}
