/*
 * Reads artist, title, genre, key, tempo and length out of audio files through TagLib and keeps
 * the results in a JSON cache on disk. For one file, read_file_info opens it, picks a lookup
 * function suited to its container and runs the same table of tag names through that lookup.
 * FileCache loads earlier results when constructed, prefetch fills the gaps with a pool of threads
 * that share one time budget, find hands results out, and save writes them back. Worker threads
 * touch only their own result slots, and the calling thread alone changes the cache, after the
 * workers have been joined.
 */
#include "sources/virtualdj/file_tags.h"

#include <pthread.h>
#include <taglib/aifffile.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>

#include "core/atomic_file.h"
#include "library/normalize.h"
#include "library/unicode_text.h"
#include "sources/virtualdj/virtualdj_adapter.h"

namespace fs = std::filesystem;

namespace tavelo::virtualdj {

namespace {

// Atomic because several prefetch workers run read_file_info at the same time.
std::atomic<std::int64_t> g_opened{0};
// Also compared by content in prefetch, where this one reason keeps a failure out of the cache.
constexpr const char* NO_SUCH_FILE = "no such file";

// Converts to UTF-8 and trims, so a tag holding nothing but blanks ends up empty and _field moves
// on to the next name.
std::string _text(const TagLib::String& s) {
    return std::string(library::detail::trim(s.to8Bit(true)));
}

// A tag with several values yields its first one only.
std::string _first(const TagLib::StringList& list) {
    return list.isEmpty() ? std::string() : _text(list.front());
}

// Changes only the bytes a to z, whatever the locale, so multi-byte UTF-8 characters pass through
// intact.
std::string _upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// One way of looking a tag name up in one kind of container; empty when it has no such tag.
using Lookup = std::function<std::string(std::string_view name)>;

// The returned function holds a bare pointer into the open file, so it must not be used after the
// FileRef in read_file_info is gone. The same is true of _xiph and _mp4.
Lookup _id3v2(const TagLib::ID3v2::Tag* tag) {
    return [tag](std::string_view name) -> std::string {
        // ID3v2 frame identifiers looked up here have four characters, so names meant for other
        // containers, such as "artist" or "bpm", are turned away before the search.
        if (!tag || name.size() != 4) return {};
        const auto& frames = tag->frameListMap();
        auto it = frames.find(TagLib::ByteVector(name.data(), static_cast<unsigned>(name.size())));
        if (it == frames.end() || it->second.isEmpty()) return {};
        const auto* frame = it->second.front();
        // Text frames can hold a list of values, which goes through _first; other kinds of frame
        // offer only their general text form.
        if (const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame))
            return _first(text->fieldList());
        return _text(frame->toString());
    };
}

Lookup _xiph(const TagLib::Ogg::XiphComment* tag) {
    return [tag](std::string_view name) -> std::string {
        // A FLAC file may have no comment block, in which case the pointer is null and every name
        // comes back empty.
        if (!tag) return {};
        const auto& fields = tag->fieldListMap();  // names are stored upper-cased
        auto it = fields.find(TagLib::String(_upper_ascii(name), TagLib::String::UTF8));
        return it == fields.end() ? std::string() : _first(it->second);
    };
}

Lookup _mp4(const TagLib::MP4::Tag* tag) {
    return [tag](std::string_view name) -> std::string {
        TagLib::String key(std::string(name), TagLib::String::UTF8);
        if (!tag || !tag->contains(key)) return {};
        const TagLib::MP4::Item item = tag->item(key);
        if (name == "tmpo") {  // an integer atom
            // The number is turned into text so that the tempo takes the same path as other tags:
            // 128 becomes "128" and is parsed again in read_file_info. Zero or less counts as no
            // tag.
            const int v = item.toInt();
            return v > 0 ? std::to_string(v) : std::string();
        }
        return _first(item.toStringList());
    };
}

// Formats without named tags of their own: the reader's common property names.
Lookup _properties(const TagLib::PropertyMap props) {
    // Captures its own copy of the map, since properties() returns a temporary. Names are
    // upper-cased to match the property keys, so "artist" finds ARTIST.
    return [props](std::string_view name) -> std::string {
        auto it = props.find(TagLib::String(_upper_ascii(name), TagLib::String::UTF8));
        return it == props.end() ? std::string() : _first(it->second);
    };
}

// Chooses by the type TagLib gave the open file. A WAV or AIFF file without an ID3v2 tag matches
// no earlier return and falls through to the common properties at the end.
Lookup _lookup_for(TagLib::File* file) {
    if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file)) {
        if (f->hasID3v2Tag()) return _id3v2(f->ID3v2Tag());
        return _properties(f->properties());  // ID3v1 or APE only
    }
    if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file)) return _xiph(f->xiphComment());
    if (auto* f = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) return _xiph(f->tag());
    if (auto* f = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) return _xiph(f->tag());
    if (auto* f = dynamic_cast<TagLib::Ogg::FLAC::File*>(file)) return _xiph(f->tag());
    if (auto* f = dynamic_cast<TagLib::MP4::File*>(file)) return _mp4(f->tag());
    if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(file))
        if (f->hasID3v2Tag()) return _id3v2(f->ID3v2Tag());
    if (auto* f = dynamic_cast<TagLib::RIFF::AIFF::File*>(file))
        if (f->hasID3v2Tag()) return _id3v2(f->tag());
    return _properties(file->properties());
}

// The first name with a non-empty value wins. For the tempo of an MP4 file, "TBPM" and "bpm"
// normally find nothing and "tmpo" supplies the value.
std::string _field(const Lookup& lookup, const TagField& f) {
    for (auto name : f.names) {
        if (name.empty()) continue;
        std::string v = lookup(name);
        if (!v.empty()) return v;
    }
    return {};
}

}  // namespace

std::int64_t files_opened() { return g_opened.load(); }

std::optional<FileInfo> read_file_info(const fs::path& path, std::string* failure) {
    auto fail = [&](const char* why) -> std::optional<FileInfo> {
        if (failure) *failure = why;
        return std::nullopt;
    };
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return fail(NO_SUCH_FILE);
    try {
        // Counted before parsing, so files that turn out to be damaged or of an unknown format are
        // included, while missing ones are not.
        g_opened.fetch_add(1);
        TagLib::FileRef ref(path.c_str(), true, TagLib::AudioProperties::Fast);
        if (ref.isNull()) return fail("not an audio format the tag reader knows");
        TagLib::File* file = ref.file();
        // A file with a known name but no audio stream in it (TagLib still opens an MP3 in
        // which no frame can be found) is as damaged as one that does not parse.
        const auto* props = file->audioProperties();
        if (!file->isValid() || !props || props->sampleRate() <= 0)
            return fail("damaged or unreadable audio file");
        const Lookup lookup = _lookup_for(file);
        std::string fields[TAG_NAMES.size()];
        for (std::size_t i = 0; i < TAG_NAMES.size(); ++i) fields[i] = _field(lookup, TAG_NAMES[i]);
        // Positions follow the order of TAG_NAMES: artist, title, genre, key, then bpm at index 4.
        // Reordering that table means changing these indexes too.
        FileInfo info{fields[0], fields[1], fields[2], fields[3]};
        if (auto bpm = parse_number(fields[4])) info.bpm = library::round_bpm(*bpm);
        const int ms = props->lengthInMilliseconds();
        // With the default rounding mode halves go to the even second: 2500 ms gives 2 and 3500 ms
        // gives 4. A length of zero or less stays unset.
        if (ms > 0) info.length = static_cast<std::int64_t>(std::nearbyint(ms / 1000.0));
        return info;
    } catch (...) {
        return fail("the tag reader failed on it");
    }
}

// ---- cache ----

namespace {

nlohmann::json _to_json(const FileInfo& i) {
    nlohmann::json j{{"artist", i.artist},
                     {"title", i.title},
                     {"genre", i.genre},
                     {"key", i.key},
                     {"bpm", i.bpm ? nlohmann::json(*i.bpm) : nlohmann::json(nullptr)},
                     {"length", i.length ? nlohmann::json(*i.length) : nlohmann::json(nullptr)}};
    if (!i.unreadable.empty()) j["unreadable"] = i.unreadable;
    return j;
}

// A missing or null text field is left empty, but one of another type rejects the whole entry, so
// that file is read afresh. A bpm or length that is not a number is merely left unset.
std::optional<FileInfo> _from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    FileInfo i;
    auto text = [&](const char* name, std::string& out) {
        auto it = j.find(name);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!text("artist", i.artist) || !text("title", i.title) || !text("genre", i.genre) ||
        !text("key", i.key) || !text("unreadable", i.unreadable))
        return std::nullopt;
    if (auto it = j.find("bpm"); it != j.end() && it->is_number()) i.bpm = it->get<double>();
    if (auto it = j.find("length"); it != j.end() && it->is_number())
        i.length = library::whole_number(it->get<double>());
    return i;
}

// Linux limits a thread name to 15 characters plus the terminator, so a longer name would not be
// set.
void _name_worker() { pthread_setname_np(pthread_self(), "tavelo-tags"); }

}  // namespace

FileCache::FileCache(fs::path path, double budget_s, core::Clock& clock)
    : _path(std::move(path)), _budget_s(budget_s), _clock(clock) {
    auto text = core::read_file(_path);
    if (!text) return;
    // With exceptions turned off, a syntax error gives a discarded value, and the cache simply
    // starts empty.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return;
    for (const auto& [key, value] : doc.items())
        if (auto info = _from_json(value)) _data.emplace(key, std::move(*info));
}

// "/m/a.mp3" with size text "123" becomes "/m/a.mp3|123". The size must be spelled the same way
// each time, as it is compared as text.
std::string FileCache::cache_key(std::string_view path, std::string_view size_text) {
    std::string k(path);
    k += '|';
    k += size_text;
    return k;
}

// May return an entry for an unreadable file, so callers need to look at its unreadable field. The
// pointer stays valid as the cache grows, because unordered_map does not move its elements and
// nothing here erases them.
const FileInfo* FileCache::find(std::string_view path, std::string_view size_text) const {
    auto it = _data.find(cache_key(path, size_text));
    return it == _data.end() ? nullptr : &it->second;
}

void FileCache::prefetch(const std::vector<std::pair<std::string, std::string>>& items,
                         int workers) {
    std::vector<std::pair<std::string, std::string>> todo;  // (path, cache key)
    std::unordered_set<std::string> queued;
    for (const auto& [path, size] : items) {
        std::string key = cache_key(path, size);
        // A pair listed twice is read, or counted as a failure, once per call.
        if (!queued.insert(key).second) continue;
        if (auto it = _data.find(key); it != _data.end()) {
            if (!it->second.unreadable.empty()) ++_failures[it->second.unreadable];
            continue;
        }
        todo.emplace_back(path, std::move(key));
    }
    if (todo.empty()) return;
    if (_budget_s <= 0) {  // cached information only
        _late += static_cast<std::int64_t>(todo.size());
        return;
    }
    // Set once and kept for later calls: with a budget of 30, work starting at 100 s sets it to
    // 130 s for good. Reads already running at that point are not interrupted.
    if (!_deadline) _deadline = _clock.monotonic() + _budget_s;

    struct Result {
        std::optional<FileInfo> info;
        std::string failure;
        bool late = false;
    };
    // Sized in advance with one slot per file, so workers write to separate elements without a
    // lock.
    std::vector<Result> results(todo.size());
    // Taking the next file and checking the clock happen together, so files start in list
    // order and the ones first in the list are the ones read when time runs short.
    std::mutex take;
    std::size_t next = 0;
    auto work = [&] {
        _name_worker();
        for (;;) {
            std::size_t i;
            bool late;
            {
                std::lock_guard g(take);
                if (next >= todo.size()) return;
                i = next++;
                late = _clock.monotonic() > *_deadline;
            }
            if (late) {
                results[i].late = true;
                // Carries on rather than returning, so that each remaining file is marked late; an
                // unmarked slot would be counted below as a failure with an empty reason.
                continue;
            }
            results[i].info = read_file_info(todo[i].first, &results[i].failure);
        }
    };
    // At least one thread and no more than there are files: 8 workers for 3 files start 3, and a
    // request for 0 starts 1.
    const std::size_t n = std::min<std::size_t>(std::max(workers, 1), todo.size());
    std::vector<std::thread> pool;
    pool.reserve(n);
    for (std::size_t w = 0; w < n; ++w) pool.emplace_back(work);
    for (auto& t : pool) t.join();

    for (std::size_t i = 0; i < todo.size(); ++i) {
        auto& r = results[i];
        if (r.late) {
            // Nothing is stored for a late file, so it still counts as not cached and a later run
            // can read it.
            ++_late;
        } else if (r.info) {
            _data.insert_or_assign(todo[i].second, std::move(*r.info));
            _dirty = true;
        } else {
            ++_failures[r.failure];
            // A file that is not there may be on a drive plugged in later: not remembered.
            if (r.failure == NO_SUCH_FILE) continue;
            FileInfo failed;
            failed.unreadable = r.failure;
            _data.insert_or_assign(todo[i].second, std::move(failed));
            _dirty = true;
        }
    }
}

void FileCache::save() {
    if (!_dirty) return;
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [key, info] : _data) doc[key] = _to_json(info);
    try {
        // Bytes that are not valid UTF-8, possible in a path, would make dump throw by default;
        // here they are replaced, so one odd name does not stop the whole cache from being
        // written.
        core::write_file_atomic(_path,
                                doc.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        // Cleared only after the write has succeeded, so a later save tries again after a failure.
        _dirty = false;
    } catch (...) {
        // A cache that cannot be written is only slower next time.
    }
}

}  // namespace tavelo::virtualdj
