#include "drivers/rtsp/UnitRefusals.h"

#include "drivers/common/DecodeLane.h"

bool cUnitRefusals::Decode(cAccessUnitDecoder& decoder, AVCodecID codec, const cAccessUnitDecoder::Unit& unit,
                           const std::function<void(AVFrame*)>& picture, size_t behind)
{
    if (behind > 0) {
        Refusal dropped;
        dropped.behind = true;
        dropped.count = int64_t(behind);
        keep(std::move(dropped));
    }
    // Whose is the outage this unit may begin: the queue's when it dropped units just before, unless the
    // depayloader found this unit itself damaged; an outage already running keeps its cause.
    if (!decoder.Damaged())
        behindBroke_ = behind > 0 && !unit.corrupt;
    if (codec == AV_CODEC_ID_MJPEG) {
        // libavcodec's JPEG decoder conceals damage and flags none of it: the program's own rule judges.
        const QByteArrayView bytes(reinterpret_cast<const char*>(unit.data), qsizetype(unit.size));
        if (unit.size > 0 && !cDecodeLane::IsPicture(bytes)) {
            keep({QByteArrayLiteral("JPEG"), bytes.toByteArray(), qint64(unit.size)});
            return false;
        }
        return decoder.Decode(unit, picture);
    }
    bool out = false;
    const bool ask = decoder.Decode(unit, [&](AVFrame* decoded) {
        out = true;
        picture(decoded);
    });
    if (!out && decoder.Damaged()) {
        if (behindBroke_) {
            Refusal withheld;
            withheld.behind = true;
            keep(std::move(withheld));
        } else {
            keep({codec == AV_CODEC_ID_HEVC ? QByteArrayLiteral("H.265") : QByteArrayLiteral("H.264"), {},
                  qint64(unit.size), decoder.Width(), decoder.Height()});
        }
    }
    return ask;
}

void cUnitRefusals::keep(Refusal refusal)
{
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = kept_.empty();
        // Losses of the computer's in a row are one count.
        if (refusal.behind && !kept_.empty() && kept_.back().behind) {
            kept_.back().count += refusal.count;
            return;
        }
        // A camera that does not take them (its thread held up) gets the count: the last one kept stands for
        // the rest. A session's units are all of one coding.
        if (!kept_.empty() && (kept_.size() >= kKept || keptBytes_ + refusal.jpeg.size() > kKeptBytes)) {
            Refusal& last = kept_.back();
            last.count += refusal.count;
            last.length = refusal.length;
            last.width = refusal.width;
            last.height = refusal.height;
            return;
        }
        keptBytes_ += refusal.jpeg.size();
        kept_.push_back(std::move(refusal));
    }
    if (first && waiting)
        waiting();
}

std::vector<cUnitRefusals::Refusal> cUnitRefusals::Take()
{
    std::lock_guard lock(mutex_);
    std::vector<Refusal> taken(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
    kept_.clear();
    keptBytes_ = 0;
    return taken;
}
