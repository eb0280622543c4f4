// The keyboard's focus ring around a control filled with the same green (the welcome page's
// Download button, Import, Resume): the ring lay against the fill, so that the focused button looked
// like any other. A line of the page's colour now parts them, in both appearances.
#include "OffscreenApplication.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

TEST(FocusRing, StandsApartFromAGreenControlInBothAppearances) {
    viewtests::application();
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(QByteArray("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Window\nimport \"qrc:/brindle/qml\"\n"
                                     "Window { width: 300; height: 80; visible: true; color: Theme.detailBackground\n"
                                     "  Component.onCompleted: { Theme.dark = ") +
                              (dark ? "true" : "false") +
                              "; button.forceActiveFocus(Qt.TabFocusReason) }\n"
                              "  Button { id: button; objectName: \"button\"; x: 40; y: 20; width: 200; height: 40\n"
                              "    background: Rectangle { radius: 8; color: Theme.brandGreen }\n"
                              "    FocusRing {} } }",
                          QUrl("qrc:/brindle/qml/FocusRingTest.qml"));
        std::unique_ptr<QObject> root(component.create());
        ASSERT_TRUE(root) << component.errorString().toStdString();
        auto* window = qobject_cast<QQuickWindow*>(root.get());
        auto* button = window->findChild<QQuickItem*>("button");
        ASSERT_NE(button, nullptr);
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_TRUE(button->property("visualFocus").toBool());
        const QImage image = window->grabWindow();
        const QColor fill = image.pixelColor(int(button->x() + 100), int(button->y() + 20));
        // From the button's fill outwards along its middle: some pixel between the fill and the
        // ring is far from the green, and the ring itself is green again.
        const int y = int(button->y() + 20), edge = int(button->x() + button->width());
        auto far = [&](const QColor& c) {
            return std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) + std::abs(c.blue() - fill.blue()) > 120;
        };
        int parted = -1, ringAgain = -1;
        for (int x = edge - 1; x <= edge + 4; ++x) {
            const QColor c = image.pixelColor(x, y);
            if (parted < 0 && far(c)) parted = x;
            else if (parted >= 0 && ringAgain < 0 && !far(c)) ringAgain = x;
        }
        EXPECT_GE(parted, edge - 1) << "nothing parts the ring from the fill";
        EXPECT_GT(ringAgain, parted) << "no ring outside the line";
    }
}
