// The full name of a playlist in a tree of folders: the names from the top down to it, joined.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::library {

// `up(node)` gives the playlist's parent, or nullptr at the top and for a parent the library does
// not hold; `name(node)` its name. The walk up also stops at a playlist met before (a loop in a
// damaged library) and after `max_names` names, so every library gets a name, and a finite one.
template <class Node, class Up, class Name>
std::string crate_path(const Node* leaf, Up&& up, Name&& name, std::string_view separator,
                       std::size_t max_names = 32) {
    std::vector<const Node*> chain;
    for (const Node* at = leaf; at && chain.size() < max_names; at = up(*at)) {
        if (std::find(chain.begin(), chain.end(), at) != chain.end()) break;
        chain.push_back(at);
    }
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty()) out.append(separator);
        out += name(**it);
    }
    return out;
}

}  // namespace tavelo::library
