/*
 * Finds the format and the sample data of a RIFF/WAVE file by walking its chunks. read checks the
 * RIFF and WAVE tags, then steps chunk by chunk from byte 12. A "fmt " chunk is decoded by
 * readFormat. The first "data" chunk after it ends the walk, giving its offset and the size of the
 * whole frames present. An unsupported format, a data chunk before the format, or no data chunk
 * gives nothing.
 */
#include "wavlayout.h"

#include <QtEndian>
#include <algorithm>

namespace {

bool readFormat(const char *p, qsizetype size, WavLayout &layout)
{
    if (size < 16)
        return false;
    quint16 tag = qFromLittleEndian<quint16>(p);
    // An extensible header carries the real format tag at body offset 24; a body shorter than 26
    // bytes keeps tag 0xFFFE and is refused below.
    if (tag == 0xFFFE && size >= 26) // extensible: the sub-format names the encoding
        tag = qFromLittleEndian<quint16>(p + 24);
    layout.channels = qFromLittleEndian<quint16>(p + 2);
    layout.sampleRate = int(qFromLittleEndian<quint32>(p + 4));
    layout.bits = qFromLittleEndian<quint16>(p + 14);
    if (tag == 1)
        layout.encoding = WavLayout::Encoding::Int;
    else if (tag == 3)
        layout.encoding = WavLayout::Encoding::Float;
    else
        return false;
    const int bits = layout.bits;
    const bool bitsOk = layout.encoding == WavLayout::Encoding::Int
                            ? (bits == 8 || bits == 16 || bits == 24 || bits == 32)
                            : (bits == 32 || bits == 64);
    return bitsOk && layout.channels >= 1 && layout.sampleRate >= 1;
}

} // namespace

std::optional<WavLayout> WavLayout::read(const QByteArray &bytes)
{
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return std::nullopt;
    WavLayout layout;
    bool haveFormat = false;
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const char *id = bytes.constData() + at;
        const qsizetype declared = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
        const qsizetype body = at + 8;
        // The size is clamped to the bytes actually present, so a truncated file still yields the
        // samples it has.
        const qsizetype size = std::min(declared, bytes.size() - body);
        if (std::equal(id, id + 4, "fmt ")) {
            if (!readFormat(bytes.constData() + body, size, layout))
                return std::nullopt;
            haveFormat = true;
        } else if (std::equal(id, id + 4, "data")) {
            if (!haveFormat)
                return std::nullopt;
            layout.dataOffset = body;
            // A partial trailing frame is dropped; for example, 16-bit stereo has 4-byte frames,
            // so 1003 bytes present give a dataSize of 1000.
            layout.dataSize = size - size % layout.frameBytes();
            return layout;
        }
        // The walk steps by the declared size, not the clamped one, so a chunk that runs past the
        // end of the bytes ends the loop.
        at = body + declared + (declared & 1); // chunks are padded to an even size
    }
    return std::nullopt;
}
