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

    // The path of the entries last listed, decoded once for all of them: the root as
    // given and the folders on the way, unless the system cannot follow that way (too
    // many links or too long), where the walk names a path that it can.
    std::string lastPath;
    QString lastPathText;
    const QByteArray encodedPrefix = EncodeFileName(prefix);
    const auto fullPath = [&](const TDirWalk::TEntry& aEntry) {
        if (aEntry.Path != lastPath) {
            lastPath.assign(aEntry.Path);
            // The root stands as it was given.
            const std::string_view root(encodedPrefix.constData(), static_cast<size_t>(encodedPrefix.size()));
            const bool throughRoot = aEntry.Path.size() == root.size() + aEntry.Folder.size()
                                     && aEntry.Path.starts_with(root) && aEntry.Path.ends_with(aEntry.Folder);
            lastPathText = throughRoot ? prefix + TNameMatcher::Decode(aEntry.Folder)
                                       : TNameMatcher::Decode(aEntry.Path);
        }
        return lastPathText + TNameMatcher::Decode(aEntry.Name);
    };

    // With a plain mask: the folders that have their file, with its place in the list
    // and whether it is spelled as the mask.
    struct TFound {
        int Index;
        bool AsGiven;
    };
    std::unordered_map<std::string, TFound> foundIn;

    std::shared_ptr<ILogger> logger;
    const auto log = [&](const QString& aLine) {
        if (!logger && FLogger)
            logger = FLogger();
        if (logger)
            logger->Write(aLine);
    };
    int failed = 0;
    const auto tellFailed = [&](std::string_view aFolder, int aError) {
        ++failed;
        log(QStringLiteral("Verzeichnis \"") + prefix + TNameMatcher::Decode(aFolder)
            + QStringLiteral("\" konnte nicht durchsucht werden: ") + ReasonText(aError));
    };
    // An entry that no path the system can follow reaches is not listed, but named.
    int unlisted = 0;
    const auto tellUnlisted = [&](const TDirWalk::TEntry& aEntry) {
        ++unlisted;
        log((aEntry.Kind == TDirWalk::TKind::Folder ? QStringLiteral("Verzeichnis \"") : QStringLiteral("Datei \""))
            + prefix + TNameMatcher::Decode(aEntry.Folder) + TNameMatcher::Decode(aEntry.Name)
            + QStringLiteral("\" wird nicht aufgeführt, kein Pfad dorthin lässt sich öffnen: ")
            + ReasonText(aEntry.PathError));
    };
    const auto add = [&](const TDirWalk::TEntry& aEntry, qintptr aObject) {
        if (aEntry.Path.empty())
            tellUnlisted(aEntry);
        else if (aObject != 0)
            FileList.AddObject(fullPath(aEntry), aObject);
        else
            FileList.Add(fullPath(aEntry));
    };
    const auto addFile = [&](const TDirWalk::TEntry& aEntry) {
        if (!matcher.Plain()) {
            add(aEntry, 0);
            return;
        }
        // Index -1: the folder's first spelling has no path.
        const bool asGiven = matcher.AsGiven(aEntry.Name);
        const auto [found, added] = foundIn.try_emplace(std::string(aEntry.Folder), TFound{-1, asGiven});
        if (added) {
            if (!aEntry.Path.empty())
                found->second.Index = FileList.Count();
            add(aEntry, 0);
        } else if (asGiven && !found->second.AsGiven && !aEntry.Path.empty()) {
            if (found->second.Index >= 0) {
                FileList.SetString(found->second.Index, fullPath(aEntry));
            } else {
                found->second.Index = FileList.Count();
                FileList.Add(fullPath(aEntry));
            }
        }
    };

    QThread* const thread = QThread::currentThread();
    TDirWalk::Walk(
        prefix, Recurse,
        [&](const TDirWalk::TEntry& aEntry) {
            if (aEntry.Kind == TDirWalk::TKind::Folder) {
                if (AddFolderNames && (IgnoreMaskAtFolderNames || matcher.Matches(aEntry.Name)))
                    add(aEntry, cFolderObject);
            } else if (matcher.Matches(aEntry.Name)) {
                addFile(aEntry);
            }
        },
        [thread] { return thread->isInterruptionRequested(); }, nullptr, tellFailed);
    if (failed > 0) {
        log(failed == 1
                ? QStringLiteral("Die Suche ist unvollständig: 1 Verzeichnis konnte nicht durchsucht werden")
                : QStringLiteral("Die Suche ist unvollständig: %1 Verzeichnisse konnten nicht durchsucht werden")
                      .arg(failed));
    }
    if (unlisted > 0) {
        log(unlisted == 1 ? QStringLiteral("Die Suche ist unvollständig: 1 Eintrag konnte nicht aufgeführt werden")
                          : QStringLiteral("Die Suche ist unvollständig: %1 Einträge konnten nicht aufgeführt werden")
                                .arg(unlisted));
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
