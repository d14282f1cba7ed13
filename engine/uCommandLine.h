#pragma once
// The command line as one value: whether the program runs a batch job, and if so in
// which mode, against which server folder and on which installation folder.
//
//   VarnUpdateAll batch <mode> <server folder|nil> <installation folder>
//
// "batch", the modes "-silent" and "-verbose" and "nil" are compared without regard to
// letter case; the output mode is every mode that begins with "-output" (case-sensitive).
// Arguments beyond the fourth are ignored.

#include <QString>
#include <QStringList>

// How a batch run reports: "-silent", "-verbose", "-output..." or anything else.
enum class TBatchMode { Other, Silent, Verbose, Output };

struct TBatchOptions {
    // The first argument is "batch".
    bool Batch = false;
    // The second argument; Other when it is missing or none of the three.
    TBatchMode Mode = TBatchMode::Other;
    // All four arguments are there, and the installation folder is not empty.
    bool Complete = false;
    // The server folder below the server's root, beginning and ending with "/"; empty
    // for "nil" (no server).
    QString ServerDir;
    bool ServerDirGiven = false;
    // The installation folder holding the prepared "update.txt", with a trailing separator.
    QString LocalDir;

    // The run shows its log lines (verbose and output mode).
    bool Logged() const { return Mode == TBatchMode::Verbose || Mode == TBatchMode::Output; }
    // The run saves its protocol as "protokoll.txt" (output mode).
    bool SavesProtokoll() const { return Mode == TBatchMode::Output; }

    bool operator==(const TBatchOptions&) const = default;
};

// Reads the command line, with the program file at position 0.
TBatchOptions ParseCommandLine(const QStringList& aArguments);

// How the batch mode is called, for a caller who got it wrong.
QString BatchUsageText();
