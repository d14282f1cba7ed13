// The demo's preparation as scripts/run uses it: the window's start copies the
// installations afresh but keeps the demo's settings; a batch run only writes the
// configuration beside the program.

#include "support/TestSupport.h"

#include "engine/uInterfaces.h"
#include "platform/uContainer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

const QString cKey = QStringLiteral("Software\\Tarvik\\VarnUpdateAll");

class DemoSetupTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        FBuild = FTemp.File(QStringLiteral("build"));
        FDemo = FTemp.File(QStringLiteral("demo"));
    }
    void DemoSetup(const QStringList& aOptions = {})
    {
        QProcess setup;
        setup.start(QStringLiteral(VARN_SOURCE_DIR "/scripts/demo-setup"), aOptions + QStringList{FBuild, FDemo});
        ASSERT_TRUE(setup.waitForFinished(60000));
        ASSERT_EQ(setup.exitCode(), 0) << setup.readAllStandardError().toStdString();
    }
    // The demo's settings store, read and written through the program's registry service.
    std::shared_ptr<IRegistryFunctions> DemoRegistry()
    {
        qputenv("VARNUPDATEALL_REGISTRY", QFile::encodeName(FDemo + QStringLiteral("/registry.ini")));
        return TServiceLocator::GetService<IRegistryFunctions>();
    }

    QString FBuild;
    QString FDemo;
};

TEST_F(DemoSetupTest, EachStartOfTheWindowCopiesTheInstallationsAfreshAndKeepsTheSettings)
{
    DemoSetup();
    // What the first start leaves behind: a changed installation, the date of the start
    // and a root folder the user chose.
    WriteAll(FDemo + QStringLiteral("/installations/Nord-Ost-Bahn/version.txt"), "03\r\n");
    DemoRegistry()->WriteStringValue(cKey, QStringLiteral("LastRunDate"), QStringLiteral("14.12.2026 09:00:00"));
    DemoRegistry()->WriteStringValue(cKey, QStringLiteral("RootDir"), QStringLiteral("/anderswo"));

    DemoSetup();

    EXPECT_EQ(ReadAll(FDemo + QStringLiteral("/installations/Nord-Ost-Bahn/version.txt")), QByteArray("01\r\n"));
    EXPECT_EQ(DemoRegistry()->ReadStringValue(cKey, QStringLiteral("LastRunDate")),
              QStringLiteral("14.12.2026 09:00:00"));
    EXPECT_EQ(DemoRegistry()->ReadStringValue(cKey, QStringLiteral("RootDir")), QStringLiteral("/anderswo"));
}

TEST_F(DemoSetupTest, ABatchRunOnlyWritesTheConfigurationAndTheNextStartPresetsTheRootFolder)
{
    DemoSetup({QStringLiteral("--config-only")});
    EXPECT_EQ(ReadAll(FBuild + QStringLiteral("/VarnUpdateAll.cfg")),
              QByteArray("LocalURL=" VARN_SOURCE_DIR "/demo/server\r\n"));
    EXPECT_FALSE(QFileInfo::exists(FDemo + QStringLiteral("/installations")));
    EXPECT_FALSE(QFileInfo::exists(FDemo + QStringLiteral("/registry.ini")));

    // A batch run's program writes its version values into the demo's store.
    DemoRegistry()->WriteStringValue(cKey, QStringLiteral("Version"), QStringLiteral("1.6.0"));
    DemoSetup();
    EXPECT_EQ(DemoRegistry()->ReadStringValue(cKey, QStringLiteral("RootDir")),
              QDir(FDemo).canonicalPath() + QStringLiteral("/installations"));
    EXPECT_TRUE(QFileInfo(FDemo + QStringLiteral("/installations/Hafen Emden")).isDir());
}

} // namespace
