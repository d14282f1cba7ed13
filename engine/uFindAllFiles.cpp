#include "engine/uFindAllFiles.h"

#include "platform/uContainer.h"
#include "platform/uDirWalk.h"
#include "platform/uFolderNames.h"
#include "platform/uPathNames.h"
#include "platform/uSysErrors.h"
#include "platform/uTextCodec.h"

#include <QThread>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>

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
    TNameMatcher(const QString& aMask, const QString& aLowerMask) : FMask(aLowerMask)
    {
        FPlain = !aLowerMask.contains(u'*') && !aLowerMask.contains(u'?');
        for (const QChar c : aLowerMask) {
            if (c.unicode() >= 0x80)
                FPlain = false;
        }
        if (FPlain) {
            FAsciiMask = aLowerMask.toLatin1().toStdString();
            FSpelled = aMask.toLatin1().toStdString();
        }
    }

    // The mask has no wildcards: it names one file.
    bool Plain() const { return FPlain; }
    // aName is spelled exactly as the mask was given.
    bool AsGiven(std::string_view aName) const { return aName == FSpelled; }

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
    std::string FSpelled;
};

QString ReasonText(int aError)
{
    if (aError == EMFILE || aError == ENFILE)
        return QStringLiteral("Das Programm hat zu viele Dateien geöffnet.");
    return SysErrorMessage(aError);
}

} // namespace

int TFindAllFiles::FindAllFiles(TStringList& FileList, QString RootFolder, QString Mask, bool Recurse,
                                bool AddFolderNames, bool IgnoreMaskAtFolderNames)
{
    FileList.Clear();
    const TNameMatcher matcher(Mask, Mask.toLower());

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

    // With a plain mask: the folders that have their file, with its place in the list
    // and whether it is spelled as the mask.
    struct TFound {
        int Index;
        bool AsGiven;
    };
    std::unordered_map<std::string, TFound> foundIn;
    const auto addFile = [&](const TDirWalk::TEntry& aEntry) {
        if (!matcher.Plain()) {
            FileList.Add(fullPath(aEntry));
            return;
        }
        const bool asGiven = matcher.AsGiven(aEntry.Name);
        const auto [found, added] = foundIn.try_emplace(std::string(aEntry.Folder), TFound{FileList.Count(), asGiven});
        if (added)
            FileList.Add(fullPath(aEntry));
        else if (asGiven && !found->second.AsGiven)
            FileList.SetString(found->second.Index, fullPath(aEntry));
    };

    std::shared_ptr<ILogger> logger;
    int failed = 0;
    const auto tellFailed = [&](std::string_view aFolder, int aError) {
        ++failed;
        if (!logger && FLogger)
            logger = FLogger();
        if (logger) {
            logger->Write(QStringLiteral("Verzeichnis \"") + prefix + TNameMatcher::Decode(aFolder)
                          + QStringLiteral("\" konnte nicht durchsucht werden: ") + ReasonText(aError));
        }
    };

    QThread* const thread = QThread::currentThread();
    TDirWalk::Walk(
        prefix, Recurse,
        [&](const TDirWalk::TEntry& aEntry) {
            if (aEntry.Kind == TDirWalk::TKind::Folder) {
                if (AddFolderNames && (IgnoreMaskAtFolderNames || matcher.Matches(aEntry.Name)))
                    FileList.AddObject(fullPath(aEntry), cFolderObject);
            } else if (matcher.Matches(aEntry.Name)) {
                addFile(aEntry);
            }
        },
        [thread] { return thread->isInterruptionRequested(); }, nullptr, tellFailed);
    if (failed > 0 && logger) {
        logger->Write(failed == 1 ? QStringLiteral("Die Suche ist unvollständig: 1 Verzeichnis konnte nicht durchsucht "
                                                   "werden")
                                  : QStringLiteral("Die Suche ist unvollständig: %1 Verzeichnisse konnten nicht "
                                                   "durchsucht werden")
                                        .arg(failed));
    }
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
    aContainer.RegisterType<TFindAllFiles>().Implements<IFindAllFiles>().InjectFactory(&TFindAllFiles::FLogger);
}
