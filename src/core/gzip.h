// gzip compression of large texts (uploads, export files), spread over threads: the input is
// cut into chunks that are deflated in parallel, each primed with the 32 KiB before it, and
// joined into one gzip member, so any gzip reader gets back the same bytes. Any thread may call
// it. Throws std::runtime_error when zlib fails.
#pragma once
#include <string>
#include <string_view>

namespace tavelo::core {

// `level` 0-9; `threads` 0: as many as the machine has (at most 8).
std::string gzip(std::string_view data, int level = 9, unsigned threads = 0);

}  // namespace tavelo::core
