/*
 * Splits a path at either separator into its pieces, and joins the last ones into the short folder
 * names that the captions show.
 */
#include "ui/uPathCaptions.h"

#include "platform/uPathNames.h"

QStringList SplitPathPieces(const QString& aPath)
{
    QStringList pieces;
    QString piece;
    for (const QChar c : aPath) {
        if (IsPathDelimiter(c)) {
            pieces << piece;
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.isEmpty())
        pieces << piece;
    return pieces;
}

QString LastTwoPathPieces(const QString& aPath)
{
    const QStringList pieces = SplitPathPieces(aPath);
    // h is the index of the last piece. For "/Sims/Alpha" the pieces are "", "Sims" and "Alpha",
    // so h = 2 and the result is "Sims" joined to "Alpha".
    const qsizetype h = pieces.size() - 1;
    QString name;
    if (h >= 2)
        name = pieces.at(h - 1) + PathDelim() + pieces.at(h);
    else if (h >= 0)
        name = pieces.at(h);
    return name.isEmpty() ? aPath : name;
}
