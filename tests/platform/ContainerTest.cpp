/*
 * Tests a dependency container and its service locator. Types are registered against an interface
 * with an optional name and can be shared, made new on each request, given injected fields, given
 * factory fields or given a set-up method. Build then closes class registration, and requests are
 * served through TServiceLocator or through Resolve. Each fixture test resets the global container
 * before and after it runs. Two tests use a local TContainer to show that injection resolves in
 * the container that registered the type.
 */
#include "platform/uContainer.h"
#include "support/TestSupport.h"

#include <QThread>
#include <atomic>

namespace {

class IProbe {
public:
    virtual ~IProbe() = default;
    virtual int Id() = 0;
};

class IHolder {
public:
    virtual ~IHolder() = default;
    virtual std::shared_ptr<IProbe> Probe() = 0;
    virtual bool SawFieldInConstructor() = 0;
};

// Both probe types share this counter and it is never reset, so ids keep growing across tests; the
// tests therefore compare pointers, not ids.
std::atomic<int> gCounter{0};

class TProbe : public IProbe {
public:
    TProbe() : FId(++gCounter) {}
    int Id() override { return FId; }

private:
    int FId;
};

class TSlowProbe : public IProbe {
public:
    // The 20 ms sleep widens the window in which several threads can request the shared instance
    // before its first construction finishes.
    TSlowProbe() : FId(++gCounter) { QThread::msleep(20); }
    int Id() override { return FId; }

private:
    int FId;
};

class THolder : public IHolder {
public:
    // FProbe is still a default-constructed null here, so the captured flag lets a test show that
    // the container sets the field only after construction.
    THolder() : FSawField(FProbe != nullptr) {}
    std::shared_ptr<IProbe> Probe() override { return FProbe; }
    bool SawFieldInConstructor() override { return FSawField; }
    // Public so that the member pointer &THolder::FProbe can be passed to Inject.
    std::shared_ptr<IProbe> FProbe;

private:
    bool FSawField;
};

// A shared service whose constructor asks the locator for another service.
class IOuter {
public:
    virtual ~IOuter() = default;
    virtual std::shared_ptr<IHolder> Inner() = 0;
};
class TOuter : public IOuter {
public:
    // Asks the global locator while it is being built, so resolving TOuter requires a nested
    // request to succeed inside the first one.
    TOuter() : FInner(TServiceLocator::GetService<IHolder>()) {}
    std::shared_ptr<IHolder> Inner() override { return FInner; }

private:
    std::shared_ptr<IHolder> FInner;
};

// Makes probes as it goes.
class TProbeMaker {
public:
    // Each call of a factory field resolves again: FProbes is bound to the unnamed new-per-request
    // registration, and FSharedProbes to the shared one named "Shared".
    TServiceFactory<IProbe> FProbes;
    TServiceFactory<IProbe> FSharedProbes;
};

// Set up from its injected field.
class TSetUp {
public:
    void Init()
    {
        // Records whether injection had already happened when Init ran; FInits lets a test require
        // exactly one call.
        FSawProbeAtInit = FProbe != nullptr;
        ++FInits;
    }
    std::shared_ptr<IProbe> FProbe;
    bool FSawProbeAtInit = false;
    int FInits = 0;
};

// Two shared services that need each other: the chooser takes its partner only when
// it asks for it.
class TPartner;
class TChooser {
public:
    // A factory instead of a shared_ptr lets both shared services be built first. The chooser gets
    // its partner only when it calls FPartner, while the partner gets the chooser injected
    // directly.
    TServiceFactory<TPartner> FPartner;
};
class TPartner {
public:
    std::shared_ptr<TChooser> FChooser;
};

class ContainerTest : public ::testing::Test {
protected:
    // Resetting on both sides keeps the registrations and built state of the global container from
    // carrying into the next test.
    void SetUp() override { TContainer::ResetInstance(); }
    void TearDown() override { TContainer::ResetInstance(); }
    TContainer& C() { return TContainer::Instance(); }
};

} // namespace

TEST_F(ContainerTest, SharedAndNewLifetimesByName)
{
    C().RegisterType<TProbe>().Implements<IProbe>(QStringLiteral("Shared")).AsSingleton();
    C().RegisterType<TProbe>().Implements<IProbe>(QStringLiteral("New"));
    C().Build();
    EXPECT_EQ(TServiceLocator::GetService<IProbe>(QStringLiteral("Shared")),
              TServiceLocator::GetService<IProbe>(QStringLiteral("Shared")));
    // Without AsSingleton each request constructs a fresh object, so the two pointers differ.
    EXPECT_NE(TServiceLocator::GetService<IProbe>(QStringLiteral("New")),
              TServiceLocator::GetService<IProbe>(QStringLiteral("New")));
    // Two named registrations without a default: an unnamed request finds none.
    EXPECT_THROW(TServiceLocator::GetService<IProbe>(), EVarnError);
}

TEST_F(ContainerTest, DefaultServesUnnamedRequests)
{
    C().RegisterType<TProbe>().Implements<IProbe>(QStringLiteral("ListView")).AsSingleton().AsDefault();
    C().RegisterType<TProbe>().Implements<IProbe>(QStringLiteral("Other")).AsSingleton();
    C().Build();
    EXPECT_EQ(TServiceLocator::GetService<IProbe>(), TServiceLocator::GetService<IProbe>(QStringLiteral("ListView")));
}

TEST_F(ContainerTest, FieldsAreInjectedAfterTheConstructorWithTheSharedInstance)
{
    C().RegisterType<TProbe>().Implements<IProbe>(QStringLiteral("ListView")).AsSingleton();
    // THolder has no AsSingleton, so each request makes a new holder, yet every holder receives
    // the same shared "ListView" probe.
    C().RegisterType<THolder>().Implements<IHolder>().Inject(&THolder::FProbe, QStringLiteral("ListView"));
    C().Build();
    auto a = TServiceLocator::GetService<IHolder>();
    auto b = TServiceLocator::GetService<IHolder>();
    EXPECT_NE(a, b);
    ASSERT_TRUE(a->Probe());
    EXPECT_FALSE(a->SawFieldInConstructor());
    EXPECT_EQ(a->Probe(), b->Probe());
    EXPECT_EQ(a->Probe(), TServiceLocator::GetService<IProbe>(QStringLiteral("ListView")));
}

TEST_F(ContainerTest, ConstructorMayAskTheLocator)
{
    C().RegisterType<TProbe>().Implements<IProbe>().AsSingleton();
    C().RegisterType<THolder>().Implements<IHolder>().Inject(&THolder::FProbe);
    C().RegisterType<TOuter>().Implements<IOuter>().AsSingleton();
    C().Build();
    auto outer = TServiceLocator::GetService<IOuter>();
    ASSERT_TRUE(outer->Inner());
    EXPECT_EQ(outer->Inner()->Probe(), TServiceLocator::GetService<IProbe>());
}

TEST_F(ContainerTest, RequestsBeforeBuildOrForUnknownServicesFail)
{
    C().RegisterType<TProbe>().Implements<IProbe>();
    // Before Build a request throws even though a matching type is registered.
    EXPECT_THROW(TServiceLocator::GetService<IProbe>(), EVarnError);
    C().Build();
    EXPECT_NO_THROW(TServiceLocator::GetService<IProbe>());
    EXPECT_THROW(TServiceLocator::GetService<IHolder>(), EVarnError);
}

TEST_F(ContainerTest, SharedInstanceIsBuiltOnceAcrossThreads)
{
    C().RegisterType<TSlowProbe>().Implements<IProbe>().AsSingleton();
    C().Build();
    std::vector<std::shared_ptr<IProbe>> seen(8);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(QThread::create([&seen, i] { seen[i] = TServiceLocator::GetService<IProbe>(); }));
    for (auto& t : threads)
        t->start();
    for (auto& t : threads)
        t->wait();
    for (const auto& s : seen)
        EXPECT_EQ(s, seen[0]);
}

TEST_F(ContainerTest, InjectionResolvesInTheRegisteringContainer)
{
    // The global container stays empty and unbuilt.
    TContainer own;
    own.RegisterType<TProbe>().Implements<IProbe>().AsSingleton();
    own.RegisterType<THolder>().Implements<IHolder>().Inject(&THolder::FProbe);
    own.Build();
    const auto holder = own.Resolve<IHolder>();
    EXPECT_EQ(holder->Probe(), own.Resolve<IProbe>());
}

TEST_F(ContainerTest, ErrorsNameTheServiceAsWritten)
{
    C().Build();
    try {
        TServiceLocator::GetService<IHolder>(QStringLiteral("ListView"));
        FAIL() << "an unknown service was served";
    } catch (const EVarnError& e) {
        // The message must show the interface name followed by the requested name in quotes,
        // exactly as it was asked for.
        EXPECT_TRUE(e.Message().contains(QStringLiteral("IHolder (\"ListView\")"))) << e.Message().toStdString();
    }
}

TEST_F(ContainerTest, BuildClosesTheRegistrationOfClassesButNotOfObjects)
{
    C().RegisterType<TProbe>().Implements<IProbe>().AsSingleton();
    C().Build();
    const auto before = TServiceLocator::GetService<IProbe>();
    try {
        // Class registration throws once Build has run, and the shared instance made before stays
        // the one served.
        C().RegisterType<TProbe>().Implements<IProbe>();
        FAIL() << "a class was registered after Build";
    } catch (const EVarnError& e) {
        EXPECT_TRUE(e.Message().contains(QStringLiteral("TProbe kann nicht mehr registriert werden")))
            << e.Message().toStdString();
    }
    EXPECT_EQ(TServiceLocator::GetService<IProbe>(), before);

    // An object registered later replaces the service for later requests.
    const auto replacement = std::make_shared<TProbe>();
    // Object registration is still allowed after Build, and the new object replaces the earlier
    // service for all later requests.
    C().RegisterInstance<IProbe>(replacement);
    EXPECT_EQ(TServiceLocator::GetService<IProbe>(), replacement);
}

TEST_F(ContainerTest, AFactoryFieldResolvesAtEachCallInTheRegisteringContainer)
{
    // The global container stays empty and unbuilt.
    TContainer own;
    own.RegisterType<TProbe>().Implements<IProbe>();
    own.RegisterType<TProbe>().Implements<IProbe>(QStringLiteral("Shared")).AsSingleton();
    own.RegisterType<TProbeMaker>()
        .InjectFactory(&TProbeMaker::FProbes)
        .InjectFactory(&TProbeMaker::FSharedProbes, QStringLiteral("Shared"));
    own.Build();
    const auto maker = own.Resolve<TProbeMaker>();
    EXPECT_NE(maker->FProbes(), maker->FProbes());
    // A shared registration reached through the factory gives the same instance as a direct
    // Resolve with that name.
    EXPECT_EQ(maker->FSharedProbes(), own.Resolve<IProbe>(QStringLiteral("Shared")));

    // An object registered after the maker was made serves its later calls.
    const auto replacement = std::make_shared<TProbe>();
    own.RegisterInstance<IProbe>(replacement, QStringLiteral("Shared"));
    // Because the factory resolves at call time, the maker made earlier returns the replacement
    // registered afterwards.
    EXPECT_EQ(maker->FSharedProbes(), replacement);
}

TEST_F(ContainerTest, TheSetUpRunsOnceAfterEveryFieldIsInjected)
{
    C().RegisterType<TProbe>().Implements<IProbe>().AsSingleton();
    // Named before the field: it runs after it all the same.
    C().RegisterType<TSetUp>().InitializeWith(&TSetUp::Init).Inject(&TSetUp::FProbe);
    C().Build();
    const auto setUp = C().Resolve<TSetUp>();
    EXPECT_TRUE(setUp->FSawProbeAtInit);
    EXPECT_EQ(setUp->FInits, 1);
}

TEST_F(ContainerTest, SharedServicesThatNeedEachOtherMeetThroughAFactory)
{
    C().RegisterType<TChooser>().AsSingleton().InjectFactory(&TChooser::FPartner);
    C().RegisterType<TPartner>().AsSingleton().Inject(&TPartner::FChooser);
    C().Build();
    const auto chooser = C().Resolve<TChooser>();
    const auto partner = chooser->FPartner();
    // The partner's injected chooser is the same shared instance that the test resolved.
    EXPECT_EQ(partner->FChooser, chooser);
    EXPECT_EQ(chooser->FPartner(), partner);
    partner->FChooser.reset();
}
