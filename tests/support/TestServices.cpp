#include "support/TestSupport.h"

#include "engine/uConsoleBatch.h"
#include "engine/uEngineRegistration.h"
#include "engine/uInterfaces.h"
#include "engine/uTexte.h"
#include "platform/uContainer.h"
#include "server/uServerRegistration.h"

namespace {

// The window layer's sinks as they are before the main window binds them: they take
// everything and show nothing.
class TQuietLogger : public ILogger {
public:
    void EnableLogging(bool /*aEnabled*/) override {}
    void Init(QObject* /*aOutput*/) override {}
    void OverwriteLastLine(const QString& /*aLogtext*/) override {}
    void Write(const QString& /*aLogtext*/) override {}
};

} // namespace

void RegisterTestServices(TContainer& aContainer)
{
    RegisterEngineServices(aContainer);
    RegisterServerServices(aContainer);
    aContainer.RegisterType<TQuietLogger>().Implements<ILogger>().AsSingleton();
    RegisterQuietWindowSinks(aContainer);
}
