// The floor of the library-build benchmarks: every column of every row of a query, summed so
// the reads cannot be left out.
#pragma once
#include <cstdint>
#include <string>

#include "core/sqlite.h"

namespace tavelo::bench {

inline std::int64_t scan_rows(core::Db& db, const std::string& sql) {
    auto st = db.prepare(sql);
    std::int64_t sink = 0;
    while (st.step()) {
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

}  // namespace tavelo::bench
