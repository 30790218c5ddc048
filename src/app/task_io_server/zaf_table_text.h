// The line rules that the 8-bit and the UTF-8 table loaders share (internal to the two
// table modules; other modules use obj_TableProcess.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/task_io_server/obj_TableProcess.h"

namespace zaf_text {

// space, tab, CR, LF, vertical tab, form feed
bool IsBlank(char c);
std::string_view Trim(std::string_view s);
std::string_view TrimTail(std::string_view s);
int CountChar(std::string_view s, char c);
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
    // the fields of an accepted value line, before trimming (at most keyname_cnt)
    std::vector<std::string_view> ValueFields(std::string_view line) const;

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

// a table with the given columns and no records, or NULL
one_zaf_table* NewTable(const std::vector<std::string>& names, const std::vector<int>& maxes);
// appends a copy of the bytes as a record without any check; false when memory runs out
bool AppendRecord(one_zaf_table* table, std::string_view bytes);

}  // namespace zaf_text
