#include <QCoreApplication>
#include <QLocale>

#include <ctime>

#include <gtest/gtest.h>

// The main function of the test binaries without windows (platform, engine, server).
int main(int argc, char** argv)
{
    // Tests run in UTC and with the German locale, wherever they run.
    qputenv("TZ", "UTC");
    tzset();
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
