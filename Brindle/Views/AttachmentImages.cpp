// The chat's headers come before Qt's, whose "emit" keyword would clash with the engine's.
#include "Views/ChatViewModel.h"

#include "Views/AttachmentImages.h"

#include <QImage>

namespace brindle {

QImage AttachmentImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    QImage image;
    if (auto bytes = chat_.attachmentImage(id); bytes && !bytes->empty())
        image.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), int(bytes->size()), "JPEG");
    if (!image.isNull() && requestedSize.isValid() && !requestedSize.isEmpty())
        image = image.scaled(requestedSize.boundedTo(image.size()), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (size) *size = image.size();
    return image;
}

} // namespace brindle
