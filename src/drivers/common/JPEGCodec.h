// JPEG decoding and encoding through libjpeg-turbo: decoding through its libjpeg API, whose warnings decide
// what a picture is; encoding through TurboJPEG. One codec object owns its handles; not shared between threads.
//
// A picture is a JPEG that has come whole and that the decoder shows: stray bytes it skips before a marker
// (with a warning; after a scan no more than cameras pad with), a picture without Huffman tables (the
// standard ones then serve) and a single scan whose data is whole but whose end marker is missing are
// pictures; a picture cut off before its end, or whose data the decoder finds damaged, or whose scan leaves
// more over than padding, is none. Every decode here keeps that rule, and reads each picture as a decoder
// made for it would: nothing of the picture before carries over.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class cJPEGCodec
{
public:
    // Pictures beyond 8K UHD (7680 x 4320, either way round) are refused from the header, before any
    // pixel memory is taken: this bounds what a hostile stream can make us allocate.
    static constexpr int kMaxSide = 7680;
    static constexpr qint64 kMaxPixels = qint64(7680) * 4320;
    // Nor is a side below 2 pixels taken: no camera sends such a picture but by fault (4:2:0 colour, which
    // nearly every camera sends and the movies are written in, has no sample for less than 2 x 2).
    static constexpr int kMinSide = 2;

    // The most stray bytes a scan may leave before the marker after it: what cameras pad a picture with
    // before its end marker (zeros to an alignment; FF fill is never counted). A scan of noise under a good
    // header leaves hundreds or thousands; an encoder none.
    static constexpr int kMostPadding = 64;

    // Why the last Size, Decode or DecodeInto refused a picture.
    enum class Refusal { None, NotJPEG, TooSmall, TooLarge, NoRGB };

    // The sizes of picture taken from any camera, whatever brings it: TooSmall, TooLarge or None.
    static Refusal SizeRefusal(int width, int height);

    cJPEGCodec();
    ~cJPEGCodec();
    cJPEGCodec(const cJPEGCodec&) = delete;
    cJPEGCodec& operator=(const cJPEGCodec&) = delete;

    // Decodes JPEG bytes into an RGB888 picture. A null picture when the bytes are no picture (above). When *reuse holds a picture of the same size that
    // nobody else shares, its pixels are overwritten instead of allocating a new picture.
    QImage Decode(QByteArrayView jpeg, QImage* reuse = nullptr);

    // As Decode, but never into more than maxPixels: a picture whose header claims more is decoded scaled
    // down (by the largest of the decoder's factors, 1/8 at least, that brings it within), and refused
    // (null, TooLarge) when even the smallest does not.
    QImage DecodeWithin(QByteArrayView jpeg, uint64_t maxPixels, QImage* reuse = nullptr);

    // The picture's size from the JPEG header; false when the bytes are no JPEG, its size is not taken
    // (SizeRefusal) or its colour space cannot become RGB (CMYK, YCCK).
    bool Size(QByteArrayView jpeg, int& width, int& height);
    // Decodes into caller-owned packed RGB rows of the given pitch (room for the whole picture is the
    // caller's); false when the bytes are no picture (the rows may then hold part of one).
    bool DecodeInto(QByteArrayView jpeg, unsigned char* rgb, int pitch);
    // The same for bytes whose header Size has read already (width, height: its result): the header is not
    // read a second time. Rows beyond the given size are never written.
    bool DecodeInto(QByteArrayView jpeg, unsigned char* rgb, int pitch, int width, int height);
    // As DecodeInto, but the rows are written only once the bytes have decoded whole: nothing is written for
    // bytes that are no picture (false). Nothing (not even a verdict) for a layout this way does not take
    // (only baseline 4:2:0 YCbCr of at least 16x16): the caller decodes such a picture another way.
    // beforeRows, when given, is called with rgb just before the first row is written, and only then.
    std::optional<bool> DecodeWhole(QByteArrayView jpeg, unsigned char* rgb, int pitch, int width, int height,
                                    void (*beforeRows)(unsigned char* rgb) = nullptr);
    Refusal LastRefusal() const { return refusal_; }
    // Whether the bytes are a picture, from a decode at the smallest scale (the entropy decoding is whole, the
    // pixels 1/64): the verdict for a frame nobody wants the pixels of.
    bool IsPicture(QByteArrayView jpeg);

    // Encodes a picture at quality 0..100; empty on failure.
    QByteArray Encode(const QImage& picture, int quality);

private:
    struct HandleDeleter
    {
        void operator()(void* handle) const;
    };
    using Handle = std::unique_ptr<void, HandleDeleter>;

    struct Decompressor;
    std::unique_ptr<Decompressor> decompressor_; // libjpeg's, made at the first decode
    std::vector<unsigned char> scratch_;         // IsPicture's rows
    std::vector<unsigned char> planes_;          // DecodeWhole's decoded planes and chroma rows
    Decompressor& decompressor();

    Handle encoder_;
    Refusal refusal_ = Refusal::None;
};
