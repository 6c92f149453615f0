/*
 * Joins the library's own report and three text blocks in fixed order, adding a line feed after
 * each; only play counts take all_tracks().
 */
#include "sources/serato/library_report.h"

#include "library/library_command.h"

namespace tavelo::serato {

std::string library_report(const library::BridgedLibrary& lib) {
    std::string out = lib.report() + "\n";
    out += library::crate_summary_text(lib.all_crates()) + "\n";
    out += library::trusted_crates_text(lib.crates()) + "\n";
    out += library::play_counts_text(lib.all_tracks(), true) + "\n";
    return out;
}

}  // namespace tavelo::serato
