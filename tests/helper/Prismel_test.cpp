// Prismel as a real child process answering requests through a region the test creates.
#include "drivers/HostileJPEG.h"
#include "fixtures/PrismelFixture.h"
#include "helper/Prismel.h"

#include <QPainter>
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace PrismelChannel;
using Fixtures::TestRegion;

namespace {

const QString kReady = QStringLiteral("Core Image Ready 1.0.4 (64bit)");
// The longest a request's work may take here: an 8K frame in a sanitized build on a busy machine. The helper
// itself sets no time limit; a request it never answers fails at this bound all the same.
constexpr int kWorkWaitMs = 120'000;

std::vector<uint8_t> DecodeRGBA(const QByteArray& jpeg, int& w, int& h)
{
    tjhandle tj = tjInitDecompress();
    int sub = 0, cs = 0;
    tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.constData()), (unsigned long)jpeg.size(), &w,
                        &h, &sub, &cs);
    std::vector<uint8_t> out(size_t(w) * h * 4);
    tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.constData()), (unsigned long)jpeg.size(),
                  out.data(), w, 0, h, TJPF_RGBA, 0);
    tjDestroy(tj);
    return out;
}

struct PrismelRun
{
    explicit PrismelRun(uint64_t regionSize = kRegionSize) : region(regionSize)
    {
        process = Fixtures::StartPrismel();
        EXPECT_TRUE(Fixtures::WaitForLine(*process, kReady, lines)) << lines.join('\n').toStdString();
    }
    ~PrismelRun()
    {
        StoreState(region.base(), kQuit);
        process->waitForFinished(10000);
    }
    // Posts the request already written (all but the state byte) and waits for the answer.
    uint8_t Post()
    {
        StoreState(region.base(), kPosted);
        EXPECT_TRUE(Fixtures::WaitForState(region.base(), {kReplyReady, kFailed}));
        return LoadState(region.base());
    }
    uint8_t PostJPEG(const QByteArray& jpeg, const Parameters& p = {})
    {
        PostJPEGRequest(region.base(), reinterpret_cast<const uint8_t*>(jpeg.constData()), uint32_t(jpeg.size()), p);
        EXPECT_TRUE(Fixtures::WaitForState(region.base(), {kReplyReady, kFailed}, kWorkWaitMs));
        return LoadState(region.base());
    }
    // The lines printed since the last call. The helper prints them before it answers, so they are in the
    // pipe already: the short read takes them however busy the machine is.
    QString NextLines()
    {
        const int before = lines.size();
        Fixtures::WaitForLine(*process, QStringLiteral("-"), lines, 300);
        return lines.mid(before).join('\n');
    }
    TestRegion region;
    std::unique_ptr<QProcess> process;
    QStringList lines;
};

} // namespace

TEST(Prismel, WithoutRegionPrintsItsLineAndFails)
{
    Fixtures::UseOwnPrismelRegion(); // a name nobody created
    auto process = Fixtures::StartPrismel();
    ASSERT_TRUE(process->waitForFinished(10000));
    EXPECT_EQ(process->readAllStandardOutput(),
              QByteArray("Core Image Ready 1.0.4 (64bit)\nunable to open the shared memory space\n\n"));
    EXPECT_NE(process->exitCode(), 0);
}

TEST(Prismel, AnswersJPEGAndScaleRequestsAndQuits)
{
    PrismelRun run;
    uint8_t* base = run.region.base();
    const QByteArray jpeg = Fixtures::EncodeJPEG(Fixtures::TestPicture(640, 480));

    // All switches off: the decoded frame comes back as premultiplied A,R,G,B, unchanged.
    ASSERT_EQ(run.PostJPEG(jpeg), kReplyReady);
    EXPECT_TRUE(run.NextLines().startsWith("strange image size: 0x0 size=")); // fresh region: no width yet
    EXPECT_EQ(Get16(base, kWidthOffset), 640);
    EXPECT_EQ(Get16(base, kHeightOffset), 480);
    EXPECT_EQ(Get16(base, kBytesPerRowOffset), 2560);
    EXPECT_EQ(Get32(base, kLengthOffset), 1228800u);
    EXPECT_EQ(Get32(base, kViewSizeNeededOffset), 1228800u + 16404u);
    EXPECT_EQ(base[kAlphaInfoOffset], kPremultipliedFirst);
    EXPECT_EQ(base[kBitsPerComponentOffset], 8);
    EXPECT_EQ(base[kKindOffset], kJPEG);
    EXPECT_EQ(Get16(base, kDataStartOffset), kDataStart);
    int w = 0, h = 0;
    const std::vector<uint8_t> rgba = DecodeRGBA(jpeg, w, h);
    int differing = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        const uint8_t* out = base + kDataStart + 4 * i;
        const uint8_t* in = rgba.data() + 4 * i;
        differing += out[0] != 255 || out[1] != in[0] || out[2] != in[1] || out[3] != in[2];
    }
    EXPECT_EQ(differing, 0);

    // Scale 50 on 640 x 480: 320 x 240 with the reply header the layout fixes.
    Parameters half;
    half.DoScale = true;
    half.scaleValue = 50;
    ASSERT_EQ(run.PostJPEG(jpeg, half), kReplyReady);
    EXPECT_EQ(Get16(base, kWidthOffset), 320);
    EXPECT_EQ(Get16(base, kHeightOffset), 240);
    EXPECT_EQ(Get16(base, kBytesPerRowOffset), 1280);
    EXPECT_EQ(Get32(base, kLengthOffset), 307200u);
    EXPECT_EQ(Get32(base, kViewSizeNeededOffset), 307200u + 16404u);
    EXPECT_EQ(base[kAlphaInfoOffset], 2);
    // Every pixel is drawn anew: nothing of the larger reply before it shows through.
    int notOpaque = 0;
    for (size_t i = 0; i < 320 * 240; ++i)
        notOpaque += base[kDataStart + 4 * i] != 255;
    EXPECT_EQ(notOpaque, 0);

    // Quit: exit code 0, the state byte left as Orlamere wrote it.
    StoreState(base, kQuit);
    ASSERT_TRUE(run.process->waitForFinished(5000));
    EXPECT_EQ(run.process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.process->exitCode(), 0);
    EXPECT_EQ(LoadState(base), kQuit);
}

TEST(Prismel, RawBitmapRequestComesBackUnchanged)
{
    PrismelRun run;
    uint8_t* base = run.region.base();
    const QImage img = Fixtures::TestPicture(64, 40).convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    PostRawRequest(base, img.constBits(), 64, 40, uint16_t(img.bytesPerLine()), kPremultipliedLast, {});
    ASSERT_TRUE(Fixtures::WaitForState(base, {kReplyReady, kFailed}));
    ASSERT_EQ(LoadState(base), kReplyReady);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 64; ++x) {
            const uint8_t* in = img.constScanLine(y) + 4 * x;
            const uint8_t* out = base + kDataStart + (y * 64 + x) * 4;
            ASSERT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{in[3], in[0], in[1], in[2]}))
                << x << "," << y;
        }
}

// The largest frame a camera may send, either way round, comes back whole: its reply and the request
// before it fit the region.
TEST(Prismel, LargestAcceptedFrameComesBackWhole)
{
    PrismelRun run;
    uint8_t* base = run.region.base();
    for (const QSize size : {QSize(7680, 4320), QSize(4320, 7680)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(qRgb(40, 90, 200));
        QPainter(&picture).fillRect(QRect(QPoint(size.width() / 2, size.height() / 2), size), qRgb(250, 20, 10));
        ASSERT_EQ(run.PostJPEG(Fixtures::EncodeJPEG(picture)), kReplyReady) << run.NextLines().toStdString();
        const uint32_t length = uint32_t(size.width()) * uint32_t(size.height()) * 4;
        EXPECT_EQ(Get16(base, kWidthOffset), size.width());
        EXPECT_EQ(Get16(base, kHeightOffset), size.height());
        EXPECT_EQ(Get32(base, kLengthOffset), length);
        const uint8_t* first = base + kDataStart;
        const uint8_t* last = base + kDataStart + length - 4;
        EXPECT_NEAR(first[3], 200, 8);
        EXPECT_NEAR(last[1], 250, 8);
        EXPECT_NEAR(last[3], 10, 8);

        const QImage rows = picture.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        PostRawRequest(base, rows.constBits(), uint16_t(size.width()), uint16_t(size.height()),
                       uint16_t(rows.bytesPerLine()), kPremultipliedLast, {});
        ASSERT_TRUE(Fixtures::WaitForState(base, {kReplyReady, kFailed}, kWorkWaitMs));
        ASSERT_EQ(LoadState(base), kReplyReady) << run.NextLines().toStdString();
        EXPECT_EQ(Get32(base, kLengthOffset), length);
        EXPECT_EQ(std::vector<uint8_t>(last, last + 4), (std::vector<uint8_t>{255, 250, 20, 10}));
    }
}

// Frames of common camera sizes with every filter on (as the benchmarks set them) come back at their
// scaled size, every pixel drawn. The wait allows for a sanitizer build.
TEST(Prismel, LargeFramesWithEveryFilterComeBackScaled)
{
    Parameters every;
    every.DoScale = true, every.scaleValue = 75;
    every.doExposure = true, every.exposure = 105;
    every.DoShadows = true, every.shadowAmount = 150, every.shadowRadiusAmount = 20;
    every.DoLevels = true, every.brightness = 110, every.contrast = 120, every.saturation = 130;
    every.DoDenoise = true;
    every.blur = true;
    PrismelRun run;
    uint8_t* base = run.region.base();
    for (const QSize size : {QSize(2560, 1440), QSize(3840, 2160)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        const QByteArray jpeg = Fixtures::EncodeJPEG(Fixtures::TestPicture(size.width(), size.height()));
        WriteJPEGRequest(base, reinterpret_cast<const uint8_t*>(jpeg.constData()), uint32_t(jpeg.size()), every);
        StoreState(base, kPosted);
        ASSERT_TRUE(Fixtures::WaitForState(base, {kReplyReady, kFailed}, kWorkWaitMs));
        ASSERT_EQ(LoadState(base), kReplyReady) << run.NextLines().toStdString();
        const QSize scaled = size * 3 / 4;
        EXPECT_EQ(Get16(base, kWidthOffset), scaled.width());
        EXPECT_EQ(Get16(base, kHeightOffset), scaled.height());
        EXPECT_EQ(Get16(base, kBytesPerRowOffset), scaled.width() * 4);
        const uint32_t length = uint32_t(scaled.width()) * uint32_t(scaled.height()) * 4;
        EXPECT_EQ(Get32(base, kLengthOffset), length);
        // Inside the edge the blur softens, every pixel is opaque: the whole reply was drawn.
        int notOpaque = 0;
        for (int y = 1; y < scaled.height() - 1; ++y)
            for (int x = 1; x < scaled.width() - 1; ++x)
                notOpaque += base[kDataStart + (size_t(y) * scaled.width() + x) * 4] != 255;
        EXPECT_EQ(notOpaque, 0);
    }
}

// Bad requests fail with state 4 and their line; the helper never reads or writes outside the region (it
// would die of SIGBUS or an ASan report) and serves the next good request.
TEST(Prismel, BadRequestsFailWithinBounds)
{
    PrismelRun run(3'000'000); // a region smaller than the usual one: its real size is what counts
    uint8_t* base = run.region.base();
    const QByteArray jpeg = Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48));
    auto jpegRequest = [&](const Parameters& p = {}) {
        WriteJPEGRequest(base, reinterpret_cast<const uint8_t*>(jpeg.constData()), uint32_t(jpeg.size()), p);
    };
    Parameters huge;
    huge.DoScale = true;
    huge.scaleValue = 32767;

    struct Case
    {
        const char* name;
        std::function<void()> write;
        QString line;
    };
    const QByteArray wide = Fixtures::EncodeJPEG(Fixtures::TestPicture(16'384, 10));
    const std::vector<Case> cases = {
        // First, while the helper has no work buffer yet: an empty payload still gets one and fails to decode.
        {"empty payload", [&] { jpegRequest(), Put32(base, kLengthOffset, 0); },
         "failed to make image with nil return, no exception."},
        {"unknown kind", [&] { jpegRequest(), base[kKindOffset] = 3; },
         "invalid data type in shared memory( 3) no image processing attempted"},
        {"view size past the region", [&] { jpegRequest(), Put32(base, kViewSizeNeededOffset, 3'000'001); },
         "unable to remap data.\n"},
        {"payload inside the parameter block", [&] { jpegRequest(), Put16(base, kDataStartOffset, 20); },
         "exception (Prismel::OutOfBoundsException) in copyBytes from shared data to workImageMemory. "
         "dataStart=20 imageSize=" + QString::number(jpeg.size())},
        {"payload past the view", [&] { jpegRequest(), Put16(base, kDataStartOffset, 65535),
                                        Put32(base, kLengthOffset, 2'950'000); },
         "exception (Prismel::OutOfBoundsException) in copyBytes from shared data to workImageMemory. "
         "dataStart=65535 imageSize=2950000"},
        {"payload larger than the region", [&] { jpegRequest(), Put32(base, kLengthOffset, 0xFFFFFFF0u); },
         "exception (Prismel::OutOfBoundsException) while allocation workImageMemory( 4294967280 + 4096)"},
        {"rows narrower than the width",
         [&] {
             jpegRequest(), base[kKindOffset] = kRawBitmap, Put16(base, kWidthOffset, 100),
                 Put16(base, kHeightOffset, 10), base[kBitsPerComponentOffset] = 8,
                 base[kAlphaInfoOffset] = kPremultipliedFirst, Put16(base, kBytesPerRowOffset, 399),
                 Put32(base, kLengthOffset, 3990);
         },
         "create CGContext returns nil from workImageMemory. width=100 height=10 bitsPerComponent=8 "
         "bytesPerRow=399"},
        {"rows longer than the payload",
         [&] {
             jpegRequest(), base[kKindOffset] = kRawBitmap, Put16(base, kWidthOffset, 100),
                 Put16(base, kHeightOffset, 10), base[kBitsPerComponentOffset] = 8,
                 base[kAlphaInfoOffset] = kPremultipliedFirst, Put16(base, kBytesPerRowOffset, 400),
                 Put32(base, kLengthOffset, 3999);
         },
         "create CGContext returns nil from workImageMemory. width=100 height=10 bitsPerComponent=8 "
         "bytesPerRow=400"},
        {"huge scale", [&] { jpegRequest(huge); }, "unable to remap data.\n"},
        // 16,384 pixels need 65,536 bytes a row, one more than the 16-bit bytes-per-row field holds.
        {"rows wider than the header holds",
         [&] {
             WriteJPEGRequest(base, reinterpret_cast<const uint8_t*>(wide.constData()), uint32_t(wide.size()), {});
         },
         "unable to remap data.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.write();
        const uint32_t lengthBefore = Get32(base, kLengthOffset);
        EXPECT_EQ(run.Post(), kFailed);
        EXPECT_TRUE(run.NextLines().contains(c.line)) << run.lines.join('\n').toStdString();
        EXPECT_EQ(Get32(base, kLengthOffset), lengthBefore); // no reply field written
        ASSERT_EQ(run.process->state(), QProcess::Running);
    }
    jpegRequest();
    EXPECT_EQ(run.Post(), kReplyReady);
    EXPECT_EQ(Get16(base, kWidthOffset), 64);
}

// The region made smaller after the helper opened it: neither a request nor a reply that would reach past its
// real end is served (a touch there would kill the helper with SIGBUS), and small frames still are.
TEST(Prismel, ARegionMadeSmallerIsNeverTouchedPastItsEnd)
{
    PrismelRun run(3'000'000);
    uint8_t* base = run.region.base();
    const QByteArray small = Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48));
    ASSERT_EQ(run.PostJPEG(small), kReplyReady); // the helper holds its first view now
    {
        const int fd = shm_open(PosixRegionName().c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 2'500'000), 0);
        close(fd);
    }
    const QByteArray wide = Fixtures::EncodeJPEG(Fixtures::TestPicture(900, 700)); // a 2,520,000-byte reply
    const struct
    {
        const char* name;
        std::function<void()> write;
    } cases[] = {
        {"request", [&] {
             WriteJPEGRequest(base, reinterpret_cast<const uint8_t*>(small.constData()), uint32_t(small.size()), {});
             Put32(base, kViewSizeNeededOffset, 2'600'000);
         }},
        {"reply", [&] {
             WriteJPEGRequest(base, reinterpret_cast<const uint8_t*>(wide.constData()), uint32_t(wide.size()), {});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.write();
        EXPECT_EQ(run.Post(), kFailed);
        EXPECT_TRUE(run.NextLines().contains("unable to remap data.")) << run.lines.join('\n').toStdString();
        ASSERT_EQ(run.process->state(), QProcess::Running);
    }
    EXPECT_EQ(run.PostJPEG(small), kReplyReady);
}

// A header the decoder refuses (here a bogus count in the first Huffman table) fails that one request; the
// decoder must not carry the failure over to the good frames after it, with or without filters.
TEST(Prismel, DamagedHeaderBetweenGoodFramesFailsOnlyItself)
{
    PrismelRun run;
    uint8_t* base = run.region.base();
    const QByteArray good = Fixtures::EncodeJPEG(Fixtures::TestPicture(96, 64));
    QByteArray damaged = good;
    const qsizetype table = damaged.indexOf(QByteArray("\xFF\xC4", 2));
    ASSERT_GT(table, 0);
    damaged[table + 6] = char(0xFF); // marker, length, class and id, then the code counts

    Parameters flipOnly;
    flipOnly.VFlip = true;
    Parameters exposure;
    exposure.doExposure = true;
    const std::vector<std::pair<const char*, Parameters>> cases = {
        {"every switch off", {}}, {"only VFlip", flipOnly}, {"a filter on", exposure}};
    for (const auto& [name, p] : cases) {
        SCOPED_TRACE(name);
        ASSERT_EQ(run.PostJPEG(good, p), kReplyReady);
        EXPECT_EQ(run.PostJPEG(damaged, p), kFailed);
        for (int i = 0; i < 3; ++i) {
            Put16(base, kWidthOffset, 0);
            ASSERT_EQ(run.PostJPEG(good, p), kReplyReady);
            EXPECT_EQ(Get16(base, kWidthOffset), 96);
            EXPECT_EQ(Get16(base, kHeightOffset), 64);
        }
    }
}

// Each picture is decoded as by a helper that has seen no other: Huffman tables made for one camera's picture
// serve no later picture that carries none of its own (the standard ones do), and a picture without
// quantisation tables is no picture, whatever came before it.
TEST(Prismel, EachPictureDecodesAsIfItCameAlone)
{
    const QByteArray standard = Fixtures::EncodeJPEG(Fixtures::TestPicture(160, 120));
    const QByteArray tableless = HostileJPEG::WithoutHuffmanTables(standard);
    const QByteArray optimised = HostileJPEG::WithOptimisedTables(160, 120, 5);
    const QByteArray noQuantisation = HostileJPEG::WithoutQuantisationTables(standard);
    const struct
    {
        const char* what;
        QByteArray before, jpeg;
    } cases[] = {
        {"no Huffman tables after tables made for a picture", optimised, tableless},
        {"tables made for a picture after none", tableless, optimised},
        {"no quantisation tables after a picture of another quality",
         Fixtures::EncodeJPEG(Fixtures::TestPicture(160, 120), 50), noQuantisation},
    };
    Parameters flip;
    flip.VFlip = true;
    Parameters half;
    half.DoScale = true;
    half.scaleValue = 50;
    const std::pair<const char*, Parameters> adjustments[] = {{"every switch off", {}}, {"only VFlip", flip}, {"half size", half}};

    // The state and the reply's pixels.
    using Answer = std::pair<uint8_t, QByteArray>;
    const auto answer = [](PrismelRun& run, const QByteArray& jpeg, const Parameters& p) {
        const uint8_t state = run.PostJPEG(jpeg, p);
        const uint8_t* base = run.region.base();
        return Answer{state, state == kReplyReady ? QByteArray(reinterpret_cast<const char*>(base + kDataStart),
                                                               qsizetype(Get32(base, kLengthOffset)))
                                                  : QByteArray()};
    };
    // What a helper that has seen only this picture makes of it.
    std::map<std::pair<QByteArray, int>, Answer> alone;
    for (const QByteArray& jpeg : {tableless, optimised, noQuantisation}) {
        PrismelRun fresh;
        for (int i = 0; i < int(std::size(adjustments)); ++i)
            alone[{jpeg, i}] = answer(fresh, jpeg, adjustments[i].second);
    }
    EXPECT_EQ((alone[{noQuantisation, 0}].first), kFailed);

    PrismelRun run;
    for (const auto& c : cases) {
        for (int i = 0; i < int(std::size(adjustments)); ++i) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << adjustments[i].first);
            ASSERT_EQ(run.PostJPEG(c.before, adjustments[i].second), kReplyReady);
            const Answer after = answer(run, c.jpeg, adjustments[i].second);
            const Answer& expected = alone[{c.jpeg, i}];
            EXPECT_EQ(after.first, expected.first);
            EXPECT_TRUE(after.second == expected.second) << "the pixels differ from the picture's alone";
        }
    }
}

// Orlamere may write the quit state while a request is being served (after its time-out, at a restart or at
// shut-down). The answer must not overwrite it, or the helper would poll on instead of quitting.
TEST(Prismel, QuitWrittenDuringARequestOutlivesTheAnswer)
{
    using namespace Prismel::Globals;
    TestRegion region(3'000'000);
    struct Cleanup
    {
        ~Cleanup() { Reset(); }
    } cleanup;
    ASSERT_TRUE(OpenSharedMemory());
    uint8_t* base = region.base();
    const QByteArray jpeg = Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48));
    for (uint8_t kind : {uint8_t(kJPEG), uint8_t(0)}) { // one request answered, one failed
        SCOPED_TRACE(int(kind));
        WriteJPEGRequest(base, reinterpret_cast<const uint8_t*>(jpeg.constData()), uint32_t(jpeg.size()), {});
        base[kKindOffset] = kind;
        StoreState(base, kPosted);
        ASSERT_EQ(checkForWork(), Work::Request);
        StoreState(base, kQuit);
        ProcessImage();
        EXPECT_EQ(LoadState(base), kQuit);
        EXPECT_EQ(checkForWork(), Work::Quit);
    }
    // Without the quit, the same request is answered.
    StoreState(base, kPosted);
    base[kKindOffset] = kJPEG;
    ProcessImage();
    EXPECT_EQ(LoadState(base), kReplyReady);
}

namespace {

// Stands for a /dev/shm that can back only the region's first kBackable bytes.
constexpr uint64_t kBackable = 3'000'000;
int ReserveWithinBackable(int, uint64_t length)
{
    return length > kBackable ? ENOSPC : 0;
}

// Serves a JPEG request in this process, through the region's own view at `base`; the state it left.
uint8_t ServeHere(uint8_t* base, const QByteArray& jpeg)
{
    PostJPEGRequest(base, reinterpret_cast<const uint8_t*>(jpeg.constData()), uint32_t(jpeg.size()), {});
    EXPECT_EQ(Prismel::Globals::checkForWork(), Prismel::Globals::Work::Request);
    Prismel::Globals::ProcessImage();
    return LoadState(base);
}

struct ShortOfPages
{
    ShortOfPages() { ReservePages = ReserveWithinBackable; }
    ~ShortOfPages() { ReservePages = saved; }
    int (*saved)(int, uint64_t) = ReservePages;
};

} // namespace

// A /dev/shm too small for a frame's pages: the helper backs a view's pages before it widens it, so the
// request fails with its line instead of faulting when its reply is written; frames that fit still come back.
// (Served here in this process, where the reservation can be made to fail.)
TEST(Prismel, AViewIsBackedBeforeItIsWidened)
{
    TestRegion region;
    const ShortOfPages shortOfPages;
    ASSERT_TRUE(Prismel::Globals::OpenSharedMemory());
    uint8_t* base = region.base();
    const auto serve = [&](const QByteArray& jpeg) { return ServeHere(base, jpeg); };
    EXPECT_EQ(serve(Fixtures::EncodeJPEG(Fixtures::TestPicture(640, 480))), kReplyReady);
    // A 1280 x 720 reply needs a view of 3,686,449 bytes and more.
    EXPECT_EQ(serve(Fixtures::EncodeJPEG(Fixtures::TestPicture(1280, 720))), kFailed);
    EXPECT_LE(Prismel::Globals::CIDataMapping->Size(), kBackable);
    EXPECT_EQ(serve(Fixtures::EncodeJPEG(Fixtures::TestPicture(800, 600))), kReplyReady);
    EXPECT_EQ(Get16(base, kWidthOffset), 800);
    Prismel::Globals::Reset();
}

// Orlamere gives the region's pages back while the helper is idle, and the helper's view still maps them: the
// helper backs the pages its reply reaches again before it writes them, so a /dev/shm that cannot hold them now
// fails the request with its line instead of faulting at the first write; a frame within the pages kept comes
// back. (Served here in this process, where the reservation can be made to fail.)
TEST(Prismel, PagesGivenBackAreBackedAgainBeforeAReplyIsWritten)
{
    TestRegion region;
    ASSERT_TRUE(Prismel::Globals::OpenSharedMemory());
    uint8_t* base = region.base();
    const auto serve = [&](const QByteArray& jpeg) { return ServeHere(base, jpeg); };
    const QByteArray large = Fixtures::EncodeJPEG(Fixtures::TestPicture(1280, 720)); // a 3.7 MB reply
    ASSERT_EQ(serve(large), kReplyReady);
    const uint64_t view = Prismel::Globals::CIDataMapping->Size();
    ASSERT_GT(view, kBackable);

    const auto orlamere = Region::Open(PosixRegionName());
    ASSERT_TRUE(orlamere);
    const auto backedBytes = [&] {
        struct stat st {};
        return fstat(orlamere->Descriptor(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
    };
    ASSERT_GE(backedBytes(), 1280ull * 720 * 4);
    ASSERT_TRUE(orlamere->GiveBack(kPagesAlwaysKept));
    EXPECT_LE(backedBytes(), kPagesAlwaysKept + 4096);

    const ShortOfPages shortOfPages;
    EXPECT_EQ(serve(large), kFailed);
    EXPECT_EQ(Prismel::Globals::CIDataMapping->Size(), view) << "the same view, its pages backed no more";
    EXPECT_EQ(serve(Fixtures::EncodeJPEG(Fixtures::TestPicture(320, 240))), kReplyReady);
    EXPECT_EQ(Get16(base, kWidthOffset), 320);
    Prismel::Globals::Reset();
}

// Buffers and the view grown for a few large frames are let go once no frame of their size has come for a
// while, even while small frames go on; they grow again for the next large one.
TEST(Prismel, MemoryGrownForLargeFramesIsLetGoWhenTheyStop)
{
    TestRegion region;
    ASSERT_TRUE(Prismel::Globals::OpenSharedMemory());
    uint8_t* base = region.base();
    const auto serve = [&](const QByteArray& jpeg) { return ServeHere(base, jpeg); };
    const QByteArray large = Fixtures::EncodeJPEG(Fixtures::TestPicture(2560, 1440));
    const QByteArray small = Fixtures::EncodeJPEG(Fixtures::TestPicture(160, 120));
    ASSERT_EQ(serve(large), kReplyReady);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(serve(small), kReplyReady);
    EXPECT_GT(Prismel::Globals::CIDataMapping->Size(), kHelperFirstView);

    Prismel::Globals::TrimIdleMemory(t0 + Prismel::Globals::kTrimAfter / 2);
    ASSERT_TRUE(Prismel::Globals::CIDataMapping);
    EXPECT_GT(Prismel::Globals::CIDataMapping->Size(), kHelperFirstView) << "let go too soon";
    EXPECT_GE(Prismel::Globals::workImageMemory.capacity(), size_t(large.size()));

    Prismel::Globals::TrimIdleMemory(t0 + Prismel::Globals::kTrimAfter + std::chrono::seconds(1));
    EXPECT_EQ(Prismel::Globals::workImageMemory.capacity(), 0u);
    ASSERT_EQ(serve(small), kReplyReady);
    EXPECT_EQ(Prismel::Globals::CIDataMapping->Size(), kHelperFirstView);
    ASSERT_EQ(serve(large), kReplyReady);
    EXPECT_EQ(Get16(base, kWidthOffset), 2560);
    Prismel::Globals::Reset();
}
