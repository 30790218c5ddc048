/*
 * Picks a quantiser for each frame so that coded sizes settle near a byte budget. Quality is
 * expressed as 2 / quantiser: an update averages it, scales it by how the mean frame size compares
 * with the target, corrects it for bytes over or under budget, and converts it back with limits on
 * step and range. Init has to come first, with a non-zero frame rate, starting quantiser and
 * divisors; Update then runs once per coded frame, in coding order.
 */
#include "app/video_service/ip_camera_control/encoder_vin/ratecontrol.h"

#include <cstring>

namespace {

constexpr double kMinQuality = 2.0 / 52.0;   // the quality of quantiser 52
constexpr int kRefreshDrop = 5;              // low-rate refresh: quantiser lowered by this
constexpr int kRefreshFloor = 25;            // ... but not below this

}  // namespace

void H264RateControlInit(H264RateControl* rc, unsigned target_rate, unsigned reaction_delay_factor,
                         unsigned averaging_period, unsigned buffer, float framerate, int max_quant,
                         int min_quant, unsigned initq, unsigned IPInterval)
{
    memset(rc, 0, sizeof *rc);
    rc->frames = 0;
    rc->total_size = 0;
    rc->framerate = double(framerate);
    rc->target_rate = int(target_rate);
    rc->rtn_quant = int(initq);
    rc->pre_rtn_quant = int(initq);
    rc->max_quant = int16_t(max_quant);
    rc->min_quant = int16_t(min_quant);
    for (double& e : rc->quant_error) e = 0.0;
    // For example, 512000 bits per second at 25 frames per second give 2560 bytes a frame.
    rc->target_framesize = double(target_rate) / 8.0 / rc->framerate;
    rc->avg_framesize = rc->target_framesize;
    rc->sequence_quality = 2.0 / double(initq);
    rc->averaging_period = int(averaging_period);
    rc->reaction_delay_factor = int(reaction_delay_factor);
    rc->buffer = int(buffer);
    rc->IPInterval = IPInterval;
    rc->IPIntervalCnt = 0;
}

void H264RateControlUpdate(H264RateControl* rc, int16_t quant, int framesize, int keyframe)
{
    // Starts from the value before any refresh lowering, so one sharper frame does not pull down
    // those after it.
    rc->rtn_quant = rc->pre_rtn_quant;
    const int q = rc->rtn_quant;
    const double size = double(framesize);

    // frames clipped at a quantiser limit say nothing about the rate: leave them out
    bool at_min = quant == rc->min_quant && size < rc->target_framesize;
    bool at_max = quant == rc->max_quant && size > rc->target_framesize;
    if (!at_min && !at_max) {
        rc->frames++;
        rc->total_size += size;
    }

    if (q >= 2) {
        rc->sequence_quality -= rc->sequence_quality / rc->averaging_period;
        rc->sequence_quality += 2.0 / q / rc->averaging_period;
        if (rc->sequence_quality < 0.1) rc->sequence_quality = 0.1;
        // Key frames stay out of the mean size but do count in total_size. With a delay factor of
        // 4, a mean of 2000 and a frame of 4000 give 2500.
        if (!keyframe) {
            rc->avg_framesize -= rc->avg_framesize / rc->reaction_delay_factor;
            rc->avg_framesize += size / rc->reaction_delay_factor;
        }
    }

    // The square of target over mean: a mean of twice the target gives 0.25 and pulls quality
    // towards the minimum, a mean of half the target gives 4 and pushes it towards 1.
    const double scale = rc->target_framesize * (rc->target_framesize / rc->avg_framesize) / rc->avg_framesize;
    double base;
    if (scale >= 1.0)
        base = 1.0 - (1.0 - rc->sequence_quality) / scale;
    else
        base = kMinQuality + (rc->sequence_quality - kMinQuality) * scale;

    const int64_t deviation =
        int64_t(rc->total_size - double(rc->target_rate) / 8.0 / rc->framerate * double(rc->frames));
    // Overspending turns negative here and lowers the quality: 5120 bytes over with a buffer of 10
    // give -512, which at a 2560-byte target removes a fifth of the distance to kMinQuality.
    const double overflow = -double(deviation) / rc->buffer;
    const double target = base + (base - kMinQuality) * overflow / rc->target_framesize;

    int n;
    bool carried = false;   // a fraction went into quant_error[n]
    if (!(target >= kMinQuality)) {   // also a target that is not a number: the coarsest
        n = 52;
    } else if (target > 2.0) {
        n = 1;
        carried = true;     // with a fraction of 0
    } else {
        const double d = 2.0 / target;
        n = int(d);
        // quant_error ends at index 51, so 52 carries nothing. A target of 0.075 gives 26.67: the
        // first time n is 26 with 0.67 saved, the second time the carry passes 1 and n becomes 27.
        if (n <= 51) {
            rc->quant_error[n] += d - n;
            carried = true;
        }
    }
    if (carried && rc->quant_error[n] >= 1.0) {
        rc->quant_error[n] -= 1.0;
        n++;
    }

    // At 25 frames per second, q = 30 and n = 36 give 31. The range limits come afterwards and so
    // win over the step limit.
    const int step = rc->framerate <= 10.0 ? 3 : 1;
    if (n > q + step)
        n = q + step;
    else if (n < q - step)
        n = q - step;
    if (n > rc->max_quant)
        n = rc->max_quant;
    else if (n <= rc->min_quant)
        n = rc->min_quant;
    rc->pre_rtn_quant = n;

    int out = n;
    // The test for 0 also protects the modulo below. On a refresh frame 40 becomes 35 and 28
    // becomes 25.
    if (rc->framerate <= 10.0 && rc->target_rate <= 128000 && rc->IPInterval != 0) {
        rc->IPIntervalCnt++;
        // a sharper picture where the encoder's own intra frame falls; never a coarser one
        if (rc->IPIntervalCnt % rc->IPInterval == 0 && n > kRefreshFloor)
            out = n - kRefreshDrop < kRefreshFloor ? kRefreshFloor : n - kRefreshDrop;
    }
    rc->rtn_quant = out;
    // The key frame itself counts as the first of the new interval.
    if (keyframe) rc->IPIntervalCnt = 1;
}
