#include "ui/uWindowThreads.h"

#include <QApplication>
#include <QLocale>

#include <ctime>

#include <gtest/gtest.h>

// The main function of the test binaries with windows and bound controls.
int main(int argc, char** argv)
{
    // Tests run in UTC, without a display and with the German locale, wherever they run.
    qputenv("TZ", "UTC");
    tzset();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QApplication app(argc, argv);
    // The window's hand-over of calls from workers, as the window installs it.
    const TWindowUiThreadScope uiThread(app);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
