// The window's progress bars (downloads, loading, installs) in both appearances: green fills as
// far as the value goes and the track shows the rest. The style's own bar filled with its
// palette's dark shade, darker than its track in the dark appearance, so that an empty download
// looked finished.
#include "OffscreenApplication.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

TEST(ThemedProgressBar, FillsGreenAsFarAsItsValueInBothAppearances) {
    viewtests::application();
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(QByteArray("import QtQuick\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\n"
                                     "Window { width: 300; height: 40; visible: true; color: Theme.detailBackground\n"
                                     "  Component.onCompleted: Theme.dark = ") +
                              (dark ? "true" : "false") +
                              "\n  ThemedProgressBar { objectName: \"bar\"; x: 20; y: 17; width: 260; from: 0; to: 1 } }",
                          QUrl("qrc:/brindle/qml/ProgressBarTest.qml"));
        std::unique_ptr<QObject> root(component.create());
        ASSERT_TRUE(root) << component.errorString().toStdString();
        auto* window = qobject_cast<QQuickWindow*>(root.get());
        auto* bar = window->findChild<QQuickItem*>("bar");
        ASSERT_NE(bar, nullptr);
        auto colourAt = [&](double value, double share) {
            bar->setProperty("value", value);
            for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            const QImage image = window->grabWindow();
            const QPointF p = bar->mapToScene(QPointF(share * bar->width(), bar->height() / 2));
            return image.pixelColor(int(p.x()), int(p.y()));
        };
        const QColor brandGreen = dark ? QColor(79, 184, 146) : QColor(43, 122, 94);
        const QColor emptyTrack = colourAt(0.0, 0.5);
        EXPECT_NE(emptyTrack, brandGreen) << "an empty bar shows no fill";
        EXPECT_EQ(colourAt(0.0, 0.1), emptyTrack);
        EXPECT_EQ(colourAt(0.5, 0.25), brandGreen);
        EXPECT_EQ(colourAt(0.5, 0.75), emptyTrack);
        EXPECT_EQ(colourAt(1.0, 0.9), brandGreen);
    }
}
