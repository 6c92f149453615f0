// The Serato history command: the recent sessions, the most recent entries and the number of
// real transitions of one database, as plain text.
#pragma once
#include <ostream>

namespace tavelo::serato {

// Prints the report of the database `master_db()` names to `out` and closes every cached
// connection. When the database cannot be opened, prints "FAILED: {error}" and returns 1;
// otherwise returns 0.
int run_history_command(std::ostream& out);

}  // namespace tavelo::serato
