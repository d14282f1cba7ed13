#include "engine/uCommandLine.h"

#include "platform/uPaths.h"
#include "platform/uSysUtils.h"

TBatchOptions ParseCommandLine(const QStringList& aArguments)
{
    TBatchOptions options;
    const qsizetype count = aArguments.size() - 1;
    // Without arguments the program runs interactively; its mode has always been the
    // output mode there, though only batch runs read it.
    if (count < 1) {
        options.Mode = TBatchMode::Output;
        return options;
    }
    options.Batch = SameText(aArguments.at(1), QStringLiteral("batch"));
    if (!options.Batch || count < 2)
        return options;

    const QString& mode = aArguments.at(2);
    if (SameText(mode, QStringLiteral("-silent")))
        options.Mode = TBatchMode::Silent;
    else if (SameText(mode, QStringLiteral("-verbose")))
        options.Mode = TBatchMode::Verbose;
    else if (mode.startsWith(QStringLiteral("-output")))
        options.Mode = TBatchMode::Output;

    // An empty installation folder names none; it must never become the file system's root.
    options.Complete = count >= 4 && !aArguments.at(4).trimmed().isEmpty();
    if (!options.Complete)
        return options;

    const QString& serverDir = aArguments.at(3);
    options.ServerDirGiven = !SameText(serverDir, QStringLiteral("nil"));
    if (options.ServerDirGiven) {
        QString dir = serverDir;
        if (!dir.startsWith(u'/'))
            dir.prepend(u'/');
        if (!dir.endsWith(u'/'))
            dir.append(u'/');
        options.ServerDir = dir;
    }
    options.LocalDir = IncludeTrailingPathDelimiter(aArguments.at(4));
    return options;
}

QString BatchUsageText()
{
    return QStringLiteral("Aufruf: VarnUpdateAll batch -silent|-verbose|-output <Serververzeichnis|nil> "
                          "<Installationsverzeichnis>");
}
