/*
 * Implements the shared test helpers: temporary folders, byte-exact file writes and reads, program
 * copies and scripts, marked leftovers of interrupted writes, a worker-thread runner and scripted
 * dialogs. TScriptedDialogs keeps its queue, records and callback behind one mutex, so a worker
 * can show dialogs while the test thread queues answers. TServiceTest::SetUp points the registry
 * store at the fixture's folder and installs the dialogs before it rebuilds the container;
 * TearDown resets the container, then unhooks the dialogs.
 */
#include "support/TestSupport.h"

#include "engine/uSession.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <sys/xattr.h>
#include <thread>

TTempDir::TTempDir()
{
    // Members are destroyed after the destructor's body, so Qt's own removal still runs after
    // DeleteTree and tries whatever that left.
    FDir.setAutoRemove(true);
}

TTempDir::~TTempDir()
{
    // The program's own removal takes names as the bytes they are: Qt's cannot remove
    // a name that is not UTF-8, which tests of such names make.
    if (FDir.isValid())
        DeleteTree(FDir.path());
}

QString TTempDir::Path() const
{
    // The trailing separator lets File append a relative path directly.
    return FDir.path() + QLatin1Char('/');
}

QString TTempDir::File(const QString& aRelative) const
{
    return Path() + aRelative;
}

QString TTempDir::Write(const QString& aRelative, const QByteArray& aBytes) const
{
    const QString p = File(aRelative);
    WriteAll(p, aBytes);
    return p;
}

QByteArray TTempDir::Read(const QString& aRelative) const
{
    return ReadAll(File(aRelative));
}

bool TTempDir::Exists(const QString& aRelative) const
{
    return QFileInfo::exists(File(aRelative));
}

QString PlaceProgramCopy(const TTempDir& aDir, const QString& aProgramFile, const QByteArray& aConfig)
{
    // The copy is always named VarnUpdateAll, whatever aProgramFile is called; QFile::copy does
    // not overwrite, so an existing copy makes this return empty.
    const QString program = aDir.File(QStringLiteral("programm/VarnUpdateAll"));
    QDir().mkpath(aDir.File(QStringLiteral("programm")));
    if (!QFile::copy(aProgramFile, program))
        return QString();
    // Owner-only read, write and execute, whatever mode the built file had.
    QFile(program).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    aDir.Write(QStringLiteral("programm/VarnUpdateAll.cfg"), aConfig);
    return program;
}

QByteArray ReadAll(const QString& aPath)
{
    QFile f(aPath);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

QStringList MakeLinkedChain(const QString& aStore, int aLevels, const QString& aLink)
{
    // Zero-padded to three digits: level 7 gives "L007", level 12 "L012".
    const auto level = [](int aLevel) { return QStringLiteral("L%1").arg(aLevel, 3, 10, QChar(u'0')); };
    QStringList levels;
    for (int i = 0; i < aLevels; ++i) {
        const QString path = aStore + u'/' + level(i) + u'/';
        if (!QDir().mkpath(path))
            throw std::runtime_error("cannot make " + path.toStdString());
        // The last level gets no link. With aLevels 3, L000/aLink points to ../L001 and L001/aLink
        // to ../L002, relative so the chain works wherever aStore is.
        if (i + 1 < aLevels && !QFile::link(QStringLiteral("../") + level(i + 1), path + aLink))
            throw std::runtime_error("cannot link " + (path + aLink).toStdString());
        levels << path;
    }
    return levels;
}

QString WriteScript(const TTempDir& aDir, const QString& aName, const QByteArray& aBody)
{
    // The body gets a "#!/bin/sh" line in front and a closing line break; the execute bits are
    // added to whatever permissions the write left.
    const QString path = aDir.Write(aName, QByteArray("#!/bin/sh\n") + aBody + '\n');
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    return path;
}

namespace {

QString MirrorProblem(const QString& aUrl, const QString& aReason)
{
    return QStringLiteral("Der lokale Zugang zu \"") + aUrl + QStringLiteral("/\" kann nicht eingerichtet werden: ")
           + aReason;
}

} // namespace

std::vector<TUnusableMirror> UnusableMirrors(const TTempDir& aDir)
{
    // "fehlt" is never created, so it stands for the missing folder; "datei" is a plain file.
    const QString missing = aDir.File(QStringLiteral("fehlt"));
    const QString file = aDir.Write(QStringLiteral("datei"), "kein Ordner");
    return {{missing, MissingMirrorProblem(missing)},
            {file, MirrorProblem(file, QStringLiteral("Das ist kein Verzeichnis."))}};
}

QString MissingMirrorProblem(const QString& aUrl)
{
    return MirrorProblem(aUrl, QStringLiteral("Das Verzeichnis existiert nicht."));
}

QByteArray WaitForFile(const QString& aPath)
{
    // Two minutes, the bound named in the header.
    QDeadlineTimer deadline(120000);
    while (!deadline.hasExpired()) {
        QFile f(aPath);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray content = f.readAll();
            // Only content ending in a line break counts as complete; a file caught mid-write is
            // read again 10 ms later, and trimmed drops the break.
            if (content.endsWith('\n'))
                return content.trimmed();
        }
        QThread::msleep(10);
    }
    return QByteArray();
}

void WriteAll(const QString& aPath, const QByteArray& aBytes)
{
    // Missing parent folders are made first; Truncate replaces any earlier content.
    QDir().mkpath(QFileInfo(aPath).absolutePath());
    QFile f(aPath);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + aPath.toStdString());
    f.write(aBytes);
}

void WriteLeftover(const QString& aPath, const QByteArray& aBytes)
{
    WriteAll(aPath, aBytes);
    // The mark names the file the temporary file was written for: ".x.part" and
    // ".x.part-<tail>" are written for "x".
    static const QRegularExpression temporary(QStringLiteral("^\\.(.+)\\.part(-[0-9a-z]{1,13})?$"));
    // For ".x.part-ab12" the first group captures "x"; the tail allows 1 to 13 digits or lowercase
    // letters.
    const QRegularExpressionMatch match = temporary.match(QFileInfo(aPath).fileName());
    if (!match.hasMatch())
        throw std::runtime_error("no temporary file's name: " + aPath.toStdString());
    // For ".x.part" the attribute value becomes "temporary/x".
    const QByteArray value = "temporary/" + QFile::encodeName(match.captured(1));
    if (::setxattr(QFile::encodeName(aPath).constData(), "user.VarnUpdateAll", value.constData(),
                   static_cast<size_t>(value.size()), 0)
        != 0)
        throw std::runtime_error("cannot mark " + aPath.toStdString());
}

void RunOnWorkerThread(const std::function<void()>& aBody)
{
    // A plain thread, whose end is seen through an atomic flag and join: neither the
    // end of a QThread nor an event posted from the worker would do, as both are told
    // through Qt's own locks and objects, which ThreadSanitizer cannot see into. The
    // test's thread keeps handling its events meanwhile (calls the worker hands over).
    std::atomic<bool> done{false};
    // Capturing by reference holds because join runs before the locals go.
    std::thread worker([&] {
        aBody();
        done.store(true, std::memory_order_release);
    });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done.load(std::memory_order_acquire))
            loop.quit();
    });
    // The flag is polled every millisecond from the loop, so the test thread's events keep being
    // served until the worker is done.
    poll.start(1);
    loop.exec();
    worker.join();
}

int TScriptedDialogs::MessageDlg(const QString& aMessage, TMsgDlgType aType, TMsgDlgButtons aButtons,
                                 QObject* /*aParentForm*/)
{
    // The callback is copied under the lock and called outside it, so it can call back into this
    // object (QueueAnswer, Shown) without a deadlock on FLock.
    std::function<void(const QString&)> whileShown;
    {
        std::lock_guard lock(FLock);
        FShown.push_back({aMessage, aType, aButtons});
        whileShown = FWhileShown;
    }
    if (whileShown)
        whileShown(aMessage);
    std::lock_guard lock(FLock);
    // An empty queue gives the safe answer for these buttons.
    if (FAnswers.empty())
        return SafeAnswer(aButtons);
    const int answer = FAnswers.front();
    FAnswers.pop_front();
    return answer;
}

int TScriptedDialogs::MessageDlgWithDefault(const QString& aMessage, TMsgDlgType aType, TMsgDlgButtons aButtons,
                                            QObject* aParentForm, TMsgDlgBtn aDefaultButton)
{
    const int answer = MessageDlg(aMessage, aType, aButtons, aParentForm);
    std::lock_guard lock(FLock);
    // Sets the default on the record that MessageDlg has just added.
    FShown.back().DefaultButton = aDefaultButton;
    return answer;
}

void TScriptedDialogs::ShowMessage(const QString& aMessage)
{
    std::lock_guard lock(FLock);
    // A plain message takes no queued answer and does not run the WhileShown call.
    FShown.push_back({aMessage, TMsgDlgType::mtCustom, mbOK});
}

void TScriptedDialogs::WhileShown(std::function<void(const QString& aMessage)> aCall)
{
    std::lock_guard lock(FLock);
    FWhileShown = std::move(aCall);
}

void TScriptedDialogs::QueueAnswer(int aModalResult)
{
    std::lock_guard lock(FLock);
    FAnswers.push_back(aModalResult);
}

std::vector<TScriptedDialogs::TShown> TScriptedDialogs::Shown() const
{
    std::lock_guard lock(FLock);
    // A copy, so callers can read it while dialogs keep being recorded.
    return FShown;
}

QStringList TScriptedDialogs::Messages() const
{
    std::lock_guard lock(FLock);
    QStringList r;
    for (const auto& s : FShown)
        r << s.Message;
    return r;
}

TSession& Session()
{
    // Looked up anew on each call rather than kept.
    return *TServiceLocator::GetService<TSession>();
}

void ResetSession()
{
    TSession& session = Session();
    session.ProgramDir.clear();
    session.Server.reset();
    session.Connected = false;
    session.Verbose = false;
    session.ShowAll = false;
    session.Batch = TBatchOptions();
    session.ServerError.clear();
    session.HistoryError.clear();
}

void TServiceTest::SetUp()
{
    // Set before the container is built, so the services it builds see the temporary registry
    // file.
    qputenv("VARNUPDATEALL_REGISTRY", FTemp.File(QStringLiteral("registry.ini")).toLocal8Bit());
    FDialogs = std::make_shared<TScriptedDialogs>();
    SetDialogs(FDialogs);
    TContainer::ResetInstance();
    RegisterTestServices(TContainer::Instance());
    TContainer::Instance().Build();
}

void TServiceTest::TearDown()
{
    // The container goes first, then the dialogs are unhooked.
    TContainer::ResetInstance();
    SetDialogs(nullptr);
}
