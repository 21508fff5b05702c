/*
 * Answers the board's HTTP API through one catch-all route. handle() waits while requests are
 * held, applies injected failures and then passes the request on to a subtree read, a method call
 * or a property write. Rigs exist in two layers: rigs_ holds what is saved and working_ holds the
 * edited copy, which reaches rigs_ only through saveRig. A load is a small state machine that the
 * client's own reads move forward, with the name and the chain arriving separately. mutex_ guards
 * this state, and the private helpers expect it to be held already.
 */
#include "fakes/fake_headrush_board.h"

#include <QUrl>

namespace qv::test {

namespace {

const QString API = QStringLiteral("/api/v1");
const QString RIGS = QStringLiteral("/Evil/API/Rigs");
const QString BLOCKS = QStringLiteral("/Evil/API/Blocks");
const QString CHAIN = QStringLiteral("/Evil/Engine/Patch/Chain");
// The chain's path starts with this prefix too, so get_subtree() has to test for CHAIN before it
// tries block paths.
const QString PATCH = QStringLiteral("/Evil/Engine/Patch/");
const QString MIDI = QStringLiteral("/Evil/Engine/Settings/Midi");

HttpResponse json_reply(const ojson &doc) {
    return HttpResponse::json(200, dump_json_bytes(doc, -1));
}

// The reply is an object keyed by the requested path, with the useful part under "value", for
// example {"/Evil/API/Rigs": {"meta": ..., "value": ...}}.
HttpResponse subtree(const QString &path, const ojson &value) {
    ojson doc = ojson::object();
    doc[path.toStdString()] = {{"meta", {{"type", "object"}}}, {"value", value}};
    return json_reply(doc);
}

// Turns a module name into its path form, so "Tube Drive" becomes "Tube_Drive". The copy is needed
// because replace() changes the string in place.
QString slug(const QString &name) {
    QString s = name;
    return s.replace(QLatin1Char(' '), QLatin1Char('_'));
}

} // namespace

FakeHeadRushBoard::FakeHeadRushBoard() {
    server_.set_keep_alive(true);
    // Registered before start(), so the first request already finds its handler.
    server_.route_prefix("*", QStringLiteral("/"), [this](const HttpRequest &req) { return handle(req); });
    server_.start();
}

FakeHeadRushBoard::~FakeHeadRushBoard() {
    // A handler parked in the wait of handle() would not return by itself, so it is let go before
    // the server is stopped.
    release_requests();
    server_.stop();
}

QString FakeHeadRushBoard::host() const {
    return QStringLiteral("127.0.0.1:%1").arg(server_.port());
}

// The position in the list is the type id used in chains. Id 0 means an empty slot, so the first
// entry is a placeholder that is not matched to a block.
void FakeHeadRushBoard::set_catalog(const QStringList &module_types) {
    std::lock_guard lock(mutex_);
    catalog_ = module_types;
}

void FakeHeadRushBoard::set_rigs(std::vector<FakeRig> rigs, int loaded_index) {
    std::lock_guard lock(mutex_);
    rigs_ = std::move(rigs);
    loaded_ = loaded_index;
    // Any load in progress is forgotten, and chain_switched_ is set so that no chain counts as
    // outstanding.
    pending_ = -1;
    chain_switched_ = true;
    if (loaded_ >= 0 && loaded_ < static_cast<int>(rigs_.size())) {
        working_ = rigs_[loaded_];
        loaded_id_ = working_.id;
    } else {
        // An index outside the list means that no rig is loaded: no name, no id and an empty
        // working copy.
        loaded_ = -1;
        working_ = FakeRig{};
        loaded_id_.clear();
    }
}

FakeRig FakeHeadRushBoard::rig(const QString &id) const {
    std::lock_guard lock(mutex_);
    const int i = index_of(id);
    return i < 0 ? FakeRig{} : rigs_[i];
}

void FakeHeadRushBoard::set_categories(ojson categories, ojson display,
                                       std::map<QString, QStringList> members) {
    std::lock_guard lock(mutex_);
    categories_ = std::move(categories);
    display_ = std::move(display);
    category_members_ = std::move(members);
}

void FakeHeadRushBoard::set_midi_settings(ojson settings) {
    std::lock_guard lock(mutex_);
    midi_ = std::move(settings);
}

// The path must be the full decoded request path including the leading /files/, because handle()
// looks it up unchanged.
void FakeHeadRushBoard::set_file(const QString &path, const QByteArray &bytes) {
    std::lock_guard lock(mutex_);
    files_[path] = bytes;
}

void FakeHeadRushBoard::override_rig_members(ojson members) {
    std::lock_guard lock(mutex_);
    rig_overrides_ = std::move(members);
}

QString FakeHeadRushBoard::loaded_id() const {
    std::lock_guard lock(mutex_);
    return loaded_id_;
}

// During a delayed load this is still the old rig's name, while loaded_id() already gives the new
// id.
QString FakeHeadRushBoard::loaded_name() const {
    std::lock_guard lock(mutex_);
    return loaded_ < 0 ? QString() : rigs_[loaded_].name;
}

void FakeHeadRushBoard::set_load_delay(int name_reads, int chain_reads) {
    std::lock_guard lock(mutex_);
    // Copied into the wait counters when a load is accepted, so a load already under way keeps its
    // old timing.
    name_delay_ = name_reads;
    chain_delay_ = chain_reads;
}

void FakeHeadRushBoard::fail_next(int count, int status, const QString &path_part) {
    std::lock_guard lock(mutex_);
    injected_.push_back({Injected::Status, status, count, path_part});
}

void FakeHeadRushBoard::drop_next(int count, const QString &path_part) {
    std::lock_guard lock(mutex_);
    injected_.push_back({Injected::Drop, 0, count, path_part});
}

void FakeHeadRushBoard::stall_next(int count, const QString &path_part) {
    std::lock_guard lock(mutex_);
    injected_.push_back({Injected::Stall, 0, count, path_part});
}

void FakeHeadRushBoard::hold_requests() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void FakeHeadRushBoard::release_requests() {
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
    }
    // Notified after the lock is dropped, so the woken handlers can take the mutex at once.
    released_.notify_all();
}

int FakeHeadRushBoard::count_requests(const QByteArray &method, const QString &path_part) const {
    int n = 0;
    for (const auto &r : server_.requests()) {
        // The query is cut off before decoding, so path_part is matched against the plain path and
        // an encoded question mark stays part of it.
        const QString path = QUrl::fromPercentEncoding(r.target.split('?').value(0));
        if (r.method == method && (path_part.isEmpty() || path.contains(path_part))) ++n;
    }
    return n;
}

// Returns -1 for an unknown id. With duplicate ids the first rig wins.
int FakeHeadRushBoard::index_of(const QString &id) const {
    for (size_t i = 0; i < rigs_.size(); ++i)
        if (rigs_[i].id == id) return static_cast<int>(i);
    return -1;
}

void FakeHeadRushBoard::finish_load_if_due() {
    // A load is complete only when both the name and the chain have switched. Either may come
    // first, so this is called after each of them.
    if (pending_ >= 0 && loaded_ == pending_ && chain_switched_) pending_ = -1;
}

const FakeRig *FakeHeadRushBoard::shown_chain_rig() const {
    // While a load waits for its chain, working_ is still the previous rig, and that is what the
    // board goes on showing.
    return loaded_ < 0 && pending_ < 0 ? nullptr : &working_;
}

ojson FakeHeadRushBoard::chain_value(const FakeRig &rig) const {
    ojson v = ojson::object();
    // Property names count from 1 and the array from 0, so ModuleType1 is chain[0] and
    // ModuleType14 is chain[13].
    for (int slot = 1; slot <= 14; ++slot)
        v["ModuleType" + std::to_string(slot)] = rig.chain[static_cast<size_t>(slot - 1)];
    return v;
}

// Not const, because reading this object is what moves a pending name forward.
ojson FakeHeadRushBoard::rigs_value() {
    // A pending load shows its new name only after the configured reads.
    if (pending_ >= 0 && loaded_ != pending_) {
        // With a delay of 2, the first two reads lower the counter and show the old name, and the
        // third shows the new one. A delay of -1 takes neither branch, so the name never arrives.
        if (name_wait_ == 0) loaded_ = pending_;
        else if (name_wait_ > 0) --name_wait_;
        finish_load_if_due();
    }
    ojson ids = ojson::array(), names = ojson::array(), colors = ojson::array(),
          srs = ojson::array();
    // The four lists run in parallel: the same index in each belongs to the same rig.
    for (const auto &r : rigs_) {
        ids.push_back(r.id.toStdString());
        names.push_back(r.name.toStdString());
        colors.push_back(r.color);
        srs.push_back(r.sr_id.toStdString());
    }
    const FakeRig *named = loaded_ >= 0 ? &rigs_[static_cast<size_t>(loaded_)] : nullptr;
    // The patch being edited belongs to the named rig once its chain is in.
    const int prog = !named ? -1 : (chain_switched_ && working_.id == named->id ? working_.prog_cc
                                                                               : named->prog_cc);
    // The program number shows unsaved edits once the named rig is also the working one. Until the
    // chain has switched, the saved number of the named rig is reported.
    ojson v = {{"AllRigIds", ids},
               {"AllRigNames", names},
               {"AllRigColors", colors},
               {"RigSrIds", srs},
               {"loadedID", loaded_id_.toStdString()},
               {"loadedSrID", named ? named->sr_id.toStdString() : std::string()},
               {"loadedName", named ? named->name.toStdString() : std::string()},
               {"loadedProgMIDICC", prog}};
    // Applied last so that overrides win over the computed members. A null value removes the
    // member altogether.
    for (const auto &[k, val] : rig_overrides_.items()) {
        if (val.is_null()) v.erase(k);
        else v[k] = val;
    }
    return v;
}

HttpResponse FakeHeadRushBoard::get_subtree(const QString &path) {
    if (path == RIGS) return subtree(path, rigs_value());
    if (path == CHAIN) {
        if (pending_ >= 0 && !chain_switched_) {
            if (chain_wait_ == 0) {
                // Replacing the working copy throws away unsaved edits to the previous rig.
                working_ = rigs_[static_cast<size_t>(pending_)];
                chain_switched_ = true;
            } else if (chain_wait_ > 0) {
                --chain_wait_;
            }
            finish_load_if_due();
        }
        const FakeRig *shown = shown_chain_rig();
        // With no rig loaded, the reply still has all 14 slots, each 0.
        return subtree(path, shown ? chain_value(*shown) : chain_value(FakeRig{}));
    }
    if (path == BLOCKS) {
        ojson types = ojson::array();
        for (const auto &t : catalog_) types.push_back(t.toStdString());
        return subtree(path, {{"ModuleTypes", types},
                              {"BlockSelectorCategories", categories_},
                              {"BlockSelectorCategoriesForDisplay", display_}});
    }
    if (path == MIDI) return subtree(path, midi_);
    if (path.startsWith(PATCH)) {
        const QString block = path.mid(PATCH.size());
        // A block object exists only while its module is in the working chain. If catalogue entry
        // 1 is "Tube Drive" and a slot holds 1, Tube_Drive answers, and a block not in the chain
        // gets 404. Ids outside the catalogue are skipped.
        for (int type_id : working_.chain) {
            if (type_id <= 0 || type_id >= catalog_.size() || slug(catalog_[type_id]) != block)
                continue;
            // A block that was never switched has no entry and reads as off.
            const auto on = working_.on.find(block);
            return subtree(path, {{"On", on != working_.on.end() && on->second}, {"Level", 5.0}});
        }
    }
    return HttpResponse::json(404, R"({"error":"no such object"})");
}

HttpResponse FakeHeadRushBoard::call_method(const QString &path, const QString &method,
                                            const ojson &args) {
    if (path == RIGS && method == QLatin1String("loadRigConfirm")) {
        const QString id = args.size() > 0 ? to_qstring(args[0]) : QString();
        const QString sr = args.size() > 1 ? to_qstring(args[1]) : QString();
        const int i = index_of(id);
        // The id and the sr_id must belong to the same rig. Missing arguments become empty strings
        // and are looked up like any other value.
        if (i < 0 || rigs_[static_cast<size_t>(i)].sr_id != sr)
            return HttpResponse::json(400, R"({"error":"unknown rig"})");
        loaded_id_ = id;  // accepted at once; name and chain follow
        // A second load request replaces one that is still pending and starts both counters again.
        pending_ = i;
        name_wait_ = name_delay_;
        chain_wait_ = chain_delay_;
        chain_switched_ = false;
        // Zero delays switch within this request. Otherwise loaded_ keeps the old index, and reads
        // of the rig object and the chain finish the job.
        if (name_delay_ == 0) loaded_ = i;
        if (chain_delay_ == 0) {
            working_ = rigs_[static_cast<size_t>(i)];
            chain_switched_ = true;
        }
        finish_load_if_due();
        return json_reply({{"methodReturnValue", true}});
    }
    if (path == RIGS && method == QLatin1String("saveRig")) {
        // Saved under the id of the working copy, so saving before a new chain has arrived stores
        // the previous rig, not the one being loaded.
        const int i = index_of(working_.id);
        if (i >= 0) rigs_[static_cast<size_t>(i)] = working_;
        return HttpResponse::text(200, "", "application/json");
    }
    if (path == CHAIN && method == QLatin1String("setModuleTypeInternal")) {
        // Missing or non-integer arguments become -1 and end in the 400 below. Slots count from 0
        // here, so slot 0 is what reads back as ModuleType1. Type 0 empties a slot.
        const int64_t slot = args.size() > 1 ? json_as_int(args[0]).value_or(-1) : -1;
        const int64_t type_id = args.size() > 1 ? json_as_int(args[1]).value_or(-1) : -1;
        if (slot < 0 || slot >= 14 || type_id < 0)
            return HttpResponse::json(400, R"({"error":"bad slot"})");
        working_.chain[static_cast<size_t>(slot)] = static_cast<int>(type_id);
        return HttpResponse::text(200, "", "application/json");
    }
    if (path == BLOCKS && method == QLatin1String("categoryBlocks")) {
        const QString category = args.size() > 0 ? to_qstring(args[0]) : QString();
        const auto it = category_members_.find(category);
        // Categories must have been given through the members argument of set_categories(); any
        // other name gets a 500.
        if (it == category_members_.end()) return HttpResponse::json(500, R"({"error":"no category"})");
        ojson names = ojson::array();
        for (const auto &n : it->second) names.push_back(n.toStdString());
        return json_reply({{"methodReturnValue", names}});
    }
    return HttpResponse::json(404, R"({"error":"no such method"})");
}

HttpResponse FakeHeadRushBoard::put_properties(const QString &path, const ojson &props) {
    if (!props.is_object()) return HttpResponse::json(400, R"({"error":"not an object"})");
    if (path == RIGS && props.contains("loadedProgMIDICC")) {
        // A value that is not an integer leaves the number unchanged, yet the reply is still 200.
        if (const auto v = json_as_int(props["loadedProgMIDICC"])) working_.prog_cc = static_cast<int>(*v);
        return HttpResponse::text(200, "{}", "application/json");
    }
    if (path.startsWith(PATCH)) {
        const QString block = path.mid(PATCH.size());
        // Only a JSON true switches the block on; any other value switches it off. The edit stays
        // in working_ until saveRig.
        if (props.contains("On")) working_.on[block] = props["On"].is_boolean() && props["On"].get<bool>();
        return HttpResponse::text(200, "{}", "application/json");
    }
    return HttpResponse::json(404, R"({"error":"no such object"})");
}

HttpResponse FakeHeadRushBoard::handle(const HttpRequest &req) {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex, so a test can still change settings and call release_requests()
    // while requests are held.
    released_.wait(lock, [this] { return !holding_; });
    const QString path = QUrl::fromPercentEncoding(req.target.split('?').value(0));

    // Rules are tried in the order they were added. The first one that matches and has uses left
    // spends one and answers, and later rules keep their count.
    for (auto &inj : injected_) {
        if (inj.remaining <= 0 || (!inj.path_part.isEmpty() && !path.contains(inj.path_part)))
            continue;
        --inj.remaining;
        HttpResponse r;
        switch (inj.kind) {
        case Injected::Status:
            return HttpResponse::json(inj.status, R"({"error":"injected"})");
        case Injected::Drop:
            r.drop = true;
            return r;
        case Injected::Stall:
            r.stall = true;
            return r;
        }
    }

    if (path.startsWith(QStringLiteral("/files/"))) {
        const auto it = files_.find(path);
        if (it == files_.end()) return HttpResponse::text(404, "missing");
        return HttpResponse::text(200, it->second, "image/png");
    }
    const QString subtree_prefix = API + QStringLiteral("/subtree");
    const QString method_prefix = API + QStringLiteral("/object-method");
    const QString props_prefix = API + QStringLiteral("/object-properties");
    ojson body = ojson::object();
    // A request without a body goes on with an empty object, while a body that does not parse is
    // refused before any dispatch.
    if (!req.body.isEmpty()) {
        auto parsed = parse_json(req.body);
        if (!parsed) return HttpResponse::json(400, R"({"error":"body is not JSON"})");
        body = *parsed;
    }
    if (req.method == "GET" && path.startsWith(subtree_prefix))
        return get_subtree(path.mid(subtree_prefix.size()));
    if (req.method == "POST" && path.startsWith(method_prefix)) {
        const QString rest = path.mid(method_prefix.size());
        // The last path segment is the method and the rest is the object:
        // /Evil/API/Rigs/loadRigConfirm splits into /Evil/API/Rigs and loadRigConfirm.
        const qsizetype cut = rest.lastIndexOf(QLatin1Char('/'));
        const ojson args = body.is_object() && body.contains("arguments") ? body["arguments"]
                                                                          : ojson::array();
        return call_method(rest.left(cut), rest.mid(cut + 1), args);
    }
    if (req.method == "PUT" && path.startsWith(props_prefix))
        return put_properties(path.mid(props_prefix.size()), body);
    return HttpResponse::json(404, R"({"error":"no such route"})");
}

} // namespace qv::test
