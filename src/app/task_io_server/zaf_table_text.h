// The line rules that the 8-bit and the UTF-8 table loaders share (internal to the two
// table modules; other modules use obj_TableProcess.h).
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/task_io_server/obj_TableProcess.h"

namespace zaf_text {

// space, tab, CR, LF, vertical tab, form feed (inline: a load calls them for every field)
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
inline std::string_view TrimTail(std::string_view s)
{
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}
inline std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    return TrimTail(s);
}
inline int CountChar(std::string_view s, char c)
{
    int n = 0;
    for (char x : s) n += (x == c);
    return n;
}
// every piece between commas (a run of commas gives empty pieces)
std::vector<std::string_view> SplitCommas(std::string_view s);

// The head's state machine, fed one line at a time (its line end may still be on it).
class HeadParser {
public:
    enum Line { Other, Value, End };
    // utf8: key, max and value lines need "=," after their word, and the head needs a value line
    explicit HeadParser(bool utf8) : utf8_(utf8) {}
    Line Feed(std::string_view line);
    // true when the lines fed so far make a complete head
    bool Complete() const;
    int keyname_cnt() const { return keyname_cnt_; }
    const std::vector<std::string>& names() const { return names_; }
    const std::vector<int>& maxes() const { return maxes_; }
    // true once the head is read and value lines are taken
    bool InValues() const { return state_ == 4 || state_ == 5; }
    // One pass over a line of the value section, as Feed takes it: a value line is checked and
    // split into fields[0 .. *count) (room for keyname_cnt), each trimmed and cut by
    // cut(column, field), which gives the part of the field that is kept. Value, End or Other.
    template <class Cut>
    Line FeedRecord(std::string_view line, std::string_view* fields, int* count, Cut cut);

private:
    // where a line's fields start, after its word: past the first "," (8-bit) or "=," (UTF-8)
    size_t FieldStart(std::string_view from_word) const;

    bool utf8_;
    int state_ = 0;
    int keyname_cnt_ = 0;
    int value_cnt_ = 0;
    std::vector<std::string> names_;
    std::vector<int> maxes_;
};

template <class Cut>
HeadParser::Line HeadParser::FeedRecord(std::string_view line, std::string_view* fields, int* count, Cut cut)
{
    // almost every line of a table begins with its word
    const size_t at = line.substr(0, 5) == "value" ? 0 : line.find("value");
    if (at == std::string_view::npos) {
        if (line.find("[TABLE_END]") == std::string_view::npos) return Other;
        state_ = 6;
        return End;
    }
    const std::string_view from = line.substr(at);
    const size_t start = FieldStart(from);
    *count = 0;
    if (start == std::string_view::npos) {
        // no field at all: a value line only for a table whose count of commas is 0
        if (utf8_ || CountChar(from, ',') != keyname_cnt_) return Other;
        state_ = 5;
        value_cnt_++;
        return Value;
    }
    // the commas before the first field count too
    int commas = CountChar(from.substr(0, start), ',');
    const char* p = from.data() + start;
    const char* const stop = from.data() + from.size();
    for (int column = 0;; column++) {
        // fields are short: a plain scan beats a memchr call for each
        const char* field_end = p;
        while (field_end != stop && *field_end != ',') ++field_end;
        const bool last = field_end == stop;
        if (column < keyname_cnt_) {
            std::string_view f = Trim(std::string_view(p, size_t(field_end - p)));
            std::string_view kept = cut(column, f);
            fields[column] = kept.size() < f.size() ? TrimTail(kept) : f;
            *count = column + 1;
        }
        if (last) break;
        if (++commas > keyname_cnt_) return Other;  // more commas than columns: no record
        p = field_end + 1;
    }
    if (commas != keyname_cnt_) return Other;
    state_ = 5;
    value_cnt_++;
    return Value;
}

// a table with the given columns and no records, or NULL
one_zaf_table* NewTable(const std::vector<std::string>& names, const std::vector<int>& maxes);
// appends the fields joined by commas as a record without any check; false when memory runs out
bool AppendRecordFields(one_zaf_table* table, const std::string_view* fields, int count);

}  // namespace zaf_text
