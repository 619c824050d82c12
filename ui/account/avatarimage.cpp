/*
 * Checks a picked avatar file by name, media type and size, and turns its bytes into a small
 * picture for storage. check and the name helpers work from the file name alone; process decodes
 * the bytes, shrinks them through scaledSize and encodes them with the local encode helper, trying
 * WebP first and JPEG second. Inside, a failed encoding is an empty byte array, which process
 * turns into TavroError.
 */
#include "avatarimage.h"

#include "tavroerror.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QStringList>
#include <cmath>

namespace AvatarImage {

namespace {

QByteArray encode(const QImage &image, const QByteArray &format)
{
    // An empty result means the running Qt has no writer for this format; process relies on that
    // emptiness to fall back to JPEG.
    if (!QImageWriter::supportedImageFormats().contains(format))
        return {};
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(Quality);
    if (!writer.write(image))
        return {};
    return data;
}

} // namespace

Verdict check(const QString &fileName, const QString &mediaType, qint64 size)
{
    static const QStringList extensions{QStringLiteral(".jpg"), QStringLiteral(".jpeg"),
                                        QStringLiteral(".png"), QStringLiteral(".webp")};
    static const QStringList types{QStringLiteral("image/jpeg"), QStringLiteral("image/png"),
                                   QStringLiteral("image/webp")};
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // Only the text from the last dot counts, lowercased: "Photo.JPG" gives ".jpg", and a name
    // with no dot gives an empty string that never matches.
    const QString extension = dot < 0 ? QString() : fileName.mid(dot).toLower();
    if (!extensions.contains(extension) && !types.contains(mediaType.toLower()))
        return Verdict::UnsupportedFormat;
    // Format is judged before size, so an oversized file in an unsupported format reports
    // UnsupportedFormat.
    if (size > MaxFileBytes)
        return Verdict::TooLarge;
    return Verdict::Accepted;
}

QString maxSizeText()
{
    // 5242880 / 1048576 rounds to 5, giving "5MB".
    return QString::number(std::lround(double(MaxFileBytes) / (1024 * 1024))) +
           QStringLiteral("MB");
}

QString fileNameOf(const QString &path)
{
    const qsizetype slash =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    // With no separator, slash is -1 and the whole path is kept; a trailing separator leaves an
    // empty name.
    const QString name = path.mid(slash + 1);
    return name.isEmpty() ? QStringLiteral("avatar.jpg") : name;
}

QString mediaTypeOf(const QString &fileName)
{
    const QString lower = fileName.toLower();
    if (lower.endsWith(QLatin1String(".png")))
        return QStringLiteral("image/png");
    if (lower.endsWith(QLatin1String(".webp")))
        return QStringLiteral("image/webp");
    return QStringLiteral("image/jpeg");
}

QSize scaledSize(const QSize &original)
{
    const int longer = std::max(original.width(), original.height());
    if (longer <= 0)
        return {};
    // Example: 2048×1024 gives factor 0.25 and 512×256; 300×200 keeps factor 1.
    const double factor = std::min(1.0, double(MaxSide) / longer);
    // The floor of 1 keeps a 4000×3 picture from rounding its short side, 0.384, down to 0.
    return {std::max(1, int(std::lround(original.width() * factor))),
            std::max(1, int(std::lround(original.height() * factor)))};
}

Encoded process(const QByteArray &bytes)
{
    const QImage decoded = QImage::fromData(bytes);
    if (decoded.isNull() || decoded.width() <= 0 || decoded.height() <= 0)
        throw TavroError(QStringLiteral("The image could not be decoded"));
    const QSize size = scaledSize(decoded.size());
    const QImage scaled = size == decoded.size() ? decoded
                                                 : decoded.scaled(size, Qt::IgnoreAspectRatio,
                                                                  Qt::SmoothTransformation);
    Encoded result;
    result.size = scaled.size();
    result.data = encode(scaled, "webp");
    if (!result.data.isEmpty()) {
        result.extension = QStringLiteral("webp");
        result.contentType = QStringLiteral("image/webp");
        return result;
    }
    // JPEG has no transparency; what was transparent becomes black, as on a canvas.
    result.data = encode(scaled.convertToFormat(QImage::Format_RGB32), "jpeg");
    if (result.data.isEmpty())
        throw TavroError(QStringLiteral("The image could not be encoded"));
    result.extension = QStringLiteral("jpg");
    result.contentType = QStringLiteral("image/jpeg");
    return result;
}

} // namespace AvatarImage
