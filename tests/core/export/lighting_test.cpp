/*
 * Tests reading a lighting workspace template, adding a Show built from lighting cues to it, and
 * grouping video cues into JSON. A template is read in two ways: TemplateWorkspaceLoader reports
 * facts about it, while QXWGenerator keeps the document so it can be extended. Several tests give
 * the same file to both to check that they agree on its content or both turn it down. Generator
 * calls go in the order load, create_show, add_show_to_template, save.
 */
#include "core/export/qxw_generator.h"
#include "support/build_paths.h"
#include "core/export/video_cues_generator.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

QString golden(const QString &name) {
    return qv::test::source_path("/tests/core/export/golden/") + name;
}

// The duration is fixed at 1000 ms. A missing video and an empty video name are different inputs,
// though neither yields a video cue.
LightingCue light(qint64 start, qint64 function, const QString &name, qint64 fade_in = 0,
                  qint64 fade_out = 0, std::optional<QString> video = std::nullopt) {
    LightingCue c;
    c.start_time_ms = start;
    c.duration_ms = 1000;
    c.qlc_function_id = function;
    c.qlc_function_name = name;
    c.fade_in_ms = fade_in;
    c.fade_out_ms = fade_out;
    c.video_file = std::move(video);
    return c;
}

// Attributes of an element as "name=value" in written order.
QStringList attrs(const XmlElement &e) {
    // The written order is kept, so comparing these lists checks the order of attributes as well
    // as their values.
    QStringList out;
    for (const auto &a : e.attributes) out << a.qualified_name + "=" + a.value;
    return out;
}

std::vector<std::shared_ptr<XmlElement>> element_children(const XmlElement &e) {
    // Nodes of other kinds are skipped, so an index into the result counts elements only. The
    // returned pointers share the elements with the tree.
    std::vector<std::shared_ptr<XmlElement>> out;
    for (const auto &c : e.children)
        if (c.kind == XmlNode::Kind::Element) out.push_back(c.element);
    return out;
}

class LightingFilesTest : public test::TempEnvTest {};

TEST_F(LightingFilesTest, TemplateFactsAreTheSameWithOrWithoutNamespace) {
    for (const char *name : {"template_plain.qxw", "template_namespaced.qxw"}) {
        SCOPED_TRACE(name);
        const auto info = TemplateWorkspaceLoader(golden(name)).load();
        ASSERT_TRUE(info.ok()) << info.error().toStdString();
        EXPECT_EQ(info->template_path, golden(name));
        // Function 41 is listed among the functions but not among the scenes, so the second map is
        // a narrower selection from the same template.
        EXPECT_EQ(info->available_functions,
                  (OrderedMap<qint64, QString>{{3, "Red"}, {7, "Wash & Blue"}, {41, "Old Show"}}));
        EXPECT_EQ(info->available_scenes, (OrderedMap<qint64, QString>{{3, "Red"}, {7, "Wash & Blue"}}));
        ASSERT_EQ(info->fixtures.size(), 1u);
        EXPECT_EQ(*info->fixtures[0].find("id"), "0");
        EXPECT_EQ(*info->fixtures[0].find("name"), "Par Left");
        EXPECT_EQ(info->channel_count, 512);

        const auto generator = QXWGenerator::load(golden(name));
        ASSERT_TRUE(generator.ok());
        EXPECT_EQ(*generator->get_existing_function_ids(), (std::set<qint64>{3, 7, 41}));
        // The next ID is the highest one plus one, 41 + 1; the gaps between 3, 7 and 41 are not
        // filled.
        EXPECT_EQ(*generator->next_function_id(), 42);
    }
}

TEST_F(LightingFilesTest, NextFreeIdCountsNumericIdsOnly) {
    // An ID that is missing or not a number is ignored, leaving the starting value 1. A lone -5
    // also gives 1, not -4. The last case shows that functions nested deeper inside the engine
    // count too.
    const std::pair<const char *, qint64> cases[] = {
        {"<Workspace><Engine/></Workspace>", 1},
        {"<Workspace><Engine><Function ID=\"x\"/><Function/></Engine></Workspace>", 1},
        {"<Workspace><Engine><Function ID=\"-5\"/></Engine></Workspace>", 1},
        {"<Workspace><Engine><Bus><Function ID=\"9\"/></Bus></Engine></Workspace>", 10},
    };
    for (const auto &[xml, next] : cases) {
        const QString file = write_file("t.qxw", xml);
        const auto generator = QXWGenerator::load(file);
        ASSERT_TRUE(generator.ok()) << xml;
        EXPECT_EQ(*generator->next_function_id(), next) << xml;
    }
}

TEST_F(LightingFilesTest, ShowHasOneTrackPerFunctionInFirstOccurrenceOrder) {
    const auto generator = QXWGenerator::load(golden("template_plain.qxw"));
    ASSERT_TRUE(generator.ok());
    // Function 7 occurs twice and gets one track, named after its first cue. Function 3 has an
    // empty cue name, so its track is named by its index, Track 1. Function 99 is not in the
    // template and gets no track.
    const std::vector<LightingCue> cues = {light(100, 7, "Wash", 0, 250), light(200, 3, ""),
                                           light(300, 99, "Gone"), light(400, 7, "Other name", 80)};
    for (bool fades : {false, true}) {
        SCOPED_TRACE(fades ? "fades" : "no fades");
        const auto show = generator->create_show("Song_Lighting", cues, fades);
        ASSERT_TRUE(show.ok());
        EXPECT_EQ(attrs(**show), (QStringList{"ID=42", "Type=Show", "Name=Song_Lighting"}));
        const auto parts = element_children(**show);
        // One time element comes first, followed by the two tracks.
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(attrs(*parts[0]), (QStringList{"Type=Time", "BPM=120"}));
        EXPECT_EQ(attrs(*parts[1]), (QStringList{"ID=0", "Name=Wash", "isMute=0"}));
        EXPECT_EQ(attrs(*parts[2]), (QStringList{"ID=1", "Name=Track 1", "isMute=0"}));
        const auto wash = element_children(*parts[1]);
        ASSERT_EQ(wash.size(), 2u);
        QStringList first{"ID=7", "StartTime=100", "Duration=1000"};
        QStringList second{"ID=7", "StartTime=400", "Duration=1000"};
        // A fade of zero is left out, not written as 0, so each entry has just the fade its cue
        // sets. With fades switched off neither attribute appears, although the cues carry values.
        if (fades) {
            first << "FadeOut=250";
            second << "FadeIn=80";
        }
        EXPECT_EQ(attrs(*wash[0]), first);
        EXPECT_EQ(attrs(*wash[1]), second);
        EXPECT_EQ(element_children(*parts[2]).size(), 1u);
    }
}

TEST_F(LightingFilesTest, TemplatesThatCannotBeUsedAreRefusedWithTheirReason) {
    struct Case {
        const char *name;
        QByteArray xml;
        // A null pointer means that load accepts the file and the problem only shows up in
        // create_show.
        const char *generator_error;
        const char *loader_error;
    } cases[] = {
        {"malformed", "<Workspace><Engine></Workspace>", "Failed to parse template: ",
         "Failed to parse template XML: "},
        {"no engine", "<Workspace><Functions/></Workspace>", nullptr,
         "No <Engine> element found in workspace"},
        {"external entity",
         "<!DOCTYPE w [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Workspace><Engine>&x;</Engine></Workspace>",
         "Failed to parse template: ", "Failed to parse template XML: "},
        {"entity expansion",
         "<!DOCTYPE w [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><Workspace><Engine "
         "n=\"&b;\"/></Workspace>",
         "Failed to parse template: ", "Failed to parse template XML: "},
        {"undeclared entity", "<Workspace><Engine>&nope;</Engine></Workspace>",
         "Failed to parse template: ", "Failed to parse template XML: "},
        // Walking or freeing a tree this deep would overflow the stack.
        {"nested too deeply",
         "<Workspace><Engine>" + QByteArray("<a>").repeated(1000000) + QByteArray("</a>").repeated(1000000) +
             "</Engine></Workspace>",
         "Failed to parse template: ", "Failed to parse template XML: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = write_file("t.qxw", c.xml);
        const auto loaded = TemplateWorkspaceLoader(file).load();
        ASSERT_FALSE(loaded.ok());
        // Only the start of the message is compared here, because what follows the prefix depends
        // on the kind of failure.
        EXPECT_TRUE(loaded.error().startsWith(c.loader_error)) << loaded.error().toStdString();
        // Matches the two cases whose document type declares entities. The undeclared one has no
        // document type, so it is left out of this check.
        if (QByteArray(c.name).contains("entit") && !QByteArray(c.name).startsWith("undeclared")) {
            EXPECT_TRUE(loaded.error().endsWith("the document type declares entities"));
        }
        if (QByteArray(c.name) == "nested too deeply") {
            // The ending tells the depth limit apart from an ordinary syntax error, which would
            // carry the same prefix.
            EXPECT_TRUE(loaded.error().endsWith("the document is nested too deeply")) << loaded.error().toStdString();
        }
        const auto generator = QXWGenerator::load(file);
        if (c.generator_error) {
            ASSERT_FALSE(generator.ok());
            EXPECT_TRUE(generator.error().startsWith(c.generator_error))
                << generator.error().toStdString();
        } else {
            ASSERT_TRUE(generator.ok());
            // The engine is missed even with an empty cue list, so the error does not depend on
            // there being anything to place.
            EXPECT_EQ(generator->create_show("S", {}).error(), "No <Engine> element found in workspace");
        }
    }
    // The path is never written to. For a missing file both classes give the same message, unlike
    // the parse errors above, where their prefixes differ.
    const QString missing = path("none.qxw");
    EXPECT_EQ(TemplateWorkspaceLoader(missing).load().error(), "Template not found: " + missing);
    EXPECT_EQ(QXWGenerator::load(missing).error(), "Template not found: " + missing);
}

TEST_F(LightingFilesTest, SavingLeavesTheTemplateAsItWas) {
    // Works on a copy of the golden file and saves to another path, so the bytes of the loaded
    // template can be compared afterwards.
    const QString file = write_file("t.qxw", test::read_all(golden("template_namespaced.qxw")));
    auto generator = QXWGenerator::load(file);
    ASSERT_TRUE(generator.ok());
    auto show = generator->create_show("S", {light(0, 3, "Red")});
    ASSERT_TRUE(generator->add_show_to_template(*show).ok());
    ASSERT_TRUE(generator->save(path("out.qxw")).ok());
    EXPECT_EQ(test::read_all(file), test::read_all(golden("template_namespaced.qxw")));
    // The written workspace reads back with the Show in it.
    const auto written = QXWGenerator::load(path("out.qxw"));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written->next_function_id(), 42);  // the Show is outside the workspace namespace
    const auto info = TemplateWorkspaceLoader(path("out.qxw")).load();
    EXPECT_EQ(info->available_functions.size(), 3u);
}

TEST_F(LightingFilesTest, VideoCuesGroupByFunctionInFirstVideoOrder) {
    // Function 7 has the first cue, but that cue has no video, so 3 becomes the first key with
    // a.mp4 at 100 ms and 7 follows with b.mp4 at 200. The empty video name is skipped, so
    // function 9 gets no key.
    const std::vector<LightingCue> cues = {light(0, 7, "Wash"), light(100, 3, "", 0, 0, "a.mp4"),
                                           light(200, 7, "", 5, 6, "b.mp4"),
                                           light(300, 3, "", 0, 0, "c.mp4"), light(400, 9, "", 0, 0, "")};
    const ojson doc = VideoCuesGenerator(cues).generate();
    // The JSON is compared as one compact string, so the order of keys and fields is checked too.
    // Function IDs become string keys, and zero fades are written out here, unlike in the Show.
    EXPECT_EQ(dump_json(doc, -1),
              R"({"version":"1.0","cues":{"3":[{"videoFile":"a.mp4","startTime":100,"duration":1000,"fadeIn":0,"fadeOut":0},)"
              R"({"videoFile":"c.mp4","startTime":300,"duration":1000,"fadeIn":0,"fadeOut":0}],)"
              R"("7":[{"videoFile":"b.mp4","startTime":200,"duration":1000,"fadeIn":5,"fadeOut":6}]}})");
}

} // namespace
} // namespace qv
