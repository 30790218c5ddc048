// One-pass rate control of the H.264 encoder: chooses the quantiser of the next frame from
// the sizes of the frames already coded.
#pragma once

#include <cstdint>

struct H264RateControl {
    int rtn_quant;               // quantiser to use next
    int64_t frames;
    double total_size;           // bytes
    double framerate;
    int target_rate;             // bits per second
    int16_t max_quant;
    int16_t min_quant;
    int64_t last_change;
    int64_t quant_sum;           // not used
    double quant_error[52];      // rounding carry per quantiser
    double avg_framesize;
    double target_framesize;
    double sequence_quality;
    int averaging_period;
    int reaction_delay_factor;
    int buffer;
    unsigned IPInterval;
    unsigned IPIntervalCnt;
    int pre_rtn_quant;
};

// sets the start values (target_framesize = target_rate / 8 / framerate bytes)
void H264RateControlInit(H264RateControl* rc, unsigned target_rate, unsigned reaction_delay_factor,
                         unsigned averaging_period, unsigned buffer, float framerate, int max_quant,
                         int min_quant, unsigned initq, unsigned IPInterval);
// takes the quantiser used, the frame's size in bytes and whether it was a key frame; the
// quantiser of the next frame is left in rc->rtn_quant
void H264RateControlUpdate(H264RateControl* rc, int16_t quant, int framesize, int keyframe);
