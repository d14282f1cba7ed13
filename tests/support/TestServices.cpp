#include "support/TestSupport.h"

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

class TQuietShowProgress : public IShowProgress {
public:
    void Actualize(int /*aValue*/) override {}
    void Hide() override {}
    void Init(QObject* /*aApplication*/, QObject* /*aLabelProgress*/, QObject* /*aProgressBar*/) override {}
    void Reset(int /*aMaxValue*/) override {}
};

class TQuietMenuItems : public IMenuItems {
public:
    void AddSubItemToProtokollMenuItem(const QString& /*aProtokollFilename*/) override {}
    void AddSubItemToReadmeMenuItem(const QString& /*aReadmeFilename*/) override {}
    void Init(QObject* /*aProtokollMenuItem*/, QObject* /*aReadmeMenuItem*/) override {}
    void ResetSubmenus() override {}
};

class TQuietUpdateList : public IUpdateList {
public:
    void Append(const std::shared_ptr<IDataRecord>& /*aDataRecord*/) override {}
    void Clear() override {}
    void Init(QObject* /*aList*/, const std::shared_ptr<IGridColumnsPosition>& /*aGridColumnsPosition*/) override {}
    void Repaint(const IDataRecordList& /*aList*/) override {}
    void SetRow(const std::shared_ptr<IDataRecord>& /*aDataRecord*/) override {}
};

} // namespace

void RegisterTestServices(TContainer& aContainer)
{
    RegisterEngineServices(aContainer);
    RegisterServerServices(aContainer);
    aContainer.RegisterType<TQuietLogger>().Implements<ILogger>().AsSingleton();
    aContainer.RegisterType<TQuietShowProgress>().Implements<IShowProgress>().AsSingleton();
    aContainer.RegisterType<TQuietMenuItems>().Implements<IMenuItems>().AsSingleton();
    aContainer.RegisterType<TQuietUpdateList>().Implements<IUpdateList>(cServiceListView).AsSingleton().AsDefault();
}
