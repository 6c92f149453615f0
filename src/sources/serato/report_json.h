// A streaming JSON writer for the large report files (the dump and the export), which are too
// big to build as a document tree first. It writes what nlohmann::json's dump(indent, ' ', true)
// writes for the same values: non-ASCII characters as \u escapes (surrogate pairs beyond the
// basic plane; DEL, which is ASCII, stays itself), doubles in their shortest form with ".0" kept on
// whole numbers, ", " never used in compact form, and two-space style indentation with ": " after
// keys when indented. Invalid UTF-8 is written as U+FFFD.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::serato {

class JsonWriter {
  public:
    // `indent` < 0: compact.
    JsonWriter(std::string& out, int indent) : _out(out), _indent(indent) {}
    // A writer that goes on inside `depth` containers another writer (of the same indent) left
    // open, the innermost already holding values when `continues`: what it writes is what that
    // writer would have written there. The elements of one array can so be made in parts.
    JsonWriter(std::string& out, int indent, std::size_t depth, bool continues)
        : _out(out), _indent(indent), _levels(depth, Level{true}) {
        if (depth > 0) _levels.back().any = continues;
    }

    JsonWriter& begin_object() { return _open('{'); }
    JsonWriter& end_object() { return _close('}'); }
    JsonWriter& begin_array() { return _open('['); }
    JsonWriter& end_array() { return _close(']'); }
    JsonWriter& key(std::string_view k);

    JsonWriter& value(std::string_view s);
    JsonWriter& value(const char* s) { return value(std::string_view(s)); }
    JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
    JsonWriter& value(std::int64_t n);
    JsonWriter& value(int n) { return value(static_cast<std::int64_t>(n)); }
    JsonWriter& value(std::size_t n) { return value(static_cast<std::int64_t>(n)); }
    JsonWriter& value(double d);
    JsonWriter& value(bool b);
    JsonWriter& null();
    template <class T>
    JsonWriter& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }
    template <class T>
    JsonWriter& value(const std::vector<T>& v) {
        begin_array();
        for (const auto& x : v) value(x);
        return end_array();
    }
    JsonWriter& value(std::span<const std::int64_t> v) {
        begin_array();
        for (auto x : v) value(x);
        return end_array();
    }
    // Values were added to the innermost open container by writers made as above.
    JsonWriter& spliced() {
        if (!_levels.empty()) _levels.back().any = true;
        return *this;
    }
    // key(k).value(v)
    template <class T>
    JsonWriter& field(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

  private:
    JsonWriter& _open(char c);
    JsonWriter& _close(char c);
    void _before_value();
    void _newline();

    struct Level {
        bool any = false;
    };
    std::string& _out;
    int _indent;
    std::vector<Level> _levels;
    bool _after_key = false;
};

// `s` as a JSON string literal with non-ASCII escaped, appended to `out`.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tavelo::serato
