#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>

// What an avatar file must be, and the picture that is stored for it: small enough to
// load at once wherever the account shows, whatever the user picked.
namespace AvatarImage {

inline constexpr qint64 MaxFileBytes = 5 * 1024 * 1024;
inline constexpr int MaxSide = 512;
inline constexpr int Quality = 82;

enum class Verdict { Accepted, UnsupportedFormat, TooLarge };

// Either a known extension or a known media type is enough: some pickers give no type,
// and some files have no extension.
Verdict check(const QString &fileName, const QString &mediaType, qint64 size);
// The size limit as the user reads it: "5MB".
QString maxSizeText();

// The name after the last "/" or "\"; "avatar.jpg" when there is none.
QString fileNameOf(const QString &path);
// The media type a picked file is taken to have, from its extension.
QString mediaTypeOf(const QString &fileName);

// The longer side brought down to MaxSide, never enlarged; each side at least 1 pixel.
QSize scaledSize(const QSize &original);

struct Encoded
{
    QByteArray data;
    QString extension;   // "webp" or "jpg"
    QString contentType; // "image/webp" or "image/jpeg"
    QSize size;
};

// Decodes, scales and encodes as WebP, or as JPEG where WebP yields nothing. Throws
// TavroError when the bytes are no readable picture or nothing could be encoded.
Encoded process(const QByteArray &bytes);

} // namespace AvatarImage
