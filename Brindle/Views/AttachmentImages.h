#pragma once

// The "image://attachments/..." thumbnails of the window: the image waiting in the composer
// ("pending/<n>") and the image a sent message carries ("message/<id>"), decoded from the JPEG
// bytes the chat keeps. Asked on the window's thread; the images are at most 1024 pixels.

#include <QQuickImageProvider>

namespace brindle {

class ChatViewModel;

class AttachmentImageProvider : public QQuickImageProvider {
public:
    explicit AttachmentImageProvider(const ChatViewModel& chat) : QQuickImageProvider(QQuickImageProvider::Image), chat_(chat) {}

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

private:
    const ChatViewModel& chat_;
};

} // namespace brindle
