// Property table files for tests: the factory rows of every property (placeholders for the
// two passwords), and the text of a table file with some rows changed or left out.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace io_fixture {

// value fields of the factory file, by property id
inline std::vector<std::string> FactoryValues()
{
    std::vector<std::string> v = {
        "0x0037", "YQ JOV", "YQ-JOV", "YQ JOV", "YQ_JOV a1.0", "0x0040", "0x0040", "0x10000000", "0x0e081e",
        "0x1234", "YQ JOV", "JOV", "-", "-", "-", "0x0e081e",
        "0x00000001",  // 16: a placeholder, never the unit's real default
        "0x00", "0x1234", "0x0000", "192.168.001.100", "02:00:00:00:00:01", "192.168.001.001", "255.255.255.000",
        "0x13", "0x13", "0x13", "0x13", "0x13", "0x13", "0x13", "0x04", "0x04", "0x00", "0x01", "0x0a", "0x01",
        "0x01", "0x0a", "0x01", "0x01", "0x0a", "0x01", "0x00", "0x08", "0x08", "0x08", "0x08", "0x00", "0x001e",
        "0x00", "0x00", "0x0612", "0x0000 0x0000", "0x0a", "0x0a", "0x0a", "0x14", "0x00", "0x01", "0x01",
        "camuser",
        "pw-placeholder",  // 62: a placeholder
        "0x01", "0x00",
    };
    return v;
}

inline std::string AddrText(int id)
{
    char s[16];
    snprintf(s, sizeof s, "0x%08x", 0x808001 + id);
    return s;
}

// a table file: the given values by id (an id mapped to "-drop-" is left out), the others
// from the factory values
inline std::string TableText(const std::map<int, std::string>& changes = {})
{
    std::vector<std::string> v = FactoryValues();
    std::string s = "[TABLE_KEY_NAME]\r\nkey=,addr,value\r\nmax=,10,40\r\n[TABLE_KEY_VALUE]\r\n";
    for (int id = 0; id < int(v.size()); id++) {
        auto it = changes.find(id);
        std::string value = it == changes.end() ? v[size_t(id)] : it->second;
        if (value == "-drop-") continue;
        s += "value=," + AddrText(id) + "," + value + "\r\n";
    }
    return s;
}

// the value field of a property in a table file's text, or "-none-"
inline std::string RowOf(const std::string& text, int id)
{
    const std::string key = "value=," + AddrText(id) + ",";
    size_t at = text.find(key);
    if (at == std::string::npos) return "-none-";
    at += key.size();
    size_t end = text.find("\r\n", at);
    return text.substr(at, end - at);
}

}  // namespace io_fixture
