#include "engine/uRegistryFunctions.h"

#include "engine/uDialogs.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

// Marks a key that exists even when it holds no values.
const QString kKeyMarker = QStringLiteral(".key");

std::unique_ptr<QSettings> OpenStore()
{
    QString store = TRegistryFunctions::StoreFilename();
    // Qt reads the store itself, and its read of a pipe would wait for a writer for
    // ever. Something that is neither a file nor a folder is taken as a folder that
    // holds the store: nothing is read from there, and every write fails as for a
    // store that cannot be written.
    if (ExistsAsNoFile(store) && !DirectoryExists(store))
        store += QStringLiteral("/VarnUpdateAll.ini");
    return std::make_unique<QSettings>(store, QSettings::IniFormat);
}

QStringList KeyParts(const QString& aKey)
{
    QStringList parts = QString(aKey).replace(u'/', u'\\').split(u'\\', Qt::SkipEmptyParts);
    return parts;
}

// Enters the groups of an existing key, matching each level without regard to case.
// False (and no group entered) when a level is missing.
bool EnterExistingKey(QSettings& s, const QString& aKey)
{
    const QStringList parts = KeyParts(aKey);
    if (parts.isEmpty())
        return false;
    int entered = 0;
    for (const QString& part : parts) {
        QString match;
        const QStringList groups = s.childGroups();
        for (const QString& g : groups) {
            if (g.compare(part, Qt::CaseInsensitive) == 0) {
                match = g;
                break;
            }
        }
        if (match.isEmpty()) {
            for (int i = 0; i < entered; ++i)
                s.endGroup();
            return false;
        }
        s.beginGroup(match);
        ++entered;
    }
    return true;
}

// Enters the key's groups, creating missing levels with the case given.
void EnterOrCreateKey(QSettings& s, const QString& aKey)
{
    for (const QString& part : KeyParts(aKey)) {
        QString match = part;
        for (const QString& g : s.childGroups()) {
            if (g.compare(part, Qt::CaseInsensitive) == 0) {
                match = g;
                break;
            }
        }
        s.beginGroup(match);
        s.setValue(kKeyMarker, true);
    }
}

// The stored name of a value, matched without regard to case; empty when missing.
QString FindValueName(QSettings& s, const QString& aName)
{
    for (const QString& k : s.childKeys()) {
        if (k != kKeyMarker && k.compare(aName, Qt::CaseInsensitive) == 0)
            return k;
    }
    return QString();
}

bool Commit(QSettings& s)
{
    s.sync();
    return s.status() == QSettings::NoError && s.isWritable();
}

void ShowError(const QString& aText)
{
    Dialogs()->MessageDlg(aText, TMsgDlgType::mtError, mbOK, nullptr);
}

bool IsBinary(const QVariant& v)
{
    return v.typeId() == QMetaType::QByteArray;
}

} // namespace

QString TRegistryFunctions::StoreFilename()
{
    const QString env = qEnvironmentVariable("VARNUPDATEALL_REGISTRY");
    if (!env.isEmpty())
        return env;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/Tarvik/VarnUpdateAll.ini");
}

bool TRegistryFunctions::BinaryValueExists(const QString& aKey, const QString& aName)
{
    auto s = OpenStore();
    if (!EnterExistingKey(*s, aKey))
        return false;
    const QString name = FindValueName(*s, aName);
    if (name.isEmpty())
        return false;
    const QVariant v = s->value(name);
    // A value of another type is no binary value.
    return IsBinary(v) && !v.toByteArray().isEmpty();
}

bool TRegistryFunctions::DeleteValue(const QString& aKey, const QString& aName)
{
    auto s = OpenStore();
    if (!EnterExistingKey(*s, aKey))
        return false;
    const QString name = FindValueName(*s, aName);
    if (name.isEmpty())
        return true;
    s->remove(name);
    return Commit(*s);
}

bool TRegistryFunctions::KeyExists(const QString& aKey)
{
    auto s = OpenStore();
    return EnterExistingKey(*s, aKey);
}

int TRegistryFunctions::ReadBinaryValue(const QString& aKey, const QString& aName, QByteArray& aValue)
{
    auto s = OpenStore();
    if (!EnterExistingKey(*s, aKey))
        return -1;
    const QString name = FindValueName(*s, aName);
    if (name.isEmpty())
        return 0;
    const QVariant v = s->value(name);
    if (!IsBinary(v))
        return -1;
    aValue = v.toByteArray();
    return static_cast<int>(aValue.size());
}

QString TRegistryFunctions::ReadStringValue(const QString& aKey, const QString& aName)
{
    auto s = OpenStore();
    if (!EnterExistingKey(*s, aKey))
        return QString();
    const QString name = FindValueName(*s, aName);
    if (name.isEmpty())
        return QString();
    const QVariant v = s->value(name);
    if (IsBinary(v)) {
        ShowError(QStringLiteral("Datenwert von \"%1\" konnte nicht gelesen werden").arg(aName));
        return QString();
    }
    QString text = v.toString();
    const qsizetype nul = text.indexOf(QChar(0));
    if (nul >= 0)
        text.truncate(nul);
    return text;
}

bool TRegistryFunctions::ValueExists(const QString& aKey, const QString& aName)
{
    auto s = OpenStore();
    if (!EnterExistingKey(*s, aKey))
        return false;
    return !FindValueName(*s, aName).isEmpty();
}

void TRegistryFunctions::WriteBinaryValue(const QString& aKey, const QString& aName, QByteArray aValue)
{
    auto s = OpenStore();
    EnterOrCreateKey(*s, aKey);
    const QString existing = FindValueName(*s, aName);
    s->setValue(existing.isEmpty() ? aName : existing, aValue);
    if (!Commit(*s))
        ShowError(QStringLiteral("Datenwert konnte nicht geschrieben werden"));
}

void TRegistryFunctions::WriteStringValue(const QString& aKey, const QString& aName, const QString& aValue)
{
    auto s = OpenStore();
    // A string value that already holds this text stays as it is: nothing to write.
    if (EnterExistingKey(*s, aKey)) {
        const QString stored = FindValueName(*s, aName);
        if (!stored.isEmpty()) {
            const QVariant value = s->value(stored);
            if (!IsBinary(value) && value.toString() == aValue)
                return;
        }
        while (!s->group().isEmpty())
            s->endGroup();
    }
    EnterOrCreateKey(*s, aKey);
    const QString existing = FindValueName(*s, aName);
    s->setValue(existing.isEmpty() ? aName : existing, aValue);
    if (!Commit(*s))
        ShowError(QStringLiteral("Datenwert \"%1\" konnte nicht geschrieben werden").arg(aValue));
}

void Register_uRegistryFunctions(TContainer& aContainer)
{
    aContainer.RegisterType<TRegistryFunctions>().Implements<IRegistryFunctions>();
}
