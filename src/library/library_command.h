// The text blocks of the library command (each bridge's "what did we read" command line). The
// command itself lives with each bridge's program; these build its output from the common
// records so every variant prints the same layout. Each function returns whole lines joined by
// line feeds, without a final line feed; print them in the order below.
#pragma once
#include <string>
#include <vector>

#include "library/bridge_common.h"

namespace tavelo::library {

// An empty line, "--- crates ---", the header, and one line per category among `all_crates`
// with at least one track (by descending total tracks; ties keep first-met order).
std::string crate_summary_text(const std::vector<Crate>& all_crates);

// Serato variant: an empty line, the count of trusted crates and the 15 largest of them.
std::string trusted_crates_text(const std::vector<Crate>& crates);

// An empty line, "--- play counts ---" and the played / never-played counts of `tracks`; with
// `with_totals` (Serato) also the total, the maximum and the share of the top 5% when any track
// has plays.
std::string play_counts_text(const std::vector<TrackPtr>& tracks, bool with_totals);

// The report most kinds give of a library they read: its one-line report, the crates by category
// and the play counts (without totals), each section ending in a line feed.
std::string library_summary_text(const BridgedLibrary& lib);

// The first local track whose lower-cased "artist title" contains the search words joined by
// single spaces and lower-cased; nullptr when none does or no words are given.
TrackPtr find_seed(const std::vector<TrackPtr>& tracks, const std::vector<std::string>& words);

// An empty line and "  from: {display}  ({bpm} BPM, {camelot})"; "?" stands for an unknown
// tempo or key.
std::string seed_text(const EngineTrack& seed);

// One suggestion, numbered from 1: the mark ('*' wildcard, '+' go-to, else ' '), the display cut
// to 50 characters and padded to 52, the score with three decimals; then the reason under it.
std::string suggestion_text(int number, char mark, const std::string& display, double score,
                            const std::string& reason);

// An empty line and "  nothing matching '{words}'".
std::string nothing_matching_text(const std::vector<std::string>& words);

}  // namespace tavelo::library
