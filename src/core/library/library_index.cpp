/*
 * Keeps the library's index in step between memory, "library.json" and the songs' own state files.
 * Loading parses the JSON event by event, in parallel pieces when the file is large, and swaps the
 * result in only after the whole parse has succeeded; a sync then compares file stamps and reads
 * again the states that may have changed. An edit takes a snapshot, changes the lists in memory
 * and commits, which puts the snapshot back if the save fails. Edits of a song's own data write
 * its state file before the index. Saving needs a successful load first, and song paths serve as
 * keys in their canonical form.
 */
#include "core/library/library_index.h"

#include "core/library/library_repair.h"
#include "core/naming/song_naming.h"
#include "core/store/project_manager.h"
#include "core/store/state_manager.h"
#include "core/util/atomic_file.h"
#include "core/util/checked.h"
#include "core/util/ids.h"
#include "core/util/json.h"
#include "core/util/json_capped.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSet>
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>

#include <cstring>
#include <optional>
#include <unordered_map>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

Q_LOGGING_CATEGORY(lcLibrary, "library_index")

namespace qv {

namespace {

// Whole seconds, so two calls within one second give the same text, and with it the same name for
// a copy.
QString epoch_now() { return QString::number(QDateTime::currentSecsSinceEpoch()); }

// Read-modify-write of a song's "project_state.json" through the state
// manager, so it takes turns with saves and autosaves of the song.
Status update_project_state(const QString &song_path, const StateChange &change) {
    // The failure is logged here with the path and still returned, so a caller has only its own
    // change to think about.
    const Status s = StateManager::update_project_state(song_path, change);
    if (!s)
        qCWarning(lcLibrary, "Could not update %s: %s",
                  qUtf8Printable(StateManager::working_path(song_path)), qUtf8Printable(s.error()));
    return s;
}

QString no_folder() { return QStringLiteral("There is no such folder in the library."); }
QString no_playlist() { return QStringLiteral("There is no such playlist in the library."); }
QString no_song() { return QStringLiteral("That song is not in the library."); }

// Runs on the whole state inside an update. A missing or non-object "st4_details" is replaced
// first, since indexing an array or a text by key would throw. An empty list removes the member
// instead of storing an empty array.
void store_keywords(ojson &state, const QStringList &keywords) {
    if (!state.contains("st4_details") || !state["st4_details"].is_object())
        state["st4_details"] = ojson::object();
    if (keywords.isEmpty()) state["st4_details"].erase("keywords");
    else state["st4_details"]["keywords"] = to_json(keywords);
}

// The member names have to match those apply_document reads back.
ojson folder_to_json(const LibraryFolder &f) {
    ojson o = ojson::object();
    o["id"] = f.id.toStdString();
    o["name"] = f.name.toStdString();
    o["song_paths"] = to_json(f.song_paths);
    return o;
}

ojson playlist_to_json(const LibraryPlaylist &p) {
    ojson o = ojson::object();
    o["id"] = p.id.toStdString();
    o["name"] = p.name.toStdString();
    o["color"] = p.color;
    o["song_paths"] = to_json(p.song_paths);
    return o;
}

// entry_of and IndexFileReader::key read these members back: one added here needs its reading
// there, or it is lost at the next load and save. "staging_path" is the exception, as the song's
// key in "songs" carries the path.
ojson entry_to_json(const SongEntry &e) {
    ojson o = ojson::object();
    o["staging_path"] = e.staging_path.toStdString();
    o["project_name"] = e.project_name.toStdString();
    o["song_title"] = e.song_title.toStdString();
    o["artist"] = e.artist.toStdString();
    o["song_id"] = e.song_id.toStdString();
    o["exported"] = e.exported;
    o["keywords"] = to_json(e.keywords);
    ojson stems = ojson::array();
    for (const SourceStem &st : e.source_stems) {
        ojson t = ojson::object();
        t["filename"] = st.filename.toStdString();
        t["filepath"] = st.filepath.toStdString();
        t["role"] = st.role.toStdString();
        stems.push_back(std::move(t));
    }
    o["source_stems"] = std::move(stems);
    o["state_size"] = e.state_size;
    o["state_mtime_ms"] = e.state_mtime_ms;
    o["state_ctime_ms"] = e.state_ctime_ms;
    o["state_inode"] = e.state_inode;
    o["state_indexed_ms"] = e.state_indexed_ms;
    return o;
}

// The stamps that tell a state changed since an entry read it.
qint64 ms_of(const QDateTime &t) { return t.isValid() ? t.toMSecsSinceEpoch() : 0; }

// The stamps are compared together: a rewrite of equal size still moves the times, and a file
// renamed into the state's place usually brings another inode on Unix.
struct StateStamps {
    qint64 size = -1, mtime_ms = 0, ctime_ms = 0, inode = 0;
};

StateStamps stamps_of(const QFileInfo &info) {
#ifdef Q_OS_UNIX
    // One stat gives every stamp, inode included; a large library checks
    // thousands of states at each sync.
    struct stat st {};
    // When stat fails, as for a missing state, the code goes on to the QFileInfo values below.
    if (::stat(QFile::encodeName(info.filePath()).constData(), &st) == 0) {
        // Whole milliseconds, with the finer part cut off: 12 s and 345,678,901 ns give 12,345.
        const auto ms = [](const timespec &t) { return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
        return {qint64(st.st_size), ms(st.st_mtim), ms(st.st_ctim), qint64(st.st_ino)};
    }
#endif
    // Off Unix the inode is 0 at each read, so the other three stamps decide.
    return {info.size(), ms_of(info.lastModified()), ms_of(info.metadataChangeTime()), 0};
}

// The file system's time step as a stamp suggests it: one on a whole second
// may come from a system that keeps seconds, or two (FAT).
qint64 time_step_ms(qint64 mtime_ms) {
    // A time of 5,250 gives 1, 5,000 gives 1000 (it is no multiple of 2,000), and 6,000 gives
    // 2000.
    if (mtime_ms % 1000 != 0) return 1;
    return mtime_ms % 2000 != 0 ? 1000 : 2000;
}

// Whether the entry still holds what the state holds: every stamp as it was,
// and the state's time far enough before the read that a change after the
// read would have moved it.
bool entry_current(const SongEntry &e, const StateStamps &now) {
    // A state time of 6,000 ms needs a read begun at 8,000 or later. An entry read at 7,500 does
    // not count as current, because another write within the same two-second step could carry the
    // same time.
    return e.state_size == now.size && e.state_mtime_ms == now.mtime_ms && e.state_ctime_ms == now.ctime_ms &&
           e.state_inode == now.inode && e.state_indexed_ms >= now.mtime_ms + time_step_ms(now.mtime_ms);
}

// A song's entry from its members in "library.json" (its key aside).
SongEntry entry_of(const ojson &v, QList<SourceStem> stems) {
    // An absent member takes the fallback given here. The stems come ready-made, as the reader
    // keeps them out of the tree, and staging_path stays empty for apply_document to fill.
    SongEntry e;
    e.project_name = json_str(v, "project_name", "Untitled");
    e.song_title = json_str(v, "song_title");
    e.artist = json_str(v, "artist");
    e.song_id = json_str(v, "song_id");
    e.exported = json_bool(v, "exported", false);
    e.keywords = json_str_list(v, "keywords");
    e.source_stems = std::move(stems);
    // An entry from before stamps were kept has none: its state is read on the next sync.
    e.state_size = json_int(v, "state_size", -1);
    e.state_mtime_ms = json_int(v, "state_mtime_ms", 0);
    e.state_ctime_ms = json_int(v, "state_ctime_ms", 0);
    e.state_inode = json_int(v, "state_inode", 0);
    e.state_indexed_ms = json_int(v, "state_indexed_ms", 0);
    return e;
}

// "library.json" read as the parser goes: each song's stem list goes straight
// into its records and the rest of each song into a small tree of its own, so
// a large library's file (thousands of songs, each with every stem) is never
// built as one tree first. The other top-level members are small and come as
// trees. It gives what the tree of the whole file gave: a repeated key keeps
// its first place and its last value, and a value of the wrong kind reads as
// the lenient readers read it.
class IndexFileReader {
public:
    // Set when the document's outermost container opens. A file that holds an array or a bare
    // number leaves it false, and apply_document refuses such a file.
    bool is_object = false;
    ojson members = ojson::object();  // the top level's members but "songs"
    // Each song's entry by its key as written (staging_path not set yet).
    using SongMember = std::pair<std::string, std::optional<SongEntry>>;
    // In the order the keys were first met. An empty optional marks a key whose value was not an
    // object; apply_document passes over it.
    std::vector<SongMember> songs;
    std::string error;

    // A reader of a piece of the "songs" object written as an object of its own.
    static IndexFileReader for_songs() {
        // Starts where the "songs" key would have left a whole read. The piece's own brace then
        // brings the depth to 2, the same as in the whole file, so the limit on nesting falls at
        // the same level.
        IndexFileReader r;
        r.want_ = Want::SongList;
        r.depth_ = 1;  // the piece's braces stand for the songs object's
        return r;
    }

    // The parser's events. While a tree is being built they go to its builder; otherwise a single
    // value goes where the last key said. Returning false from a handler ends the parse.
    bool null() { return tree_ ? to_tree([](JsonTreeBuilder &t) { return t.null(); }) : scalar(nullptr); }
    bool boolean(bool v) { return tree_ ? to_tree([v](JsonTreeBuilder &t) { return t.boolean(v); }) : scalar(v); }
    bool number_integer(ojson::number_integer_t v) {
        return tree_ ? to_tree([v](JsonTreeBuilder &t) { return t.number_integer(v); }) : scalar(v);
    }
    bool number_unsigned(ojson::number_unsigned_t v) {
        return tree_ ? to_tree([v](JsonTreeBuilder &t) { return t.number_unsigned(v); }) : scalar(v);
    }
    bool number_float(ojson::number_float_t v, const std::string &text) {
        return tree_ ? to_tree([&](JsonTreeBuilder &t) { return t.number_float(v, text); }) : scalar(v);
    }
    // Required by the parser's interface; JSON text has no binary values, so only the library's
    // binary formats give this event.
    bool binary(ojson::binary_t &v) {
        return tree_ ? to_tree([&](JsonTreeBuilder &t) { return t.binary(v); }) : scalar(ojson::binary(v));
    }
    bool string(std::string &v) {
        if (tree_) return to_tree([&](JsonTreeBuilder &t) { return t.string(v); });
        // A stem's text is stored without making a JSON value first. skip_ has to be checked as
        // well, because want_ does not change inside a skipped container: in "filename": ["x"] the
        // "x" would otherwise become the file name.
        if (skip_ == 0 && want_ == Want::StemField) {
            if (field_) *field_ = QString::fromStdString(v);
            after_value();
            return true;
        }
        return scalar(std::move(v));
    }
    bool key(std::string &k) {
        // A key cannot complete a value, so it goes to the builder without to_tree's check for a
        // finished root.
        if (tree_) return tree_->key(k);
        if (skip_ > 0) return true;
        if (want_ == Want::SongMember) {
            // For a repeated key try_emplace gives the index already held, so the song keeps its
            // first place. The reset below drops its earlier value, so a song given first as an
            // object and then as a number ends up empty.
            const auto [at, added] = song_at_.try_emplace(k, songs.size());
            if (added) songs.emplace_back(std::move(k), std::nullopt);
            // A pointer into `songs`, good until the vector grows. That happens only at a later
            // song key, which sets the pointer anew.
            song_ = &songs[at->second].second;
            song_->reset();
            want_ = Want::Song;
        } else if (want_ == Want::StemMember) {
            SourceStem &stem = entry_.stems.back();
            // A member that is none of these three leaves field_ null, and its value is then
            // passed over.
            field_ = k == "filename" ? &stem.filename : k == "filepath" ? &stem.filepath
                   : k == "role"     ? &stem.role
                                     : nullptr;
            want_ = Want::StemField;
        } else if (want_ == Want::TopMember && k == "songs") {
            // A second "songs" key starts over, so the last one counts even when its value is not
            // an object.
            songs.clear();
            song_at_.clear();
            want_ = Want::SongList;
        } else if (want_ == Want::EntryMember && k == "source_stems") {
            // Likewise, a repeated stem list replaces the stems gathered so far.
            entry_.stems.clear();
            want_ = Want::StemList;
        } else {
            // Other members, at the top level or in a song, are built whole and stored under key_
            // by place().
            key_ = std::move(k);
            want_ = Want::Tree;
        }
        return true;
    }
    bool start_object(std::size_t n) { return open(true, n); }
    bool start_array(std::size_t n) { return open(false, n); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Called for malformed text. The message kept here is what apply_document passes on.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) {
        error = e.what();
        return false;
    }

private:
    // The containers followed, and what the next event is: a value (of the
    // kind named) or a member's key.
    enum class Place { Top, SongList, Entry, StemList, Stem };
    enum class Want {
        Document, TopMember, SongList, SongMember, Song, EntryMember,
        StemList, StemItem, StemMember, StemField, Tree, Done,
    };

    // Hands one event to the builder. Once the value is whole, its root is moved out and the
    // builder destroyed before place() runs, so the next event is the reader's own again.
    template <class F> bool to_tree(F &&event) {
        if (!event(*tree_)) {
            error = tree_->error;
            return false;
        }
        if (tree_->complete()) {
            ojson value = std::move(tree_->root);
            tree_.reset();
            place(std::move(value));
        }
        return true;
    }
    bool scalar(ojson v) {
        // Values inside a skipped container do not move the state on; the close of that container
        // does it once.
        if (skip_ > 0) return true;
        if (want_ == Want::Tree) {
            place(std::move(v));
            return true;
        }
        // A stem's text as json_str reads it; any other value where a
        // container was wanted leaves its place empty.
        if (want_ == Want::StemField && field_) *field_ = to_qstring(v);
        after_value();
        return true;
    }
    bool open(bool object, std::size_t n) {
        // Counts followed, built and skipped containers alike, and close() takes each one back, so
        // deep nesting fails the parse even in parts that are not read.
        if (++depth_ > MAX_JSON_DEPTH) {
            error = json_too_deep_text().toStdString();
            return false;
        }
        if (tree_) return to_tree([&](JsonTreeBuilder &t) { return object ? t.start_object(n) : t.start_array(n); });
        // Only the nesting matters here: with skip_ at 1, two more openings bring it to 3, and
        // three closings bring it back to 0.
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        // The container that opens here is the root of the new tree, so its opening event has to
        // reach the builder as well.
        if (want_ == Want::Tree) {
            tree_.emplace();
            return to_tree([&](JsonTreeBuilder &t) { return object ? t.start_object(n) : t.start_array(n); });
        }
        // Stays empty when the container is not of the wanted kind, such as an array where the
        // songs object belongs or an object in place of the stem list.
        std::optional<Place> followed;
        if (want_ == Want::Document) {
            is_object = object;
            if (object) followed = Place::Top;
        } else if (want_ == Want::SongList && object) {
            followed = Place::SongList;
        } else if (want_ == Want::Song && object) {
            // A fresh tree and stem list, so nothing is left over from the song before.
            // entry_to_json writes 12 members besides the stems, which the 16 places reserved
            // below hold without growing.
            entry_.fields = ojson::object();
            entry_.stems.clear();
            // Room for an entry's members as the program writes them.
            static_cast<std::vector<std::pair<const std::string, ojson>> &>(
                entry_.fields.get_ref<ojson::object_t &>())
                .reserve(16);
            followed = Place::Entry;
        } else if (want_ == Want::StemList && !object) {
            followed = Place::StemList;
        } else if (want_ == Want::StemItem && object) {
            // The stem joins the list empty and is filled as its keys come, so an object with none
            // of the known members still counts as a stem.
            entry_.stems.push_back({});
            followed = Place::Stem;
        } else if (want_ == Want::StemField && field_) {
            *field_ = QString();
        }
        if (!followed) {
            skip_ = 1;  // a container this reader does not read: passed over whole
            return true;
        }
        // Pushed for followed containers only, so the last place names the container that the next
        // key or element belongs to.
        places_.push_back(*followed);
        want_ = *followed == Place::Top        ? Want::TopMember
                : *followed == Place::SongList ? Want::SongMember
                : *followed == Place::Entry    ? Want::EntryMember
                : *followed == Place::StemList ? Want::StemItem
                                               : Want::StemMember;
        return true;
    }
    bool close() {
        --depth_;
        if (tree_) return to_tree([](JsonTreeBuilder &t) { return t.end_object(); });
        if (skip_ > 0) {
            // The whole skipped container counts as one value, and the state moves on when its own
            // bracket closes.
            if (--skip_ == 0) after_value();
            return true;
        }
        // A song's entry is made as soon as it is read, so its tree goes at once.
        if (places_.back() == Place::Entry) *song_ = entry_of(entry_.fields, std::move(entry_.stems));
        places_.pop_back();
        after_value();
        return true;
    }
    // A member's value is whole: it goes where its key said.
    void place(ojson &&value) {
        // Trees are wanted only for members of the top level and of a song, so a place other than
        // Top is an Entry.
        if (places_.back() == Place::Top) members[key_] = std::move(value);
        else entry_.fields[key_] = std::move(value);
        after_value();
    }
    // Next comes the next member or element of the container the value was in.
    void after_value() {
        // No followed container is left: the outermost value has ended.
        if (places_.empty()) {
            want_ = Want::Done;
            return;
        }
        switch (places_.back()) {
        case Place::Top: want_ = Want::TopMember; break;
        case Place::SongList: want_ = Want::SongMember; break;
        case Place::Entry: want_ = Want::EntryMember; break;
        case Place::StemList: want_ = Want::StemItem; break;
        case Place::Stem: want_ = Want::StemMember; break;
        }
    }

    Want want_ = Want::Document;
    // From the outermost in; containers that are skipped or built as trees do not appear here.
    std::vector<Place> places_;
    // The index in `songs` of each key met so far.
    std::unordered_map<std::string, size_t> song_at_;
    // The song being read: its members but "source_stems", and its stems.
    struct {
        ojson fields;
        QList<SourceStem> stems;
    } entry_;
    std::optional<SongEntry> *song_ = nullptr;
    // Points into the last stem while one of its members is read, or is null when that member is
    // not kept.
    QString *field_ = nullptr;
    std::string key_;
    // Present only while a value is being built; its presence is what sends the events to the
    // builder.
    std::optional<JsonTreeBuilder> tree_;
    // The nesting within a container being passed over, 0 when there is none.
    int skip_ = 0;
    int depth_ = 0;
};

// Where the "songs" object of an index file lies and where its members part
// (the commas between them), found by a pass that follows only strings and
// nesting. None unless the top level is an object with exactly one member
// spelled "songs" whose value is an object: the whole-file read then decides.
struct SongsLayout {
    // Byte offsets of the songs object's own braces, -1 until found. The commas are in rising
    // order.
    qsizetype open = -1, close = -1;
    std::vector<qsizetype> commas;
};

// Braces and brackets share one count, and which kind closes which is not checked. That is enough
// here, because the pieces are parsed in full afterwards and a failure there leads back to the
// whole-file read.
std::optional<SongsLayout> songs_layout(const QByteArray &bytes) {
    const char *p = bytes.constData();
    const qsizetype n = bytes.size();
    auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    SongsLayout out;
    int depth = 0;
    bool key_next = false;  // at the top level, whether the next string is a member's key
    for (qsizetype i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '"') {
            // To the closing quote: one after an even run of backslashes.
            const qsizetype start = i + 1;
            for (;;) {
                // With i on the last byte the length is 0 and nothing is found, so a string that
                // never closes gives no layout.
                const auto *q = static_cast<const char *>(std::memchr(p + i + 1, '"', size_t(n - i - 1)));
                if (!q) return std::nullopt;
                i = q - p;
                qsizetype run = i;
                while (run > start && p[run - 1] == '\\') --run;
                if ((i - run) % 2 == 0) break;
            }
            if (depth != 1 || !key_next) continue;
            // Stays off until the next comma at the top level, so a value that reads "songs" is
            // not taken for the key.
            key_next = false;
            if (i - start != 5 || std::memcmp(p + start, "songs", 5) != 0) continue;
            if (out.open >= 0) return std::nullopt;  // the last of several would count
            qsizetype j = i + 1;
            while (j < n && blank(p[j])) ++j;
            if (j >= n || p[j] != ':') return std::nullopt;
            for (++j; j < n && blank(p[j]); ++j) {}
            if (j >= n || p[j] != '{') return std::nullopt;
            // The jump to the brace keeps the switch below from seeing it, so the depth is set by
            // hand to that inside the songs object.
            out.open = j;
            depth = 2;
            i = j;
            continue;
        }
        switch (c) {
        case '{':
        case '[':
            // Depth 1 is the outermost container; an array there cannot have a songs member.
            if (++depth == 1) {
                if (c != '{') return std::nullopt;
                key_next = true;
            }
            break;
        case '}':
        case ']':
            // Checked before the count goes down: at depth 2 this bracket closes a direct child of
            // the top level, and with `open` set and `close` not, that child is the songs object.
            if (depth == 2 && out.open >= 0 && out.close < 0) out.close = i;
            if (--depth < 0) return std::nullopt;
            break;
        case ',':
            // At depth 1 a comma parts top-level members, and at depth 2 within the songs object
            // it parts songs. Commas deeper inside a song are left alone.
            if (depth == 1) key_next = true;
            else if (depth == 2 && out.open >= 0 && out.close < 0) out.commas.push_back(i);
            break;
        default: break;
        }
    }
    // An unclosed container or a file without a songs object is left to the whole-file read.
    if (depth != 0 || out.open < 0 || out.close < 0) return std::nullopt;
    return out;
}

// Runs `reader` over `bytes`; false with its error when the parse fails.
bool read_index_bytes(const QByteArray &bytes, IndexFileReader &reader) {
    // Malformed text is reported through parse_error; the catch turns an exception thrown during
    // the parse into the same kind of failure.
    try {
        return ojson::sax_parse(bytes.constBegin(), bytes.constEnd(), &reader);
    } catch (const std::exception &e) {
        reader.error = e.what();
        return false;
    }
}

// A large index file read in pieces side by side: the songs object split
// between its members, each piece read as an object of its own, and the rest
// of the file with an empty songs object in its place; the pieces' songs are
// then joined as one read would have (a repeated song keeps its first place
// and its last value). None when the file is not laid out plainly or a piece
// fails: the whole-file read then gives the outcome and its error.
std::optional<IndexFileReader> read_index_in_pieces(const QByteArray &bytes) {
    const auto layout = songs_layout(bytes);
    if (!layout) return std::nullopt;
    // Each member runs from after the brace or comma before it to the comma
    // or brace after it.
    std::vector<qsizetype> bounds{layout->open};
    // Two commas give four bounds and three members. An empty songs object gives one member
    // without text, whose piece is then simply "{}".
    bounds.insert(bounds.end(), layout->commas.begin(), layout->commas.end());
    bounds.push_back(layout->close);
    const size_t members = bounds.size() - 1;
    // At most four pieces per processor thread and one per member: with 8 threads and 5,000 songs
    // there are 32, with 10 songs there are 10.
    const size_t pieces = std::min<size_t>(members, size_t(4 * std::max(1, QThread::idealThreadCount())));
    std::vector<std::pair<qsizetype, qsizetype>> spans;  // [from, to) of each piece
    // For 10 members in 4 pieces the cuts fall at 0, 2, 5, 7 and 10, so the pieces hold 2, 3, 2
    // and 3 songs. The + 1 steps past the brace or comma at the start, and the one at the end is
    // left out, so a piece has no stray comma.
    for (size_t k = 0; k < pieces; ++k)
        spans.emplace_back(bounds[k * members / pieces] + 1, bounds[(k + 1) * members / pieces]);
    // A songs key written with escapes would also count as one: the rest must
    // then have no songs of its own.
    std::optional<IndexFileReader> out(std::in_place);
    // The text before the brace and after its partner is kept as it is, so the other members parse
    // as they would in the whole file.
    if (!read_index_bytes(bytes.left(layout->open) + "{}" + bytes.mid(layout->close + 1), *out) ||
        !out->is_object || !out->songs.empty())
        return std::nullopt;
    // The results come back in the order of the spans, which keeps the songs in file order. The
    // calls only read `bytes`, and the blocking call returns before it can go away.
    auto read = QtConcurrent::blockingMapped<std::vector<std::optional<std::vector<IndexFileReader::SongMember>>>>(
        spans, [&bytes](const std::pair<qsizetype, qsizetype> &span) {
            IndexFileReader r = IndexFileReader::for_songs();
            const QByteArray text = '{' + bytes.mid(span.first, span.second - span.first) + '}';
            return read_index_bytes(text, r) ? std::optional(std::move(r.songs)) : std::nullopt;
        });
    // A key repeated within one piece was settled by that piece's reader; this map settles keys
    // repeated across pieces.
    std::unordered_map<std::string, size_t> at;
    for (auto &piece : read) {
        // One failed piece voids the attempt, and what was joined so far is dropped with `out`.
        if (!piece) return std::nullopt;
        for (auto &song : *piece) {
            const auto [where, added] = at.try_emplace(song.first, out->songs.size());
            if (added) out->songs.push_back(std::move(song));
            else out->songs[where->second].second = std::move(song.second);
        }
    }
    return out;
}

} // namespace

QString LibraryIndex::canonical_path(const QString &path) {
    if (path.isEmpty()) return {};
    const QFileInfo fi(path);
    // Empty for a path that does not exist. The cleaned absolute path then serves as the key, so a
    // song whose folder is gone can still be looked up, though symlinks in that path are not
    // resolved.
    const QString canonical = fi.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(fi.absoluteFilePath()) : canonical;
}

// Only sets the two paths; reading the index is left to load().
LibraryIndex::LibraryIndex(const QString &staging_db)
    : staging_db_path(staging_db),
      index_path(QDir(staging_db).filePath(LIBRARY_INDEX_FILENAME)) {}

std::vector<SongEntry> LibraryIndex::songs() const {
    std::vector<SongEntry> out;
    out.reserve(order_.size());
    for (const QString &k : order_) out.push_back(entries_.value(k));
    return out;
}

std::optional<SongEntry> LibraryIndex::song(const QString &staging_path) const {
    const QString key = canonical_path(staging_path);
    if (!entries_.contains(key)) return std::nullopt;
    return entries_.value(key);
}

// order_ and entries_ have to hold the same keys. A known key keeps its place and gets the new
// entry. The path is used as it comes, so it must be canonical already.
void LibraryIndex::upsert(const SongEntry &e) {
    if (!entries_.contains(e.staging_path)) order_.append(e.staging_path);
    entries_.insert(e.staging_path, e);
}

// Folders and playlists are left alone. The callers take the key out of the folders themselves,
// while playlists keep it and pass over it when they are shown.
void LibraryIndex::remove_entry(const QString &key) {
    entries_.remove(key);
    order_.removeAll(key);
}

bool LibraryIndex::inside_staging(const QString &song_path) const {
    // Only direct sub-folders of "_StagingDB" are ever written to.
    const QString root = canonical_path(staging_db_path);
    const QString p = canonical_path(song_path);
    // The parent has to be the staging folder itself: under "/db", "/db/a" passes, while "/db/a/b"
    // and "/db" do not. As both paths are resolved, a link that leads out of the folder fails too.
    return !root.isEmpty() && QFileInfo(p).absolutePath() == root;
}

// Replaces the index with what `bytes` hold, or returns false and leaves folders, playlists and
// songs as they were. Elements of the wrong kind are passed over and do not fail the load.
bool LibraryIndex::apply_document(const QByteArray &bytes, QString *error) {
    ids_filled_ = false;
    // A large library's file is read in pieces side by side.
    std::optional<IndexFileReader> pieces;
    if (bytes.size() >= PIECEWISE_READ_BYTES) pieces = read_index_in_pieces(bytes);
    IndexFileReader doc = pieces ? std::move(*pieces) : IndexFileReader();
    const bool parsed = pieces || read_index_bytes(bytes, doc);
    if (!parsed || !doc.is_object) {
        if (error)
            *error = !parsed ? QString::fromStdString(doc.error) : QStringLiteral("not a JSON object");
        return false;
    }
    const ojson &top = doc.members;
    std::vector<LibraryFolder> new_folders;
    std::vector<LibraryPlaylist> new_playlists;
    QStringList new_order;
    QHash<QString, SongEntry> new_entries;

    // Paths in folders and playlists are resolved just as the song keys are; otherwise a song
    // listed under another spelling of its path would not be found among the entries.
    auto paths_of = [](const ojson &o) {
        QStringList out;
        for (const QString &p : json_str_list(o, "song_paths")) out << canonical_path(p);
        return out;
    };
    if (top.contains("folders") && top["folders"].is_array()) {
        for (const auto &f : top["folders"]) {
            if (!f.is_object()) continue;
            LibraryFolder folder{json_str(f, "id"), json_str(f, "name", "Untitled"), {}};
            // Folders are looked up by id, so one without gets a new one. ids_filled_ records that
            // the file lacks it, and load() then does not count the file as current.
            if (folder.id.isEmpty()) {
                folder.id = new_uuid();
                ids_filled_ = true;
            }
            // A folder lists a song once. A playlist, below, keeps its repeats.
            for (const QString &p : paths_of(f))
                if (!folder.song_paths.contains(p)) folder.song_paths << p;
            new_folders.push_back(folder);
        }
    }
    if (top.contains("playlists") && top["playlists"].is_array()) {
        for (const auto &p : top["playlists"]) {
            if (!p.is_object()) continue;
            LibraryPlaylist pl{json_str(p, "id"), json_str(p, "name", "Untitled"),
                               saturate_cast<int>(json_int(p, "color", 0)), paths_of(p)};
            if (pl.id.isEmpty()) {
                pl.id = new_uuid();
                ids_filled_ = true;
            }
            new_playlists.push_back(pl);
        }
    }
    // Each key is resolved on the disk (symlinks): side by side for a large library.
    const auto keys = QtConcurrent::blockingMapped<std::vector<QString>>(
        doc.songs,
        [](const IndexFileReader::SongMember &song) { return canonical_path(QString::fromStdString(song.first)); });
    // keys[i] belongs to doc.songs[i], as the mapping keeps the order. Two keys can resolve to one
    // folder, such as a link and its target: the first then gives the place and the last the
    // entry.
    for (size_t i = 0; i < doc.songs.size(); ++i) {
        auto &song = doc.songs[i].second;
        if (!song || keys[i].isEmpty()) continue;
        song->staging_path = keys[i];
        if (!new_entries.contains(keys[i])) new_order << keys[i];
        new_entries.insert(keys[i], std::move(*song));
    }
    // The lists in use are untouched up to here, so a file that fails to parse cannot leave them
    // half replaced.
    folders = std::move(new_folders);
    playlists = std::move(new_playlists);
    order_ = std::move(new_order);
    entries_ = std::move(new_entries);
    // A file without this mark counts as not migrated, and the next sync merges the index's
    // keywords into the song states.
    keywords_migrated_ = json_bool(top, "keywords_migrated", false);
    return true;
}

// Ends in one of three ways: an empty index ready for use when there is no file, the contents of
// the file or its backup, or an empty index with loaded_ still false when neither could be read.
void LibraryIndex::load() {
    loaded_ = false;
    file_current_ = false;
    if (!QFileInfo::exists(index_path)) {
        folders.clear();
        playlists.clear();
        order_.clear();
        entries_.clear();
        // Without an earlier index there are no keywords to carry over into the states.
        keywords_migrated_ = true;
        loaded_ = true;
        return;
    }
    QString error;
    QFile f(index_path);
    bool ok = false;
    if (f.open(QIODevice::ReadOnly)) ok = apply_document(f.readAll(), &error);
    else error = f.errorString();
    f.close();
    if (ok) {
        loaded_ = true;
        // Ids made up during the read are in memory only, so the file is then behind.
        file_current_ = !ids_filled_;
        return;
    }
    // The unreadable file is copied aside before a later save can replace it. The result of the
    // copy is ignored, as recovery goes on either way.
    qCCritical(lcLibrary, "Library index unreadable (%s) - attempting recovery", qUtf8Printable(error));
    (void)copy_file_replacing(index_path, index_path + QStringLiteral(".corrupt-") + epoch_now());

    const QString bak = index_path + QStringLiteral(".bak");
    if (QFileInfo::exists(bak)) {
        QFile b(bak);
        QString bak_error;
        if (b.open(QIODevice::ReadOnly) && apply_document(b.readAll(), &bak_error)) {
            qCWarning(lcLibrary, "Recovered library index from backup: %s", qUtf8Printable(bak));
            // file_current_ stays false, since "library.json" itself is still the unreadable file.
            loaded_ = true;
            return;
        }
        qCCritical(lcLibrary, "Library backup also unreadable: %s", qUtf8Printable(bak));
    }
    // loaded_ is still false here, so save() refuses and these emptied lists cannot replace the
    // files on disk.
    folders.clear();
    playlists.clear();
    order_.clear();
    entries_.clear();
}

Status LibraryIndex::save() {
    if (!loaded_) {
        qCCritical(lcLibrary, "Refusing to save library index: it was never loaded successfully "
                              "(would risk clobbering good data).");
        return fail(QStringLiteral("The library could not be read, so changes to it are not saved."));
    }
    // With a writer set, success means that the write was handed over, so its outcome does not
    // reach commit(). The task holds copies and not the index itself, which may therefore change
    // before the task runs.
    if (writer_) {
        // The copy shares its data with the index until either changes.
        writer_([path = index_path, dir = staging_db_path, data = snapshot()] {
            return write_snapshot(path, dir, data);
        });
        file_current_ = true;
        return {};
    }
    const Status written = write_snapshot(index_path, staging_db_path, snapshot());
    if (written) file_current_ = true;
    return written;
}

// Works from its arguments alone and reads no member of the index, which is what lets a writer run
// it later.
Status LibraryIndex::write_snapshot(const QString &index_path, const QString &staging_db_path,
                                    const Snapshot &data) {
    QDir().mkpath(staging_db_path);
    ojson doc = ojson::object();
    doc["folders"] = ojson::array();
    for (const auto &f : data.folders) doc["folders"].push_back(folder_to_json(f));
    doc["playlists"] = ojson::array();
    for (const auto &p : data.playlists) doc["playlists"].push_back(playlist_to_json(p));
    // The keys are unique already: appended without the ordered map's lookup,
    // which would make a large library's save quadratic.
    ojson songs = ojson::object();
    // Rests on the library's ordered object being derived from this vector type. The order of the
    // rows is the order in the file, and so the order of the songs at the next load.
    auto &rows = static_cast<std::vector<std::pair<const std::string, ojson>> &>(
        songs.get_ref<ojson::object_t &>());
    rows.reserve(size_t(data.order.size()));
    for (const QString &k : data.order) rows.emplace_back(k.toStdString(), entry_to_json(data.entries.value(k)));
    doc["songs"] = std::move(songs);
    doc["keywords_migrated"] = data.keywords_migrated;
    const bool lists_empty = data.folders.empty() && data.playlists.empty();

    AtomicWriteOptions opt;
    // A corrupt file never replaces a good backup; emptying the library keeps
    // a copy of the last one with folders or playlists.
    opt.bak_if = [&](const QByteArray &bytes, QString *why) {
        // True lets the current file become the backup. On false the earlier backup stays, and
        // `why` says what stood against it.
        const auto current = parse_json(bytes, why);
        if (!current || !current->is_object()) {
            if (current) *why = QStringLiteral("not a JSON object");
            return false;
        }
        auto count = [](const ojson &o, const char *key) {
            return o.contains(key) && o[key].is_array() ? static_cast<int>(o[key].size()) : 0;
        };
        const int before = count(*current, "folders") + count(*current, "playlists");
        // Only the step from some to none needs the extra copy: going from 3 folders to 1 is
        // covered by the plain backup. Songs do not count here.
        if (before == 0 || !lists_empty) return true;
        // When this copy fails the save still goes on, without a ".bak" copy.
        const QString prewipe = prewipe_path_for(index_path);
        if (const Status copied = copy_file_replacing(index_path, prewipe); !copied) {
            *why = copied.error();
            return false;
        }
        qCWarning(lcLibrary,
                  "Library save would clear all folders/playlists (%d -> 0); backed up prior file to %s",
                  before, qUtf8Printable(prewipe));
        return true;
    };
    AtomicWriteReport report;
    const Status written = write_file_atomic(index_path, dump_json_bytes(doc), opt, &report);
    // A backup that was not made is only logged; `written` alone decides the result.
    if (!report.bak_error.isEmpty())
        qCWarning(lcLibrary, "Could not back up library index before save: %s",
                  qUtf8Printable(report.bak_error));
    if (!written) {
        qCCritical(lcLibrary, "Could not save library index: %s", qUtf8Printable(written.error()));
        return fail(QStringLiteral("Could not save the library: %1").arg(written.error()));
    }
    return {};
}

// Serves as the state to go back to in commit() and as the data for a write. The folder and
// playlist vectors are copied, while Qt's containers share their data until one side changes.
LibraryIndex::Snapshot LibraryIndex::snapshot() const {
    return {folders, playlists, order_, entries_, keywords_migrated_};
}

// Takes the snapshot from before the edit. When the save fails, the members are put back, so
// memory does not show a change that was refused. A song state written before the call is not
// taken back, and pointers from find_folder or find_playlist are stale after a rollback.
Status LibraryIndex::commit(Snapshot before) {
    const Status saved = save();
    if (saved) return saved;
    folders = std::move(before.folders);
    playlists = std::move(before.playlists);
    order_ = std::move(before.order);
    entries_ = std::move(before.entries);
    keywords_migrated_ = before.keywords_migrated;
    return saved;
}

// Called from several threads at once during a sync, so it has to stay free of changes to the
// index; it works on its own locals and the disk.
std::optional<SongEntry> LibraryIndex::read_song_folder(const QString &folder, const QFileInfo &state_file) const {
    const QString file = state_file.filePath();
    // A folder without a state gives nothing and no log line, while an unreadable state is logged.
    // The sync treats both alike.
    if (!state_file.exists()) return std::nullopt;
    // Taken before the read: a change after it shows in the stamps next time.
    const StateStamps stamps = stamps_of(state_file);
    // Taken before the read as well, so entry_current measures from its start and not from its
    // end.
    const qint64 indexed_ms = QDateTime::currentMSecsSinceEpoch();
    QString error;
    auto state = read_json_file(file, &error);
    if (!state || !state->is_object()) {
        if (state) error = QStringLiteral("not a JSON object");
        qCWarning(lcLibrary, "Unreadable project state at %s: %s", qUtf8Printable(file),
                  qUtf8Printable(error));
        return std::nullopt;
    }
    SongEntry e;
    e.staging_path = canonical_path(folder);
    e.song_title = json_str(*state, "title", "Untitled");
    e.artist = json_str(*state, "artist");
    e.song_id = json_str(*state, "id");
    // Left empty when the state has none, so the sync can tell a missing name from a given one.
    e.project_name = json_str(*state, "project_name");
    // The manifest is a file of its own, which the state's stamps do not cover; the sync checks it
    // even for songs it does not read again.
    e.exported = QFileInfo::exists(QDir(folder).filePath(ProjectManager::MANIFEST_FILENAME));
    if (state->contains("st4_details") && (*state)["st4_details"].is_object()) {
        const ojson &d = (*state)["st4_details"];
        if (d.contains("keywords") && d["keywords"].is_array())
            for (const auto &k : d["keywords"]) e.keywords << to_qstring(k);
    }
    for (SourceStem &stem : source_stems(*state)) e.source_stems.push_back(std::move(stem));
    e.state_size = stamps.size;
    e.state_mtime_ms = stamps.mtime_ms;
    e.state_ctime_ms = stamps.ctime_ms;
    e.state_inode = stamps.inode;
    e.state_indexed_ms = indexed_ms;
    return e;
}

// Returns whether the index changed and leaves the saving to the caller.
bool LibraryIndex::sync_with_staging() {
    // A staging folder that cannot be found, as on a drive that is not connected, is no sign that
    // its songs are gone, so nothing is removed.
    if (!QFileInfo(staging_db_path).isDir()) return false;
    QStringList found = list_song_folders(staging_db_path);
    std::sort(found.begin(), found.end());  // one parent: name order
    QSet<QString> valid;
    QStringList valid_order;
    for (const QString &dir : found) {
        const QString key = canonical_path(dir);
        valid.insert(key);
        valid_order << key;
    }
    bool changed = false;
    // Goes over a copy, since remove_entry takes keys out of order_ on the way.
    for (const QString &key : QStringList(order_)) {
        if (valid.contains(key)) continue;
        remove_entry(key);
        // Playlists keep the path, so the song takes its old rows again if its folder comes back.
        for (auto &f : folders) f.song_paths.removeAll(key);
        changed = true;
    }
    // Which states to read, then all of them read side by side (reading and
    // parsing a large library's states dominates a first load), then the
    // entries brought in line in folder order.
    struct Check {
        QString key;
        QFileInfo state_file;
        bool read = false;
        std::optional<SongEntry> fresh;
    };
    std::vector<Check> checks;
    checks.reserve(size_t(valid_order.size()));
    for (const QString &key : valid_order) {
        Check c{key, QFileInfo(StateManager::working_path(key))};
        const auto known = entries_.constFind(key);
        // Until the keywords are migrated, states are read even when their stamps match, because
        // the merge needs the keywords each of them holds.
        c.read = known == entries_.constEnd() || !keywords_migrated_ || !entry_current(*known, stamps_of(c.state_file));
        checks.push_back(std::move(c));
    }
    // Each call writes to its own Check only, and the index does not change until the blocking
    // call has returned, so no lock is needed.
    QtConcurrent::blockingMap(checks, [this](Check &c) {
        if (c.read) c.fresh = read_song_folder(c.key, c.state_file);
    });
    // Turns false when a known song's state could not be read or its merged keywords could not be
    // written. The migration then stays open for the next sync.
    bool complete = true;
    for (const Check &c : checks) {
        const QString &key = c.key;
        // Looked up again in each round, since inserting into the hash can make earlier iterators
        // invalid.
        const auto known = entries_.constFind(key);
        if (!c.read) {
            // The state is as last read; only the manifest, which exports
            // write beside it, may have come or gone.
            const bool exported = QFileInfo::exists(QDir(key).filePath(ProjectManager::MANIFEST_FILENAME));
            if (known->exported != exported) {
                entries_[key].exported = exported;
                changed = true;
            }
            continue;
        }
        const auto &fresh = c.fresh;
        if (known == entries_.constEnd()) {
            // A new entry already holds everything the state has.
            if (!fresh) continue;
            SongEntry e = *fresh;
            // A name made from title and artist goes into the index only; the state is not written
            // for it.
            if (e.project_name.isEmpty()) e.project_name = project_name(e.song_title, e.artist);
            upsert(e);
            changed = true;
            continue;
        }
        // A known song keeps its entry, its folders and its old stamps when its state cannot be
        // read.
        if (!fresh) {
            complete = false;
            continue;
        }
        SongEntry e = *known;
        e.song_title = fresh->song_title;
        e.artist = fresh->artist;
        e.song_id = fresh->song_id;
        e.exported = fresh->exported;
        e.source_stems = fresh->source_stems;
        e.state_size = fresh->state_size;
        e.state_mtime_ms = fresh->state_mtime_ms;
        e.state_ctime_ms = fresh->state_ctime_ms;
        e.state_inode = fresh->state_inode;
        e.state_indexed_ms = fresh->state_indexed_ms;
        // A state without a project name does not wipe the one the index has.
        if (!fresh->project_name.isEmpty()) e.project_name = fresh->project_name;
        // After the migration the state is the one source of keywords, and what the index held
        // gives way to it.
        if (keywords_migrated_) {
            e.keywords = fresh->keywords;
        } else {
            // The state's keywords come first, then those only the index had: {a, b} in the state
            // and {b, c} in the index give {a, b, c}.
            QStringList merged = fresh->keywords;
            for (const QString &k : e.keywords)
                if (!merged.contains(k)) merged << k;
            // The merge only adds, so equal lists mean that the state has them all already and
            // need not be written.
            if (merged != fresh->keywords) {
                if (update_project_state(key, [merged](ojson &s) { store_keywords(s, merged); })) {
                    // Written just now: read again on the next sync.
                    e.state_size = -1;
                } else {
                    complete = false;
                }
            }
            e.keywords = merged;
        }
        if (!(e == *known)) {
            entries_.insert(key, e);
            changed = true;
        }
    }
    // Set only after a pass without a failure. From then on, stamps alone decide which known
    // states are read.
    if (complete && !keywords_migrated_) {
        keywords_migrated_ = true;
        changed = true;
    }
    return changed;
}

// The pointer goes into the `folders` vector, so adding or erasing a folder, or a rollback in
// commit(), makes it stale.
LibraryFolder *LibraryIndex::find_folder(const QString &id) {
    for (auto &f : folders)
        if (f.id == id) return &f;
    return nullptr;
}
// The cast only reuses the search above, which changes nothing, and the result is const again.
const LibraryFolder *LibraryIndex::find_folder(const QString &id) const {
    return const_cast<LibraryIndex *>(this)->find_folder(id);
}
LibraryPlaylist *LibraryIndex::find_playlist(const QString &id) {
    for (auto &p : playlists)
        if (p.id == id) return &p;
    return nullptr;
}
const LibraryPlaylist *LibraryIndex::find_playlist(const QString &id) const {
    return const_cast<LibraryIndex *>(this)->find_playlist(id);
}

Result<LibraryFolder> LibraryIndex::create_folder(const QString &name) {
    Snapshot before = snapshot();
    folders.push_back({new_uuid(), name.isEmpty() ? QStringLiteral("New Folder") : name, {}});
    // Copied before the commit, because a failed save puts back a list that does not have this
    // folder.
    const LibraryFolder created = folders.back();
    if (const Status s = commit(std::move(before)); !s) return s.failure();
    return created;
}

// Names are not compared, since ids tell folders apart: two may share one. An empty name is stored
// as it is, unlike in create_folder.
Status LibraryIndex::rename_folder(const QString &folder_id, const QString &name) {
    if (!find_folder(folder_id)) return fail(no_folder());
    Snapshot before = snapshot();
    find_folder(folder_id)->name = name;
    return commit(std::move(before));
}

// The songs stay in the index and count as unsorted from then on, unless another folder lists
// them.
Status LibraryIndex::delete_folder(const QString &folder_id) {
    if (!find_folder(folder_id)) return fail(no_folder());
    Snapshot before = snapshot();
    std::erase_if(folders, [&](const LibraryFolder &f) { return f.id == folder_id; });
    return commit(std::move(before));
}

Status LibraryIndex::move_song_to_folder(const QString &staging_path,
                                         const std::optional<QString> &folder_id) {
    Snapshot before = snapshot();
    const QString key = canonical_path(staging_path);
    // Taken out of the folders first, so the song ends up in one at most. Without a folder id it
    // becomes unsorted.
    for (auto &f : folders) f.song_paths.removeAll(key);
    if (folder_id && !folder_id->isEmpty())
        if (auto *f = find_folder(*folder_id); f && !f->song_paths.contains(key)) f->song_paths << key;
    return commit(std::move(before));
}

Status LibraryIndex::move_songs_to_folder(const QStringList &staging_paths,
                                          const std::optional<QString> &folder_id) {
    Snapshot before = snapshot();
    // The pointer holds through the loop, as only the path lists change and not the vector of
    // folders.
    auto *target = folder_id && !folder_id->isEmpty() ? find_folder(*folder_id) : nullptr;
    for (const QString &path : staging_paths) {
        const QString key = canonical_path(path);
        // This clears the target too, so a path given twice is listed once, at its later place: a,
        // b, a gives b, a.
        for (auto &f : folders) f.song_paths.removeAll(key);
        if (target) target->song_paths << key;
    }
    return commit(std::move(before));
}

std::optional<QString> LibraryIndex::get_folder_for_song(const QString &staging_path) const {
    const QString key = canonical_path(staging_path);
    for (const auto &f : folders)
        if (f.song_paths.contains(key)) return f.id;
    return std::nullopt;
}

Result<LibraryPlaylist> LibraryIndex::create_playlist(const QString &name) {
    Snapshot before = snapshot();
    playlists.push_back({new_uuid(), name.isEmpty() ? QStringLiteral("New Playlist") : name, 0, {}});
    const LibraryPlaylist created = playlists.back();
    if (const Status s = commit(std::move(before)); !s) return s.failure();
    return created;
}

Status LibraryIndex::rename_playlist(const QString &playlist_id, const QString &name) {
    if (!find_playlist(playlist_id)) return fail(no_playlist());
    Snapshot before = snapshot();
    find_playlist(playlist_id)->name = name;
    return commit(std::move(before));
}

Status LibraryIndex::delete_playlist(const QString &playlist_id) {
    if (!find_playlist(playlist_id)) return fail(no_playlist());
    Snapshot before = snapshot();
    std::erase_if(playlists, [&](const LibraryPlaylist &p) { return p.id == playlist_id; });
    return commit(std::move(before));
}

// Appends even when the playlist has the song already, as repeats are allowed.
Status LibraryIndex::add_song_to_playlist(const QString &playlist_id, const QString &staging_path) {
    if (!find_playlist(playlist_id)) return fail(no_playlist());
    Snapshot before = snapshot();
    find_playlist(playlist_id)->song_paths << canonical_path(staging_path);
    return commit(std::move(before));
}

// One snapshot and one save serve the whole batch, so a refused save leaves none of the songs
// added.
Status LibraryIndex::add_songs_to_playlist(const QString &playlist_id, const QStringList &staging_paths) {
    if (!find_playlist(playlist_id)) return fail(no_playlist());
    Snapshot before = snapshot();
    for (const QString &path : staging_paths) find_playlist(playlist_id)->song_paths << canonical_path(path);
    return commit(std::move(before));
}

// `row` counts only the songs shown. For the paths a, x, b with x not in the index, `shown` is 0
// and 2, and moving row 0 by 1 swaps a and b and leaves x in between. A larger delta swaps two
// rows and does not shift those between them.
Status LibraryIndex::move_playlist_row(const QString &playlist_id, int row, int delta) {
    const auto *p = find_playlist(playlist_id);
    if (!p) return fail(no_playlist());
    QList<int> shown;  // positions in the path list of the rows
    for (int i = 0; i < p->song_paths.size(); ++i)
        if (entries_.contains(p->song_paths[i])) shown << i;
    const int other = row + delta;
    // A move past either end is no error: it succeeds without a change or a save.
    if (row < 0 || other < 0 || row >= shown.size() || other >= shown.size()) return {};
    Snapshot before = snapshot();
    find_playlist(playlist_id)->song_paths.swapItemsAt(shown[row], shown[other]);
    return commit(std::move(before));
}

Status LibraryIndex::remove_playlist_rows(const QString &playlist_id, const QList<int> &rows) {
    const auto *p = find_playlist(playlist_id);
    if (!p) return fail(no_playlist());
    const QSet<int> gone(rows.begin(), rows.end());
    QStringList kept;
    int row = 0;
    for (const QString &s : p->song_paths) {
        // A path without an entry has no row, so it is kept and does not move the count. For a, x,
        // b with x unknown, removing row 1 leaves a, x.
        if (!entries_.contains(s)) {
            kept << s;
            continue;
        }
        // The count moves on for each shown song, whether it is kept or not, so the row numbers
        // stay those from before the removal.
        if (!gone.contains(row++)) kept << s;
    }
    Snapshot before = snapshot();
    find_playlist(playlist_id)->song_paths = kept;
    return commit(std::move(before));
}

// `position` counts in the stored path list, including songs that are not shown, unlike the rows
// of move_playlist_row. The message below counts from 1.
Status LibraryIndex::remove_song_from_playlist(const QString &playlist_id, int position) {
    const auto *p = find_playlist(playlist_id);
    if (!p) return fail(no_playlist());
    if (position < 0 || position >= p->song_paths.size())
        return fail(QStringLiteral("The playlist has no song at position %1.").arg(position + 1));
    Snapshot before = snapshot();
    find_playlist(playlist_id)->song_paths.removeAt(position);
    return commit(std::move(before));
}

// The list given becomes the whole content: a song left out is dropped, and so is a stored path
// that the views do not show.
Status LibraryIndex::reorder_playlist(const QString &playlist_id, const QStringList &staging_paths) {
    if (!find_playlist(playlist_id)) return fail(no_playlist());
    Snapshot before = snapshot();
    auto *p = find_playlist(playlist_id);
    p->song_paths.clear();
    for (const QString &s : staging_paths) p->song_paths << canonical_path(s);
    return commit(std::move(before));
}

// Passes over paths without an entry, so an index into the result is the row number that
// move_playlist_row and remove_playlist_rows take.
std::vector<SongEntry> LibraryIndex::get_songs_in_playlist(const QString &playlist_id) const {
    std::vector<SongEntry> out;
    if (const auto *p = find_playlist(playlist_id))
        for (const QString &s : p->song_paths)
            if (entries_.contains(s)) out.push_back(entries_.value(s));
    return out;
}

Status LibraryIndex::set_song_keywords(const QString &staging_path, const QStringList &keywords) {
    const QString key = canonical_path(staging_path);
    if (!entries_.contains(key) || !inside_staging(key)) return fail(no_song());
    // The state goes first, because a later sync takes the keywords from it. The entry's stamps
    // are not renewed, so the next sync reads this state again. If the save of the index then
    // fails, that sync also brings the new keywords in.
    if (const Status s = update_project_state(key, [keywords](ojson &st) { store_keywords(st, keywords); });
        !s)
        return s;
    Snapshot before = snapshot();
    entries_[key].keywords = keywords;
    return commit(std::move(before));
}

// An unknown path gives an empty list, the same as a song without keywords.
QStringList LibraryIndex::get_song_keywords(const QString &staging_path) const {
    return entries_.value(canonical_path(staging_path)).keywords;
}

QStringList LibraryIndex::get_all_keywords() const {
    QSet<QString> all;
    for (const auto &e : entries_) all.unite(QSet<QString>(e.keywords.begin(), e.keywords.end()));
    QStringList out(all.begin(), all.end());
    // A set has no order of its own. This one goes by character code, so "Z" comes before "a".
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<SongEntry> LibraryIndex::get_songs_in_folder(const QString &folder_id) const {
    std::vector<SongEntry> out;
    if (const auto *f = find_folder(folder_id))
        for (const QString &s : f->song_paths)
            if (entries_.contains(s)) out.push_back(entries_.value(s));
    return out;
}

// Uses the same rule as get_unsorted_songs, so the two have to change together; this one copies no
// entries. Being in a playlist does not make a song sorted.
int LibraryIndex::unsorted_count() const {
    QSet<QString> sorted;
    for (const auto &f : folders) sorted.unite(QSet<QString>(f.song_paths.begin(), f.song_paths.end()));
    return int(std::count_if(order_.begin(), order_.end(), [&](const QString &k) { return !sorted.contains(k); }));
}

std::vector<SongEntry> LibraryIndex::get_unsorted_songs() const {
    QSet<QString> sorted;
    for (const auto &f : folders) sorted.unite(QSet<QString>(f.song_paths.begin(), f.song_paths.end()));
    std::vector<SongEntry> out;
    for (const QString &k : order_)
        if (!sorted.contains(k)) out.push_back(entries_.value(k));
    return out;
}

// Two ids stand for views that are not folders and are checked first. An id that matches no folder
// gives an empty list.
std::vector<SongEntry> LibraryIndex::get_songs_for_view(const QString &view_id) const {
    if (view_id == ALL_SONGS_FOLDER_ID) return songs();
    if (view_id == UNSORTED_FOLDER_ID) return get_unsorted_songs();
    return get_songs_in_folder(view_id);
}

// Titles have to match, apart from case and outer blanks. An artist missing on either side does
// not rule a song out, so a search with an empty artist finds that title by everyone.
std::vector<SongEntry> LibraryIndex::find_projects_for_song(const QString &title,
                                                            const QString &artist) const {
    const QString t = title.trimmed();
    const QString a = artist.trimmed();
    std::vector<SongEntry> out;
    for (const QString &k : order_) {
        const SongEntry &e = entries_[k];
        if (e.song_title.trimmed().compare(t, Qt::CaseInsensitive) != 0) continue;
        const QString ea = e.artist.trimmed();
        if (!a.isEmpty() && !ea.isEmpty() && ea.compare(a, Qt::CaseInsensitive) != 0) continue;
        out.push_back(e);
    }
    return out;
}

Status LibraryIndex::rename_project(const QString &staging_path, const QString &name) {
    const QString key = canonical_path(staging_path);
    if (!entries_.contains(key)) return fail(no_song());
    // A song outside the staging folder gets its new name in the index only, where the keyword and
    // title setters refuse it.
    if (inside_staging(key)) {
        const std::string text = name.toStdString();
        if (const Status s = update_project_state(key, [text](ojson &st) { st["project_name"] = text; });
            !s)
            return s;
    }
    Snapshot before = snapshot();
    entries_[key].project_name = name;
    return commit(std::move(before));
}

Status LibraryIndex::set_song_title_artist(const QString &staging_path, const QString &title,
                                           const QString &artist) {
    const QString key = canonical_path(staging_path);
    if (!entries_.contains(key) || !inside_staging(key)) return fail(no_song());
    // As with keywords, the state is written first, and a failure there leaves the index alone.
    // The entry's project name is not changed below.
    if (const Status s = update_project_state(
            key, [title, artist](ojson &st) { stamp_title_artist(st, title, artist); });
        !s)
        return s;
    Snapshot before = snapshot();
    entries_[key].song_title = title;
    entries_[key].artist = artist;
    return commit(std::move(before));
}

// Only the index changes, and nothing is removed from the disk: a song folder still in the staging
// folder comes back at the next sync, in no folder. Playlists keep the path.
Status LibraryIndex::delete_song(const QString &staging_path) {
    const QString key = canonical_path(staging_path);
    if (!entries_.contains(key)) return fail(no_song());
    Snapshot before = snapshot();
    remove_entry(key);
    for (auto &f : folders) f.song_paths.removeAll(key);
    return commit(std::move(before));
}

} // namespace qv
