/*
 * Copies rigs, block chains, MIDI settings and the block catalogue from the board into the
 * database, and sends board numbers and block edits back. A chain can be read only for the rig
 * that is loaded, so most work goes through the loader first: request the load, wait for the chain
 * to settle, then translate its type ids into block names and store them. The type id is the
 * position in the board's module list, which links chains, categories and catalogue; list and
 * categories are read once and kept in this object. Edits act on whichever rig is loaded, so the
 * calls that take a rig id load that rig before they write. A row's dirty flag marks a board
 * number that still waits to be pushed, and it steers capturing, pruning and reconciling.
 */
#include "core/headrush/board_sync.h"

#include <QLoggingCategory>
#include <set>

Q_LOGGING_CATEGORY(lcBoardSync, "headrush_sync")

namespace qv {

namespace {

const QString RIGS = QString::fromLatin1(headrush::RIGS_PATH);
const QString BLOCKS = QString::fromLatin1(headrush::BLOCKS_PATH);
const QString CHAIN = QString::fromLatin1(headrush::CHAIN_PATH);

QString block_path(const QString &block_name) {
    return QString::fromLatin1(headrush::PATCH_PATH) + QLatin1Char('/') + block_slug(block_name);
}

using headrush::member;

// Rounds down, so 1 of 3 gives 33 and 100 appears only at k == n; an empty list counts as
// finished, which also avoids dividing by zero.
int percent_of(size_t k, size_t n) { return n == 0 ? 100 : static_cast<int>(k * 100 / n); }

// Snapshot of the rig the board has loaded, taken before a sync switches rigs so that the same rig
// can be loaded again afterwards.
struct LoadedRig {
    QString id, sr_id, name;
};

LoadedRig loaded_rig(const ojson &rigs) {
    return {member_text(rigs, "loadedID"), member_text(rigs, "loadedSrID"),
            member_text(rigs, "loadedName")};
}

// Turns an empty name into "no expectation". Passed on as an empty string, it would be a name for
// the loader to wait for; absent, the loader falls back to the listed name or the id.
std::optional<QString> non_empty(const QString &text) {
    if (text.isEmpty()) return std::nullopt;
    return text;
}

} // namespace

// The board counts from 0 and the mirror from 1: 0 becomes 1 and 127 becomes 128. The upper bound
// keeps n + 1 well inside an int before the cast.
std::optional<int> board_number_from_prog_cc(const ojson &rigs) {
    const ojson &v = member(rigs, "loadedProgMIDICC");
    if (!v.is_number_integer()) return std::nullopt;
    const auto n = v.get<int64_t>();
    if (n < 0 || n > 1'000'000) return std::nullopt;
    return static_cast<int>(n + 1);
}

// The order of the members matters here. `client_` is declared before `settings_`, so it reads the
// host from the parameter before that is moved away; `profile_` and `loader_` come later and must
// read the member `settings_` instead. The loader keeps a reference to the client, so `client_`
// also has to be destroyed after it, which the same declaration order ensures.
BoardSync::BoardSync(RigDatabase db, std::shared_ptr<HeadRushRemoteClient> client,
                     BoardSyncSettings settings)
    : db_(std::move(db)),
      client_(client ? std::move(client) : std::make_shared<HeadRushRemoteClient>(settings.host)),
      settings_(std::move(settings)), profile_(get_device_profile(settings_.device_id)),
      loader_(*client_, BoardTiming{settings_.settle, settings_.load_timeout,
                                    settings_.poll_interval, settings_.sleep, settings_.clock,
                                    settings_.cancelled}) {}

void BoardSync::close() { client_->close(); }

// Costs a full read of the rig object, as no connection state is kept: the board counts as
// connected when that read succeeds.
bool BoardSync::is_connected() { return loader_.rigs().ok(); }

// Only a successful read is kept; after a failure the next call asks the board again.
Result<QStringList> BoardSync::module_catalog() {
    if (catalog_) return *catalog_;
    auto blocks = client_->value(BLOCKS);
    if (!blocks) return blocks.failure();
    QStringList names;
    const ojson &types = member(*blocks, "ModuleTypes");
    // An entry that is not text becomes an empty string instead of being dropped. Dropping it
    // would shift the later names, and with them their type ids.
    if (types.is_array())
        for (const auto &t : types) names << (t.is_string() ? to_qstring(t) : QString());
    catalog_ = names;
    return names;
}

// A success holding no value means that the board does not know the name; a failure means that the
// catalogue could not be read. The match is exact, and the first of two equal names wins.
Result<std::optional<int>> BoardSync::block_type_id(const QString &name) {
    auto catalog = module_catalog();
    if (!catalog) return catalog.failure();
    const qsizetype i = catalog->indexOf(name);
    return i < 0 ? std::optional<int>{} : std::optional<int>{static_cast<int>(i)};
}

// Asks the board for the members of each category, one request per category. This works only when
// the category list holds names, so any other shape returns an empty map and block_categories()
// tries categories_from_board(). A block that turns up in two categories keeps the later one.
std::map<int, QString> BoardSync::categories_via_methods(const ojson &blocks,
                                                         const QStringList &catalog) {
    const ojson &cats = member(blocks, "BlockSelectorCategories");
    if (!cats.is_array() || cats.empty() || !cats[0].is_string()) return {};
    const ojson &display = member(blocks, "BlockSelectorCategoriesForDisplay");
    std::map<QString, int> id_of;  // a name listed twice keeps its last position
    for (int i = 0; i < catalog.size(); ++i) id_of[catalog[i]] = i;

    std::map<int, QString> out;
    for (size_t i = 0; i < cats.size(); ++i) {
        const QString category = to_qstring(cats[i]);
        // The display list runs parallel to the category list; where it is too short or missing,
        // the category's own name is the label.
        const QString label =
            display.is_array() && i < display.size() ? to_qstring(display[i]) : category;
        auto members = client_->call_method(BLOCKS, QStringLiteral("categoryBlocks"),
                                            ojson::array({category.toStdString(), true}));
        // One failed or odd reply costs only that category. Its blocks stay unplaced here and get
        // a label from the fallbacks in block_categories().
        if (!members || !*members || !(*members)->is_array()) continue;
        for (const auto &name : **members) {
            const auto it = id_of.find(to_qstring(name));
            if (it != id_of.end() && it->second != headrush::EMPTY_SLOT_TYPE) out[it->second] = label;
        }
    }
    return out;
}

// Reads the categories out of the block object itself, without further requests, and understands
// two shapes: a list with one entry per type id, or an object that maps a label to its blocks.
std::map<int, QString> BoardSync::categories_from_board(const ojson &blocks,
                                                        const QStringList &catalog) {
    const ojson &cats = member(blocks, "BlockSelectorCategories");
    const ojson &display = member(blocks, "BlockSelectorCategoriesForDisplay");
    std::map<int, QString> out;
    // Only a list as long as the catalogue can be read by type id; a shorter one would be a plain
    // list of categories.
    if (cats.is_array() && !cats.empty() && cats.size() == static_cast<size_t>(catalog.size())) {
        for (size_t id = 1; id < cats.size(); ++id) {
            const ojson &entry = cats[id];
            if (entry.is_number_integer()) {
                // A number points into the display list: if entry 5 holds 2, type 5 gets the label
                // at display position 2. A position outside that list leaves the type without a
                // label.
                const auto index = entry.get<int64_t>();
                if (display.is_array() && index >= 0 && static_cast<size_t>(index) < display.size())
                    out[static_cast<int>(id)] = to_qstring(display[static_cast<size_t>(index)]);
            } else if (entry.is_string() && !entry.get<std::string>().empty()) {
                out[static_cast<int>(id)] = to_qstring(entry);
            }
        }
    } else if (cats.is_object()) {
        for (const auto &[label, members] : cats.items()) {
            if (!members.is_array()) continue;
            for (const auto &m : members) {
                // Members may be type ids or names. An unknown name gives -1 from indexOf(), so it
                // is dropped by the range check below together with id 0 and ids past the
                // catalogue.
                int id = -1;
                if (m.is_number_integer()) id = static_cast<int>(m.get<int64_t>());
                else if (m.is_string()) id = static_cast<int>(catalog.indexOf(to_qstring(m)));
                if (id > 0 && id < catalog.size()) out[id] = QString::fromStdString(label);
            }
        }
    }
    return out;
}

// Labels come from three sources in falling order of trust: the board's own placement, the
// placement of a block's first instance, and a guess from the name. Every type from id 1 that has
// a name ends up with a label.
Result<std::map<int, QString>> BoardSync::block_categories() {
    if (categories_) return *categories_;
    auto catalog = module_catalog();
    if (!catalog) return catalog.failure();

    std::map<int, QString> placed;
    // A failed read is not an error here; `placed` stays empty and the labels come from the name
    // alone.
    if (auto blocks = client_->value(BLOCKS)) {
        placed = categories_via_methods(*blocks, *catalog);
        if (placed.empty()) placed = categories_from_board(*blocks, *catalog);
    }
    // `placed` is kept apart from `out` so that a second instance inherits only what the board
    // said, not a label guessed earlier in this loop.
    std::map<int, QString> out = placed;
    for (int id = 1; id < catalog->size(); ++id) {
        const QString &name = (*catalog)[id];
        if (name.isEmpty() || out.count(id)) continue;
        std::optional<QString> label;
        // A second instance ("Tape Echo 2") belongs where the board put the first.
        if (name.endsWith(QLatin1String(" 2"))) {
            // "Tape Echo 2" loses its last two characters and is looked up as "Tape Echo"; the
            // loop below covers names with more than one space before the digit.
            QString base = name.chopped(2);
            while (base.endsWith(QLatin1Char(' '))) base.chop(1);
            for (int j = 1; j < catalog->size() && !label; ++j)
                if ((*catalog)[j] == base && placed.count(j)) label = placed.at(j);
        }
        out[id] = label.value_or(heuristic_block_category(name));
    }
    categories_ = out;
    return out;
}

// Stores the catalogue so that it can be read from the database without the board. An empty
// catalogue returns 0 before anything is written, so what was stored earlier survives.
Result<int> BoardSync::cache_catalog() {
    auto catalog = module_catalog();
    if (!catalog) return catalog.failure();
    if (catalog->isEmpty()) return 0;
    auto categories = block_categories();
    if (!categories) return categories.failure();
    ojson names = ojson::array();
    for (const QString &n : *catalog) names.push_back(n.toStdString());
    ojson labels = ojson::object();
    // JSON object keys are text, so type id 12 is stored under "12"; a reader has to convert it
    // back.
    for (const auto &[id, label] : *categories) labels[std::to_string(id)] = label.toStdString();
    if (Status s = db_.set_meta(QString::fromLatin1(headrush::META_CATALOG),
                                          QString::fromStdString(dump_json(names, -1)));
        !s)
        return s.failure();
    if (Status s = db_.set_meta(QString::fromLatin1(headrush::META_CATEGORIES),
                                          QString::fromStdString(dump_json(labels, -1)));
        !s)
        return s.failure();
    return static_cast<int>(catalog->size());
}

// Turns the keys "ModuleType1", "ModuleType2" and so on into blocks, leaving out empty slots. A
// key that is missing or holds no number reads as type 0.
std::vector<BlockToggle> BoardSync::blocks_from_chain(const ojson &chain,
                                                      const QStringList &catalog) const {
    std::vector<BlockToggle> blocks;
    for (int slot = 1; slot <= headrush::NUM_SLOTS; ++slot) {
        const auto key = "ModuleType" + std::to_string(slot);
        const auto type_id = json_as_int(member(chain, key.c_str())).value_or(0);
        if (type_id == headrush::EMPTY_SLOT_TYPE) continue;
        BlockToggle b;
        b.slot = slot;
        // A type id outside the catalogue is kept as "#" and its number, such as "#412", so the
        // slot still shows as occupied.
        b.name = type_id > 0 && type_id < catalog.size() ? catalog[static_cast<int>(type_id)]
                                                         : QStringLiteral("#%1").arg(type_id);
        b.cc = profile_->block_toggle_cc(slot).value_or(0);
        blocks.push_back(b);
    }
    return blocks;
}

// Looks the name up in the mirror, not on the board. A database failure counts as no name, since
// the loader can confirm a load without one.
std::optional<QString> BoardSync::expected_name_for(const QString &rig_id) {
    const auto row = db_.get_board_rig(rig_id);
    if (!row.ok() || !row.value()) return std::nullopt;
    return non_empty(row.value()->name);
}

// Writes only the descriptive part of the row; the chain follows through store_captured_blocks().
// The callers keep that order, so a rig new to the mirror has its row before its blocks arrive.
Status BoardSync::write_capture_row(const QString &rig_id, const QString &name) {
    auto existing = db_.get_board_rig(rig_id);
    if (!existing) return existing.failure();
    BoardRig row;
    row.rig_id = rig_id;
    if (*existing) {  // colour, order and board number stay as listed
        row.color = (*existing)->color;
        row.sort_order = (*existing)->sort_order;
    }
    row.name = name;
    row.source = QStringLiteral("board");
    return db_.upsert_board_rig_meta(row);
}

// Decides whose board number wins. If the row is dirty with 9 and the board reports 5, the blocks
// are stored without a number and 9 goes on waiting for push_pending(); on a row that is not dirty
// the 5 is stored.
Status BoardSync::store_captured_blocks(const QString &rig_id,
                                        const std::vector<BlockToggle> &blocks,
                                        std::optional<int> board_number) {
    auto row = db_.get_board_rig(rig_id);
    if (!row) return row.failure();
    // A number assigned offline and not yet pushed outlives any board read.
    if (*row && (*row)->dirty)
        return db_.set_board_rig_blocks(rig_id, blocks, std::nullopt, true);
    // Without a number from the board the stored one stays.
    return db_.set_board_rig_blocks(rig_id, blocks, board_number, false);
}

// Captures the rig that is loaded now, without loading anything. A caller that has just read the
// rig object can pass it in to save a request; without it a fresh one is read.
Status BoardSync::capture_loaded(std::optional<ojson> rigs) {
    if (!rigs) {
        auto read = loader_.rigs();
        if (!read) return read.failure();
        rigs = std::move(read).value();
    }
    const LoadedRig loaded = loaded_rig(*rigs);
    // With no rig loaded there is nothing to capture, which counts as success and leaves the
    // mirror untouched.
    if (loaded.id.isEmpty()) return {};
    if (Status s = write_capture_row(loaded.id, loaded.name); !s) return s;
    auto chain = loader_.chain();
    if (!chain) return chain.failure();
    auto catalog = module_catalog();
    if (!catalog) return catalog.failure();
    return store_captured_blocks(loaded.id, blocks_from_chain(*chain, *catalog),
                                 board_number_from_prog_cc(*rigs));
}

// Loads a rig and stores its chain. False means that the load or the settling ran out of time, or
// the wait was cancelled, and nothing was stored; a failure means that a later read or a database
// write went wrong. Callers skip the rig on false and stop on a failure.
Result<bool> BoardSync::load_capture(const QString &rig_id, const QString &sr_id,
                                     const std::optional<QString> &expected_name) {
    // Must be read before the load is requested: this is the chain of the previous rig, and both
    // waits below recognise the new one by its difference from it.
    const auto before = loader_.chain_key();
    const LoadOutcome load = loader_.load(rig_id, sr_id, expected_name, before);
    if (!load.loaded) return false;
    const auto chain = loader_.settled_chain(before, expected_name, load.ambiguous,
                                             expected_name.value_or(rig_id));
    if (!chain) return false;
    // Read again after the load, because "loadedProgMIDICC" describes the rig that is loaded; an
    // earlier copy would give this rig the number of the previous one.
    auto rigs = loader_.rigs();
    if (!rigs) return rigs.failure();
    QString name = expected_name.value_or(member_text(*rigs, "loadedName"));
    if (Status s = write_capture_row(rig_id, name); !s) return s.failure();
    auto catalog = module_catalog();
    if (!catalog) return catalog.failure();
    if (Status s = store_captured_blocks(rig_id, blocks_from_chain(*chain, *catalog),
                                         board_number_from_prog_cc(*rigs));
        !s)
        return s.failure();
    return true;
}

// Refreshes the mirror without loading a rig: update the listed rows, drop the rest, capture the
// loaded rig, then take the settings and the block catalogue. Failures in the last two do not fail
// the sync. Returns the number of ids listed, or 0 when the board lists none.
Result<int> BoardSync::sync_catalog() {
    auto rigs = loader_.rigs();
    if (!rigs) return rigs.failure();
    const ojson &ids = member(*rigs, "AllRigIds");
    int listed = 0;
    // A board still starting up may list nothing: pruning then would wipe
    // every captured chain, so the mirror keeps its rows.
    if (ids.is_array() && !ids.empty()) {
        std::vector<QString> keep;
        // Ids, names and colours are separate lists joined by position, so the index runs on even
        // over an empty id; `sort_order` may therefore have gaps.
        for (size_t i = 0; i < ids.size(); ++i) {
            BoardRig row;
            row.rig_id = to_qstring(ids[i]);
            if (row.rig_id.isEmpty()) continue;
            row.name = list_text(*rigs, "AllRigNames", i);
            const ojson &colors = member(*rigs, "AllRigColors");
            if (colors.is_array() && i < colors.size())
                if (const auto c = json_as_int(colors[i])) row.color = static_cast<int>(*c);
            row.sort_order = static_cast<int>(i);
            if (Status s = db_.upsert_board_rig_meta(row); !s) return s.failure();
            keep.push_back(row.rig_id);
        }
        listed = static_cast<int>(ids.size());
        // A number assigned offline is kept until it reaches the board.
        auto pending = db_.pending_board_pushes();
        if (!pending) return pending.failure();
        // A rig that waits for a push is kept even if the board does not list it, as pruning its
        // row would lose the assigned number.
        for (const auto &p : *pending) keep.push_back(p.rig_id);
        if (auto pruned = db_.prune_board_rigs(keep); !pruned) return pruned.failure();
    } else {
        qCWarning(lcBoardSync) << "board listed no rigs; the mirror keeps its rows";
    }
    if (Status s = capture_loaded(*rigs); !s) return s.failure();
    (void)sync_midi_settings();
    if (auto cached = cache_catalog(); !cached)
        qCInfo(lcBoardSync).noquote() << "block catalogue not cached:" << cached.error();
    return listed;
}

// Returns the settings as the board sent them, whether or not they could be stored; a failed write
// is only logged.
ojson BoardSync::sync_midi_settings() {
    auto settings = client_->value(QString::fromLatin1(headrush::MIDI_SETTINGS_PATH));
    if (!settings) return ojson::object();
    // 0 is omni: the channel then stays the user's choice.
    if (const auto ch = json_as_int(member(*settings, "Channel")); ch && *ch >= 1 && *ch <= 16)
        if (Status s = db_.set_meta(QStringLiteral("midi_channel"),
                                              QString::number(*ch));
            !s)
            qCWarning(lcBoardSync).noquote() << "midi_channel not stored:" << s.error();
    // Without the key the stored value stays as it is; a key whose value cannot be read as a
    // boolean is stored as off.
    if (settings->is_object() && settings->contains("ReceiveProgramChange")) {
        const bool on = json_as_bool(member(*settings, "ReceiveProgramChange")).value_or(false);
        if (Status s = db_.set_meta(QStringLiteral("midi_receive_pc"),
                                              on ? QStringLiteral("1") : QStringLiteral("0"));
            !s)
            qCWarning(lcBoardSync).noquote() << "midi_receive_pc not stored:" << s.error();
    }
    return *settings;
}

// False means that the board did not answer; a failure means that it answered but the sync then
// broke off.
Result<bool> BoardSync::sync_if_connected() {
    if (!is_connected()) return false;
    auto synced = sync_catalog();
    if (!synced) return synced.failure();
    return true;
}

// Reads the on/off state per slot, with one request for the chain and one more for each block in
// it: four known blocks take five requests. Unlike blocks_from_chain(), it leaves out slots whose
// type is not in the catalogue, since without a name there is no path to read. One failed block
// read gives up the whole map, so a partial result is not taken for a complete one.
Result<std::map<int, bool>> BoardSync::read_loaded_block_states() {
    auto chain = loader_.chain();
    if (!chain) return chain.failure();
    auto catalog = module_catalog();
    if (!catalog) return catalog.failure();
    std::map<int, bool> states;
    for (int slot = 1; slot <= headrush::NUM_SLOTS; ++slot) {
        const auto key = "ModuleType" + std::to_string(slot);
        const auto type_id = json_as_int(member(*chain, key.c_str())).value_or(0);
        if (type_id <= 0 || type_id >= catalog->size()) continue;
        const QString &name = (*catalog)[static_cast<int>(type_id)];
        if (name.isEmpty()) continue;
        auto block = client_->value(block_path(name));
        if (!block) return block.failure();
        states[slot] = json_as_bool(member(*block, "On")).value_or(false);
    }
    return states;
}

// The states come from the loaded rig but are stored under `rig_id`, so that rig must be loaded
// already. If the board cannot be read, the result is an empty map and the stored baseline stays;
// only a failed database write is an error.
Result<std::map<int, bool>> BoardSync::capture_baseline_loaded(const QString &rig_id) {
    auto states = read_loaded_block_states();
    if (!states) {
        // A slow board must never fail the block capture this belongs to.
        qCWarning(lcBoardSync).noquote()
            << QStringLiteral("baseline read failed for %1: %2").arg(rig_id, states.error());
        return std::map<int, bool>{};
    }
    if (Status s = db_.set_rig_baseline(rig_id, *states); !s) return s.failure();
    return states;
}

// Captures one rig, loading it only if another is loaded. A load that times out is not an error:
// the row returned is then the one already in the mirror, or absent.
Result<std::optional<BoardRig>> BoardSync::sync_rig(const QString &rig_id, bool restore,
                                                    bool capture_states) {
    auto rigs = loader_.rigs();
    if (!rigs) return rigs.failure();
    const LoadedRig before = loaded_rig(*rigs);
    if (before.id == rig_id) {
        if (Status s = capture_loaded(*rigs); !s) return s.failure();
        if (capture_states)
            if (auto b = capture_baseline_loaded(rig_id); !b) return b.failure();
    } else {
        auto captured = load_capture(rig_id, sr_id_for(*rigs, rig_id), expected_name_for(rig_id));
        if (!captured) return captured.failure();
        // After a timed-out load another rig may still be loaded, and its states would be stored
        // as this rig's baseline.
        if (*captured && capture_states)
            if (auto b = capture_baseline_loaded(rig_id); !b) return b.failure();
        // The chain key is read afresh here, because the way back starts from the chain that is on
        // the board now. The result is ignored, as the capture does not depend on it.
        if (restore && !before.id.isEmpty())
            (void)loader_.load(before.id, before.sr_id, non_empty(before.name), loader_.chain_key());
    }
    return db_.get_board_rig(rig_id);
}

// Refreshes the catalogue, then loads and captures the listed rigs one after another. Rigs whose
// blocks are already stored are skipped unless `force` is set, and a skipped rig gets no new
// baseline either. Returns how many rigs were captured, without the cached and timed-out ones.
Result<int> BoardSync::sync_all_blocks(const Progress &on_progress, bool restore, bool force,
                                       bool capture_states) {
    if (auto synced = sync_catalog(); !synced) return synced.failure();
    auto rigs = loader_.rigs();
    if (!rigs) return rigs.failure();
    // Taken before the first load, as the sweep replaces the loaded rig and this is where the
    // restore has to return to.
    const LoadedRig start = loaded_rig(*rigs);
    const ojson &ids = member(*rigs, "AllRigIds");
    const size_t n = ids.is_array() ? ids.size() : 0;

    // The loop is a lambda so that its early returns, on cancelling or on a failure, still pass
    // through the restore below.
    auto sweep = [&]() -> Result<int> {
        int captured = 0;
        for (size_t i = 0; i < n; ++i) {
            if (loader_.cancelled()) return fail(QStringLiteral("cancelled"));
            const QString id = to_qstring(ids[i]);
            const QString name = list_text(*rigs, "AllRigNames", i);
            const QString label = name.isEmpty() ? id : name;
            const int pct = percent_of(i + 1, n);
            auto row = db_.get_board_rig(id);
            if (!row) return row.failure();
            if (*row && (*row)->blocks_synced && !force) {
                if (on_progress) on_progress(pct, label + QStringLiteral(" (cached)"));
                continue;
            }
            // Without a listed name the rig's id confirms the load.
            auto ok = load_capture(id, sr_id_for(*rigs, id), non_empty(name));
            if (!ok) return ok.failure();
            if (*ok) {
                if (capture_states)
                    if (auto b = capture_baseline_loaded(id); !b) return b.failure();
                ++captured;
                if (on_progress)
                    on_progress(pct, QStringLiteral("Synced %1/%2: %3").arg(i + 1).arg(n).arg(label));
            } else if (on_progress) {
                on_progress(pct, QStringLiteral("skipped (timeout): %1").arg(label));
            }
            // Runs after a load attempt, successful or timed out; cached rigs skip it, so a sweep
            // with little to do stays quick.
            loader_.pause(settings_.inter_rig_pause);
        }
        return captured;
    };
    auto result = sweep();
    if (restore && !start.id.isEmpty())
        (void)loader_.load(start.id, start.sr_id, non_empty(start.name), loader_.chain_key());
    return result;
}

// Returns once the load is confirmed, without waiting for the chain to settle. False means that
// the load was not confirmed. The previous rig is not restored.
Result<bool> BoardSync::ensure_loaded(const QString &rig_id) {
    auto rigs = loader_.rigs();
    if (!rigs) return rigs.failure();
    if (member_text(*rigs, "loadedID") == rig_id) return true;
    return loader_.load(rig_id, sr_id_for(*rigs, rig_id), expected_name_for(rig_id),
                        loader_.chain_key())
        .loaded;
}

// `program_number` counts from 1 and the board from 0, so 1 is sent as 0 and 128 as 127, the
// reverse of board_number_from_prog_cc(). The property belongs to the loaded rig, hence the load
// first. The database comes last: if an earlier step fails, the row keeps its dirty flag and the
// push can be tried again.
Status BoardSync::assign_pc(const QString &rig_id, int program_number) {
    auto loaded = ensure_loaded(rig_id);
    if (!loaded) return loaded.failure();
    if (!*loaded)
        return HeadRushRemoteError{QStringLiteral("could not load rig %1 to assign PC").arg(rig_id)};
    ojson props = ojson::object();
    props["loadedProgMIDICC"] = program_number - 1;
    if (Status s = client_->set_properties(RIGS, props); !s) return s;
    if (Status s = save_loaded_rig(); !s) return s;
    return db_.set_board_rig_pc(rig_id, program_number, false);
}

// Slots count from 1 here and in the chain's keys, but from 0 in this call: slot 1 is sent as 0.
// It changes the loaded rig and does no load of its own, so the right rig must be loaded before
// the call.
Status BoardSync::set_module_type(int slot, int type_id) {
    auto r = client_->call_method(CHAIN, QStringLiteral("setModuleTypeInternal"),
                                  ojson::array({slot - 1, type_id}));
    if (!r) return r.failure();
    return {};
}

Status BoardSync::save_loaded_rig() {
    auto r = client_->call_method(RIGS, QStringLiteral("saveRig"), ojson::array());
    if (!r) return r.failure();
    return {};
}

Result<std::optional<BoardRig>> BoardSync::edit_block(const QString &rig_id, int slot, int type_id,
                                                      bool save) {
    return apply_block_edits(rig_id, {{slot, type_id}}, save);
}

// Applies several slot changes with one load and one save. The map allows one type per slot. A
// slot that fails ends the call before the save, and no changes at all returns the stored row
// without touching the board.
Result<std::optional<BoardRig>> BoardSync::apply_block_edits(const QString &rig_id,
                                                             const std::map<int, int> &changes,
                                                             bool save) {
    if (changes.empty()) return db_.get_board_rig(rig_id);
    auto loaded = ensure_loaded(rig_id);
    if (!loaded) return loaded.failure();
    if (!*loaded)
        return HeadRushRemoteError{QStringLiteral("could not load rig %1 to edit").arg(rig_id)};
    for (const auto &[slot, type_id] : changes)  // ascending slots
        if (Status s = set_module_type(slot, type_id); !s) return s.failure();
    if (save)
        if (Status s = save_loaded_rig(); !s) return s.failure();
    // Called without a rig object so that it reads the board again: the mirror then holds the
    // chain the board reports, not the one that was asked for.
    if (Status s = capture_loaded(); !s) return s.failure();
    return db_.get_board_rig(rig_id);
}

// False means that there was nothing to write, and the board is not contacted. The block is
// addressed by name within the loaded rig, and the mirror is not updated.
Result<bool> BoardSync::set_block_params(const QString &block_name, const ojson &props, bool save) {
    if (!props.is_object() || props.empty()) return false;
    if (Status s = client_->set_properties(block_path(block_name), props); !s) return s.failure();
    if (save)
        if (Status s = save_loaded_rig(); !s) return s.failure();
    return true;
}

ojson BoardSync::read_block_params(const QString &block_name) {
    auto v = client_->value(block_path(block_name));
    return v ? *v : ojson::object();
}

// Leaves `rig_id` loaded afterwards; a caller that wants the previous rig back has to load it.
Result<std::map<int, bool>> BoardSync::read_block_states(const QString &rig_id) {
    auto loaded = ensure_loaded(rig_id);
    if (!loaded) return loaded.failure();
    if (!*loaded)
        return HeadRushRemoteError{
            QStringLiteral("could not load rig %1 to read states").arg(rig_id)};
    return read_loaded_block_states();
}

// Each push may load another rig, so the board can end up on the last one pushed. A failed push
// does not stop the others. The result names only the rigs whose number reached the board.
Result<QStringList> BoardSync::push_pending() {
    auto rows = db_.load_board_rigs();
    if (!rows) return rows.failure();
    QStringList pushed;
    for (const BoardRig &row : *rows) {
        // A dirty row without a number, or with 0, has nothing to send; reconcile() clears its
        // flag.
        if (!row.dirty || !row.program_number || *row.program_number == 0) continue;
        if (Status s = assign_pc(row.rig_id, *row.program_number); !s) {
            qCWarning(lcBoardSync).noquote()
                << QStringLiteral("board number for %1 not pushed: %2").arg(row.rig_id, s.error());
            continue;  // stays pending
        }
        pushed << row.name;
    }
    return pushed;
}

// Pushes before it pulls, so numbers assigned offline reach the board before its state is read
// back. With rig A holding 5 and pushed, B holding 9 and failed, and C dirty without a number, A
// is already clear, B stays pending and C is cleared below. A board that does not answer gives a
// report with `connected` false, not a failure.
Result<ReconcileReport> BoardSync::reconcile() {
    ReconcileReport report;
    if (!is_connected()) return report;
    auto pushed = push_pending();
    if (!pushed) return pushed.failure();
    if (auto synced = sync_catalog(); !synced) return synced.failure();
    // Read again, because the pushes have cleared flags and the sync may have removed rows since
    // push_pending() loaded its list.
    auto rows = db_.load_board_rigs();
    if (!rows) return rows.failure();
    for (const BoardRig &row : *rows) {
        // The board is taken as right, except for a number whose push failed
        // just now: dropping that flag would lose the user's assignment.
        if (!row.dirty || (row.program_number && *row.program_number != 0)) continue;
        if (Status s = db_.mark_board_rig_dirty(row.rig_id, false); !s)
            return s.failure();
    }
    report.connected = true;
    report.pushed = *pushed;
    return report;
}

} // namespace qv
