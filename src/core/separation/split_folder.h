#pragma once
// A folder made for a split carries a mark of its own until a song takes
// what the split wrote there. A folder still marked that no split of this
// run holds was left by one that never finished (the program was killed):
// the files of the split's own names go, then the mark and the folder if
// nothing else is in it.
#include <QDir>
#include <QString>

namespace qv {

inline const QString SPLIT_FOLDER_MARK = QStringLiteral(".quivolt-split");
inline const QString CLICK_SPLIT_RECORD = QStringLiteral(".click_split.json");

// Makes `root`/`name` for a split and marks it, first clearing a split that
// never finished there. False when the name is taken or cannot be made.
bool make_split_folder(const QDir &root, const QString &name);

// A song took what the split wrote: the folder is the song's from now on.
void release_split_folder(const QString &dir);

// The split is dropped: its mark goes, then the folder once it is empty
// (true when it went).
bool remove_split_folder_if_empty(const QString &dir);

// Clears every split under `root` that never finished (see above).
void remove_unfinished_splits(const QString &root);

} // namespace qv
