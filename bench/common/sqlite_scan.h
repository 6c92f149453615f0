// The floor of the library-build benchmarks: every column of every row of a query, summed so
// the reads cannot be left out.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/sqlite.h"

namespace tavelo::bench {

// `per_row`, when given, is called on each row after its columns are read.
inline std::int64_t scan_rows(core::Db& db, const std::string& sql,
                              const std::function<std::int64_t(core::Stmt&)>& per_row = {}) {
    auto st = db.prepare(sql);
    std::int64_t sink = 0;
    while (st.step()) {
        if (per_row) sink += per_row(st);
        for (int i = 0; i < st.column_count(); ++i) {
            switch (st.type(i)) {
                case SQLITE_INTEGER:
                    sink += st.get_int(i);
                    break;
                case SQLITE_FLOAT:
                    sink += static_cast<std::int64_t>(st.get_double(i));
                    break;
                case SQLITE_TEXT:
                    sink += static_cast<std::int64_t>(st.text_view(i).size());
                    break;
                default:
                    break;
            }
        }
    }
    return sink;
}

// One look at a file (what the attached-drive check needs): 1 when it is there.
inline std::int64_t file_there(const std::string& path) {
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0 ? 1 : 0;
}

}  // namespace tavelo::bench
