/*
 * Keeps one process-wide container, accepts class registrations until Build, and then answers
 * requests. Resolve picks the registered entry for an interface and name. It then either calls its
 * factory each time, or builds and keeps one shared instance per entry. Nesting a request for an
 * entry inside the creation of that same entry is reported as a circular dependency.
 */
#include "platform/uContainer.h"

#include <QMutex>

#include <cxxabi.h>

#include <cstdlib>

namespace {
QMutex gInstanceLock;
std::shared_ptr<TContainer> gInstance;

// The type's name as written in the source ("IFTPClient"), for error texts.
QString TypeName(std::type_index aType)
{
    int status = 0;
    // The demangled text is allocated by the runtime and freed below. On failure status is nonzero
    // and the mangled name is shown instead.
    char* readable = abi::__cxa_demangle(aType.name(), nullptr, nullptr, &status);
    const QString name = QString::fromLatin1(status == 0 && readable ? readable : aType.name());
    std::free(readable);
    return name;
}
} // namespace

TContainer& TContainer::Instance()
{
    QMutexLocker lock(&gInstanceLock);
    if (!gInstance)
        gInstance = std::make_shared<TContainer>();
    return *gInstance;
}

void TContainer::ResetInstance()
{
    QMutexLocker lock(&gInstanceLock);
    gInstance = std::make_shared<TContainer>();
}

void TContainer::Add(const std::shared_ptr<TEntry>& e)
{
    std::lock_guard lock(FLock);
    FEntries.push_back(e);
}

void TContainer::AddBeforeBuild(const std::shared_ptr<TEntry>& e)
{
    std::lock_guard lock(FLock);
    // Classes are refused once the container is built; RegisterInstance goes through Add and is
    // not.
    if (FBuilt) {
        throw EVarnError(
            QStringLiteral("Der Dienstcontainer ist bereits aufgebaut; %1 kann nicht mehr registriert werden.")
                .arg(TypeName(e->Interface)));
    }
    FEntries.push_back(e);
}

void TContainer::Retarget(const std::shared_ptr<TEntry>& e, std::type_index aInterface, const QString& aName)
{
    std::lock_guard lock(FLock);
    e->Interface = aInterface;
    e->Name = aName;
}

void TContainer::Build()
{
    std::lock_guard lock(FLock);
    FBuilt = true;
}

bool TContainer::IsBuilt() const
{
    std::lock_guard lock(FLock);
    return FBuilt;
}

std::shared_ptr<TContainer::TEntry> TContainer::Find(std::type_index aInterface, const QString& aName) const
{
    std::lock_guard lock(FLock);
    std::shared_ptr<TEntry> named;
    std::shared_ptr<TEntry> byDefault;
    std::shared_ptr<TEntry> unnamed;
    std::shared_ptr<TEntry> only;
    int count = 0;
    // A later registration of the same service replaces an earlier one.
    for (const auto& e : FEntries) {
        if (e->Interface != aInterface)
            continue;
        only = e;
        ++count;
        if (!aName.isEmpty()) {
            if (e->Name == aName)
                named = e;
            continue;
        }
        if (e->Default)
            byDefault = e;
        if (e->Name.isEmpty())
            unnamed = e;
    }
    if (!aName.isEmpty())
        return named;
    if (byDefault)
        return byDefault;
    if (unnamed)
        return unnamed;
    // A single registration serves unnamed requests too.
    return count == 1 ? only : nullptr;
}

std::shared_ptr<void> TContainer::ResolveRaw(std::type_index aInterface, const QString& aName)
{
    if (!IsBuilt())
        throw EVarnError(QStringLiteral("Der Dienstcontainer ist noch nicht aufgebaut."));
    const std::shared_ptr<TEntry> e = Find(aInterface, aName);
    if (!e) {
        throw EVarnError(
            QStringLiteral("Kein Dienst registriert für %1%2")
                .arg(TypeName(aInterface), aName.isEmpty() ? QString() : QStringLiteral(" (\"%1\")").arg(aName)));
    }
    // Not shared: every request makes a new object and takes no entry lock.
    if (!e->Shared)
        return e->Factory();

    // The recursive lock lets a factory on this thread come back to this entry and hit the
    // Constructing check instead of deadlocking. Other threads wait until the instance exists.
    std::lock_guard lock(e->Lock);
    if (e->Instance)
        return e->Instance;
    if (e->Constructing)
        throw EVarnError(QStringLiteral("Zirkuläre Abhängigkeit beim Erzeugen von %1").arg(TypeName(aInterface)));
    e->Constructing = true;
    try {
        e->Instance = e->Factory();
    } catch (...) {
        // Cleared on failure so that a later request can try to construct it again.
        e->Constructing = false;
        throw;
    }
    e->Constructing = false;
    return e->Instance;
}
