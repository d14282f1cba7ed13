#pragma once
// The history file beside the program: the update runs and self-updates record their
// lines in it. The file is loaded once; new lines collect in memory and are added to
// the file's end, under a lock, when the history is saved.

#include "engine/uInterfaces.h"

class TContainer;

class THistory : public IHistory {
public:
    // True when the history held lines after the last Init or Save.
    bool Exists() override;
    // Binds the file and loads it; an empty name changes nothing, a missing file
    // gives an empty history. A file that cannot be read raises EVarnError and is
    // not bound, so no later Save replaces it.
    void Init(const QString& aFilename) override;
    // When lines were added since the last Init or Save, adds them to the file as it
    // stands (every byte it holds kept, the new lines in its encoding) in one write
    // under a lock that other processes respect. Raises EVarnError when the file
    // cannot be read or written; the lines stay in memory for a later Save.
    void Save() override;
    // Appends one line, in memory only.
    void Write(const QString& aText) override;

    // The history's lines: those read from the file followed by those written since.
    TStringList FHistoryData;

private:
    int FInitialCount = 0;
    QString FFilename;
};

void Register_uHistory(TContainer& aContainer);
