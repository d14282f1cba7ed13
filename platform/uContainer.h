#pragma once
// The service container: classes are registered for the interface they serve,
// optionally under a name, as one shared instance (built at the first request) or as
// a new object for every request. Injected fields are filled after the constructor
// has run; a service that an object makes as it goes, or chooses only later, is
// injected as a factory. Resolution is thread-safe and re-entrant.
//
// Services are injected: only the program's start (and the windows at their creation)
// ask the container itself, through the service locator.

#include "platform/uSysUtils.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <vector>

// Makes the service at each call (a new object, or the shared one), resolved then in
// the container that injected the factory.
template <class I>
using TServiceFactory = std::function<std::shared_ptr<I>()>;

class TContainer {
public:
    struct TEntry {
        std::type_index Interface = typeid(void);
        QString Name;
        bool Shared = false;
        bool Default = false;
        std::function<std::shared_ptr<void>()> Factory;
        std::shared_ptr<void> Instance;
        std::recursive_mutex Lock;
        bool Constructing = false;
    };

    template <class T>
    class TRegistration {
    public:
        TRegistration(TContainer& c, std::shared_ptr<TEntry> e) : FContainer(c), FEntry(std::move(e))
        {
            FInjectors = std::make_shared<std::vector<std::function<void(T&)>>>();
            FInitializers = std::make_shared<std::vector<void (T::*)()>>();
            SetFactory<T>();
        }

        // The interface the class serves, optionally under a service name.
        template <class I>
        TRegistration& Implements(const QString& aName = QString())
        {
            static_assert(std::is_base_of_v<I, T>, "the class must implement the interface");
            FContainer.Retarget(FEntry, typeid(I), aName);
            SetFactory<I>();
            return *this;
        }
        TRegistration& AsSingleton()
        {
            FEntry->Shared = true;
            return *this;
        }
        TRegistration& AsDefault()
        {
            FEntry->Default = true;
            return *this;
        }
        // A field filled after construction by resolving its interface (and name).
        template <class I>
        TRegistration& Inject(std::shared_ptr<I> T::*aField, const QString& aName = QString())
        {
            // Resolved in the container that holds this registration.
            TContainer* container = &FContainer;
            FInjectors->push_back([container, aField, aName](T& obj) { obj.*aField = container->Resolve<I>(aName); });
            return *this;
        }
        // A field that refers to a service without keeping it alive: for a service
        // that holds the object itself (the object would otherwise keep its holder
        // and so itself for ever).
        template <class I>
        TRegistration& Inject(std::weak_ptr<I> T::*aField, const QString& aName = QString())
        {
            TContainer* container = &FContainer;
            FInjectors->push_back([container, aField, aName](T& obj) { obj.*aField = container->Resolve<I>(aName); });
            return *this;
        }
        // A field that resolves its interface (and name) at each call, not now.
        template <class I>
        TRegistration& InjectFactory(TServiceFactory<I> T::*aField, const QString& aName = QString())
        {
            TContainer* container = &FContainer;
            FInjectors->push_back([container, aField, aName](T& obj) {
                obj.*aField = [container, aName] { return container->Resolve<I>(aName); };
            });
            return *this;
        }
        // A method run once every field is injected: the set-up that needs them.
        TRegistration& InitializeWith(void (T::*aMethod)())
        {
            FInitializers->push_back(aMethod);
            return *this;
        }

    private:
        template <class I>
        void SetFactory()
        {
            auto injectors = FInjectors;
            auto initializers = FInitializers;
            FEntry->Factory = [injectors, initializers]() -> std::shared_ptr<void> {
                auto obj = std::make_shared<T>();
                for (const auto& inject : *injectors)
                    inject(*obj);
                for (const auto initialize : *initializers)
                    ((*obj).*initialize)();
                return std::static_pointer_cast<void>(std::static_pointer_cast<I>(obj));
            };
        }

        TContainer& FContainer;
        std::shared_ptr<TEntry> FEntry;
        std::shared_ptr<std::vector<std::function<void(T&)>>> FInjectors;
        std::shared_ptr<std::vector<void (T::*)()>> FInitializers;
    };

    static TContainer& Instance();
    // Replaces the global container by an empty one (tests).
    static void ResetInstance();

    // Registers a class; refused once the container is built.
    template <class T>
    TRegistration<T> RegisterType()
    {
        auto e = std::make_shared<TEntry>();
        e->Interface = typeid(T);
        AddBeforeBuild(e);
        return TRegistration<T>(*this, e);
    }

    // Registers an existing object as a shared service. Unlike a class, an object may
    // also be registered after Build: it then replaces the service of the same
    // interface and name for every later request (tests put recording stand-ins in
    // this way); instances handed out before keep their service.
    template <class I>
    void RegisterInstance(std::shared_ptr<I> aInstance, const QString& aName = QString(), bool aDefault = false)
    {
        auto e = std::make_shared<TEntry>();
        e->Interface = typeid(I);
        e->Name = aName;
        e->Shared = true;
        e->Default = aDefault;
        e->Instance = std::static_pointer_cast<void>(aInstance);
        Add(e);
    }

    // Closes the registration of classes (a later RegisterType throws EVarnError);
    // requests are answered from then on.
    void Build();
    bool IsBuilt() const;

    template <class I>
    std::shared_ptr<I> Resolve(const QString& aName = QString())
    {
        return std::static_pointer_cast<I>(ResolveRaw(typeid(I), aName));
    }
    template <class I>
    bool IsRegistered(const QString& aName = QString()) const
    {
        return Find(typeid(I), aName) != nullptr;
    }

private:
    void Add(const std::shared_ptr<TEntry>& e);
    void AddBeforeBuild(const std::shared_ptr<TEntry>& e);
    void Retarget(const std::shared_ptr<TEntry>& e, std::type_index aInterface, const QString& aName);
    std::shared_ptr<TEntry> Find(std::type_index aInterface, const QString& aName) const;
    std::shared_ptr<void> ResolveRaw(std::type_index aInterface, const QString& aName);

    mutable std::mutex FLock;
    std::vector<std::shared_ptr<TEntry>> FEntries;
    bool FBuilt = false;
};

// The container of the program run, for the program's start and the windows' creation
// (and the tests); engine/ and server/ get their services injected.
class TServiceLocator {
public:
    template <class I>
    static std::shared_ptr<I> GetService(const QString& aName = QString())
    {
        return TContainer::Instance().Resolve<I>(aName);
    }
};
