// Writes the seeds of the fuzz target FuzzPEVersion: 32- and 64-bit program files with
// and without a version resource, made by the tests' own PE builder
// (tests/support/TestPeFile.h, PeVersionSeeds). The engine tests check that the
// committed seeds are still what the builder makes and read as intended.
//
// To make them again after a change of the builder:
//   scripts/fuzz-seeds
// which builds this program (target make_pe_seeds) and runs it as
//   build/tests/make_pe_seeds fuzz/seeds/FuzzPEVersion

#include "support/TestPeFile.h"

#include <QDir>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const QDir folder(QFile::decodeName(argv[1]));
    if (!QDir().mkpath(folder.path())) {
        std::fprintf(stderr, "cannot make the folder %s\n", argv[1]);
        return 1;
    }
    for (const TPeSeed& seed : PeVersionSeeds()) {
        QFile file(folder.filePath(QString::fromLatin1(seed.Name)));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(seed.Bytes) != seed.Bytes.size()
            || !file.flush()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
        std::printf("%s: %lld bytes, version %s\n", seed.Name, static_cast<long long>(seed.Bytes.size()), seed.Version);
    }
    return 0;
}
