// JPEG decoding and encoding through libjpeg-turbo's TurboJPEG API. One codec object owns its handles;
// it is not shared between threads.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>

class cJPEGCodec
{
public:
    // Pictures above this many pixels are refused (bounds the memory a hostile stream can make us take).
    static constexpr qint64 kMaxPixels = 100'000'000;

    cJPEGCodec();
    ~cJPEGCodec();
    cJPEGCodec(const cJPEGCodec&) = delete;
    cJPEGCodec& operator=(const cJPEGCodec&) = delete;

    // Decodes JPEG bytes into an RGB888 picture; damaged data is accepted as far as the decoder gets.
    // A null picture when the bytes are no JPEG. When *reuse holds a picture of the same size that
    // nobody else shares, its pixels are overwritten instead of allocating a new picture.
    QImage Decode(QByteArrayView jpeg, QImage* reuse = nullptr);

    // The picture's size from the JPEG header; false when the bytes are no JPEG or the picture is too big.
    bool Size(QByteArrayView jpeg, int& width, int& height);
    // Decodes into caller-owned packed RGB rows of the given pitch (room for the whole picture is the
    // caller's); damaged data is accepted as far as the decoder gets.
    bool DecodeInto(QByteArrayView jpeg, unsigned char* rgb, int pitch);

    // Encodes a picture at quality 0..100; empty on failure.
    QByteArray Encode(const QImage& picture, int quality);

private:
    void* decoder_ = nullptr;
    void* encoder_ = nullptr;
};
