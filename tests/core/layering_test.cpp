// The core's folders form layers: a folder includes only folders below it, so
// the include graph between folders has no cycle, and the core never reaches
// into the GUI.
#include <QDirIterator>
#include "support/build_paths.h"
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using Graph = std::map<QString, std::set<QString>>;

// Maps each folder directly under core to the other core folders its files name in quoted
// includes. The folder is the first path part below core, so library/x/a.h counts as library.
// Includes of the file's own folder are dropped, since they would read as a cycle of one.
Graph folder_includes(const QString &core, QStringList *gui_uses) {
    Graph graph;
    static const QRegularExpression include(R"(^\s*#\s*include\s+"(core|gui)/([a-z_]+)/)",
                                            QRegularExpression::MultilineOption);
    QDirIterator it(core, {"*.h", "*.cpp"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString folder = path.mid(core.size() + 1).section('/', 0, 0);
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) continue;
        auto matches = include.globalMatch(QString::fromUtf8(f.readAll()));
        // Creates the entry even for a file with no core includes, so its folder still counts in
        // the size check.
        graph[folder];
        while (matches.hasNext()) {
            const auto m = matches.next();
            if (m.captured(1) == "gui") *gui_uses << path;
            else if (m.captured(2) != folder) graph[folder].insert(m.captured(2));
        }
    }
    return graph;
}

// A cycle through `node`, as "a -> b -> a", or empty.
QString find_cycle(const Graph &g, const QString &node, QStringList &path, std::set<QString> &done) {
    // The path holds the folders of the current descent. With a, b, c on it, meeting b again gives
    // "b -> c -> b".
    if (path.contains(node)) return (path.mid(path.indexOf(node)) << node).join(" -> ");
    if (done.count(node)) return {};
    path << node;
    if (auto it = g.find(node); it != g.end())
        for (const QString &next : it->second)
            if (QString c = find_cycle(g, next, path, done); !c.isEmpty()) return c;
    // Reached only when nothing below led to a cycle, so later starts may skip this folder.
    path.removeLast();
    done.insert(node);
    return {};
}

} // namespace

TEST(Layering, CoreFoldersIncludeOnlyFoldersBelowThem) {
    QStringList gui_uses;
    const Graph graph = folder_includes(qv::test::source_path("/src/core"), &gui_uses);
    // A wrong source path would give an empty graph, and the checks below would pass on nothing.
    ASSERT_GT(graph.size(), 5u);
    EXPECT_TRUE(gui_uses.isEmpty()) << gui_uses.join(", ").toStdString();
    std::set<QString> done;
    for (const auto &[folder, uses] : graph) {
        QStringList path;
        const QString cycle = find_cycle(graph, folder, path, done);
        EXPECT_TRUE(cycle.isEmpty()) << cycle.toStdString();
    }
}
