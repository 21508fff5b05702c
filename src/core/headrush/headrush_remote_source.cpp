#include "core/headrush/headrush_remote_source.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcRigSource, "headrush_remote")

namespace qv {

namespace {

const QString RIGS_OBJECT = QString::fromLatin1(headrush::RIGS_PATH);

using headrush::member;

} // namespace

HeadRushRemoteSource::HeadRushRemoteSource(std::shared_ptr<HeadRushRemoteClient> client,
                                           HeadRushRemoteSourceSettings settings)
    : client_(client ? std::move(client) : std::make_shared<HeadRushRemoteClient>(settings.host)),
      settings_(std::move(settings)), profile_(get_device_profile(settings_.device_id)),
      loader_(*client_, BoardTiming{0.0, settings_.load_timeout, settings_.settle, settings_.sleep,
                                    settings_.clock, settings_.cancelled}) {}

Rig HeadRushRemoteSource::rig_from(const QString &name, const ojson &prog_cc, const ojson &chain,
                                   const QStringList &catalog) const {
    Rig rig;
    rig.program_number = program_number_from_prog_cc(prog_cc.is_null() ? ojson(-1) : prog_cc);
    rig.name = name;
    rig.device_id = settings_.device_id;
    for (int slot = 1; slot <= headrush::NUM_SLOTS; ++slot) {
        const auto key = "ModuleType" + std::to_string(slot);
        const auto type_id = json_as_int(member(chain, key.c_str())).value_or(0);
        if (type_id == headrush::EMPTY_SLOT_TYPE) continue;
        RigSound sound;
        sound.name = type_id > 0 && type_id < catalog.size() ? catalog[static_cast<int>(type_id)]
                                                             : QStringLiteral("#%1").arg(type_id);
        sound.cc = profile_->block_toggle_cc(slot).value_or(0);
        rig.sounds.push_back(sound);
    }
    return rig;
}

Result<std::pair<std::vector<Rig>, std::vector<SongRigMapping>>> HeadRushRemoteSource::fetch(
    const Progress &on_progress) {
    auto blocks = client_->value(QString::fromLatin1(headrush::BLOCKS_PATH));
    if (!blocks) return blocks.failure();
    QStringList catalog;
    if (const ojson &types = member(*blocks, "ModuleTypes"); types.is_array())
        for (const auto &t : types) catalog << (t.is_string() ? to_qstring(t) : QString());
    auto rigs = loader_.rigs();
    if (!rigs) return rigs.failure();

    std::vector<Rig> out;
    if (!settings_.all_rigs) {
        auto chain = loader_.chain();
        if (!chain) return chain.failure();
        const QString name = member_text(*rigs, "loadedName");
        out.push_back(rig_from(name, member(*rigs, "loadedProgMIDICC"), *chain, catalog));
        if (on_progress) on_progress(100, QStringLiteral("Scraped loaded rig '%1'").arg(name));
        return std::make_pair(out, std::vector<SongRigMapping>{});
    }

    const ojson &ids = member(*rigs, "AllRigIds");
    const size_t n = ids.is_array() ? ids.size() : 0;
    const QString start_id = member_text(*rigs, "loadedID");
    const QString start_sr = member_text(*rigs, "loadedSrID");

    auto scrape = [&]() -> Status {
        for (size_t i = 0; i < n; ++i) {
            if (loader_.cancelled()) return fail(QStringLiteral("cancelled"));
            const QString id = to_qstring(ids[i]);
            const QString listed = list_text(*rigs, "AllRigNames", i);
            const std::optional<QString> expected =
                listed.isEmpty() ? std::nullopt : std::optional<QString>(listed);
            const int pct = static_cast<int>((i + 1) * 100 / n);

            const auto before = loader_.chain_key();
            auto sent = client_->call_method(
                RIGS_OBJECT, QStringLiteral("loadRigConfirm"),
                ojson::array({id.toStdString(), list_text(*rigs, "RigSrIds", i).toStdString()}));
            if (!sent) return sent.failure();
            const bool ambiguous = BoardLoader::name_is_ambiguous(*rigs, id, expected);
            // Wait for this rig's own chain; recording whatever happens to be
            // loaded would give it the previous rig's blocks.
            const auto chain = loader_.settled_chain(before, expected, ambiguous, listed);
            auto now_loaded = loader_.rigs();
            if (!chain || !now_loaded) {
                qCWarning(lcRigSource).noquote()
                    << QStringLiteral("Rig %1 did not confirm loaded (saw %2)")
                           .arg(listed, now_loaded ? member_text(*now_loaded, "loadedName")
                                                   : QStringLiteral("nothing"));
                if (on_progress) on_progress(pct, QStringLiteral("skipped (timeout): %1").arg(listed));
                continue;
            }
            const QString reported = member_text(*now_loaded, "loadedName");
            out.push_back(rig_from(reported.isEmpty() ? listed : reported,
                                   member(*now_loaded, "loadedProgMIDICC"), *chain, catalog));
            if (on_progress)
                on_progress(pct, QStringLiteral("Scraped %1/%2: %3").arg(i + 1).arg(n).arg(listed));
        }
        return {};
    };
    const Status scraped = scrape();
    if (settings_.restore_loaded && !start_id.isEmpty()) {
        auto sent = client_->call_method(
            RIGS_OBJECT, QStringLiteral("loadRigConfirm"),
            ojson::array({start_id.toStdString(), start_sr.toStdString()}));
        if (sent) loader_.pause(settings_.settle);
    }
    if (!scraped) return scraped.failure();
    return std::make_pair(out, std::vector<SongRigMapping>{});
}

} // namespace qv
