// A plugin that fills every kind of extension point except features.
#include "test_plugin_common.h"

#include <QObject>
#include <stdexcept>

namespace {

// A static object, so its note is written on loading, ahead of the one from register.
qvtest::LoadNote loaded("load:good");

class Source : public qv::DownloadSource {
public:
    // Fetches nothing: the result is built from the title alone, so "Demo" gives "downloaded
    // Demo".
    qv::DownloadResult download_song(const qv::SongInfo &song, const std::string &,
                                     const qv::DownloadOptions &, const Hooks &) override {
        return {"downloaded " + song.title, {}};
    }
};

class Lyrics : public qv::LyricsProvider {
public:
    // The id member belongs to the base class, so it is assigned in the body; this-> tells it from
    // the parameter of the same name.
    Lyrics(std::string id, bool broken) : broken_(broken) { this->id = std::move(id); }
    bool is_available() override {
        // The broken variant throws instead of returning false, so the caller meets an exception
        // from the availability check itself.
        if (broken_) throw std::runtime_error("missing dependency");
        return true;
    }
    bool is_enabled() override { return true; }
    std::pair<std::optional<qv::GeniusResult>, std::optional<std::string>> fetch_sections(
        const nlohmann::ordered_json &) override {
        // The failure travels as a message in the second slot, with no result in the first and no
        // exception.
        return {std::nullopt, std::string("not found")};
    }

private:
    bool broken_;
};

class Target : public qv::ExportTarget {
public:
    std::string id() const override { return "good-export"; }
};

// Listed in pickers, but not ready to run.
class LaterTarget : public qv::ExportTarget {
public:
    std::string id() const override { return "good-later"; }
    bool available() const override { return false; }
};

} // namespace

class GoodPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QUIVOLT_PLUGIN_IID FILE "qvtest_good.json")
};

QUIVOLT_PLUGIN_REGISTER(ctx) {
    qvtest::note("register:good");
    ctx.add_download_source(std::make_shared<Source>());
    ctx.add_lyrics_provider(std::make_shared<Lyrics>("broken-lyrics", true));
    ctx.add_lyrics_provider(std::make_shared<Lyrics>("", false));
    // The factory returns null, so the page is registered by title but supplies no widget.
    ctx.add_settings_page("Good Settings", [](void *) -> void * { return nullptr; });
    ctx.add_rig_panel("Good Rig", [](void *) -> void * { return nullptr; });
    ctx.add_export_target(std::make_shared<Target>());
    ctx.add_export_target(std::make_shared<LaterTarget>());
    ctx.add_device_integration("headrush", {"pedal", "scene"}, true, "Pedals", "Rig");
}

#include "qvtest_good.moc"
