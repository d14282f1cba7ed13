#pragma once
// Helpers shared by the fuzz targets: the input as a file of its own, written afresh
// for every run, and a check that stops the run with a message when it fails.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// The input as bytes.
inline QByteArray FuzzBytes(const uint8_t* aData, size_t aSize)
{
    return QByteArray(reinterpret_cast<const char*>(aData), static_cast<qsizetype>(aSize));
}

// A file in a private temporary folder of this process that holds exactly aBytes.
QString FuzzFile(const QByteArray& aBytes, const char* aName = "input");

// The folder that FuzzFile writes into.
QString FuzzFolder();

// Aborts (so that the fuzzer keeps the input) when aCondition is false.
void FuzzCheck(bool aCondition, const char* aWhat);
