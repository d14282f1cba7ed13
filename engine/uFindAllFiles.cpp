#include "engine/uFindAllFiles.h"

#include "platform/uContainer.h"
#include "platform/uDirWalk.h"
#include "platform/uFolderNames.h"
#include "platform/uPathNames.h"
#include "platform/uTextCodec.h"

#include <QThread>

#include <string>
#include <string_view>

namespace {

constexpr qintptr cFolderObject = 1;

bool IsAscii(std::string_view aName)
{
    for (const char c : aName) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// The mask test for names as the file system gives them. A mask without wildcards
// in plain ASCII (the marker file's) is compared with ASCII names byte by byte,
// which gives the same answer as the wildcard test on the lower-cased name.
class TNameMatcher {
public:
    explicit TNameMatcher(const QString& aLowerMask) : FMask(aLowerMask)
    {
        FPlain = !aLowerMask.contains(u'*') && !aLowerMask.contains(u'?');
        for (const QChar c : aLowerMask) {
            if (c.unicode() >= 0x80)
                FPlain = false;
        }
        if (FPlain)
            FAsciiMask = aLowerMask.toLatin1().toStdString();
    }

    bool Matches(std::string_view aName) const
    {
        if (FPlain && IsAscii(aName)) {
            if (aName.size() != FAsciiMask.size())
                return false;
            for (size_t i = 0; i < aName.size(); ++i) {
                char c = aName[i];
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c + ('a' - 'A'));
                if (c != FAsciiMask[i])
                    return false;
            }
            return true;
        }
        return TFindAllFiles::MatchMask(Decode(aName).toLower(), FMask);
    }

    static QString Decode(std::string_view aBytes)
    {
        return DecodeFileName(QByteArrayView(aBytes.data(), static_cast<qsizetype>(aBytes.size())));
    }

private:
    QString FMask;
    bool FPlain = false;
    std::string FAsciiMask;
};

} // namespace

int TFindAllFiles::FindAllFiles(TStringList& FileList, QString RootFolder, QString Mask, bool Recurse,
                                bool AddFolderNames, bool IgnoreMaskAtFolderNames)
{
    FileList.Clear();
    const TNameMatcher matcher(Mask.toLower());

    // An empty or unreachable root names no folder.
    const QString root = ResolvePath(RootFolder);
    if (root.isEmpty())
        return 0;
    const QString prefix = IncludeTrailingPathDelimiter(root);

    // The folder of the entries last listed, decoded once for all of them.
    std::string lastFolder;
    QString lastFolderText = prefix;
    const auto fullPath = [&](const TDirWalk::TEntry& aEntry) {
        if (aEntry.Folder != lastFolder) {
            lastFolder.assign(aEntry.Folder);
            lastFolderText = prefix + TNameMatcher::Decode(aEntry.Folder);
        }
        return lastFolderText + TNameMatcher::Decode(aEntry.Name);
    };

    QThread* const thread = QThread::currentThread();
    TDirWalk::Walk(
        prefix, Recurse,
        [&](const TDirWalk::TEntry& aEntry) {
            if (aEntry.Kind == TDirWalk::TKind::Folder) {
                if (AddFolderNames && (IgnoreMaskAtFolderNames || matcher.Matches(aEntry.Name)))
                    FileList.AddObject(fullPath(aEntry), cFolderObject);
            } else if (matcher.Matches(aEntry.Name)) {
                FileList.Add(fullPath(aEntry));
            }
        },
        [thread] { return thread->isInterruptionRequested(); });
    return FileList.Count();
}

bool TFindAllFiles::MatchMask(const QString& aName, const QString& aMask)
{
    // One backtrack point: the mask position after the latest "*" and the name
    // position after the character found last behind it.
    const qsizetype nameEnd = aName.size();
    const qsizetype maskEnd = aMask.size();
    qsizetype t = 0;
    qsizetype m = 0;
    qsizetype starMask = -1;
    qsizetype starName = -1;
    bool afterStar = false;

    for (;;) {
        if (!afterStar) {
            // Plain comparison.
            if (m == maskEnd) {
                if (t == nameEnd)
                    return true;
                if (starMask < 0 || starName < 0)
                    return false;
                t = starName;
                m = starMask;
                afterStar = true;
                continue;
            }
            const QChar c = aMask.at(m);
            if (c == u'*') {
                ++m;
                starMask = m;
                afterStar = true;
                continue;
            }
            if (t == nameEnd)
                return false;
            if (c == u'?' || aName.at(t) == c) {
                ++t;
                ++m;
                continue;
            }
            if (starMask < 0 || starName < 0)
                return false;
            t = starName;
            m = starMask;
            afterStar = true;
            continue;
        }

        // After a star.
        if (m == maskEnd)
            return true;
        const QChar c = aMask.at(m);
        if (c == u'*') {
            ++m;
            starMask = m;
            continue;
        }
        if (c == u'?') {
            if (t == nameEnd)
                return false;
            ++t;
            ++m;
            continue;
        }
        const qsizetype found = aName.indexOf(c, t);
        if (found < 0)
            return false;
        t = found + 1;
        starName = t;
        ++m;
        afterStar = false;
    }
}

void Register_uFindAllFiles(TContainer& aContainer)
{
    aContainer.RegisterType<TFindAllFiles>().Implements<IFindAllFiles>();
}
